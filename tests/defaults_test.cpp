// Proves the user defaults' contract: a value of the wrong type reads as absent, writes are whole
// and private, concurrent setters lose nothing, and a file that cannot be read is moved aside
// (never silently replaced) before the first write.

#include "platform/defaults.h"
#include "platform/paths.h"
#include "tests/support/temp_folder.h"

#include <cmath>
#include <filesystem>
#include <gtest/gtest.h>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

namespace lw {
namespace {

namespace fs = std::filesystem;
using test::readFile;
using test::TempFolder;
using test::writeFile;

nlohmann::json storedObject(const fs::path& file)
{
    return nlohmann::json::parse(readFile(file));
}

TEST(Defaults, AValueOfTheWrongTypeReadsAsAbsent)
{
    TempFolder folder;
    const auto file = folder / "defaults.json";
    writeFile(file, R"({
        "flag": true, "off": false, "fraction": 2.5, "whole": 300, "negative": -1, "zero": 0,
        "huge": 18446744073709551615, "text": "wss://relay.example", "emptyText": "",
        "numberText": "300", "boolText": "true", "null": null, "list": [true], "object": {"a": 1}
    })");
    struct Case
    {
        const char* key;
        std::optional<bool> boolean;
        std::optional<double> number;
        std::optional<std::string> text;
    };
    const Case cases[] = {
        {"flag", true, std::nullopt, std::nullopt},
        {"off", false, std::nullopt, std::nullopt},
        {"fraction", std::nullopt, 2.5, std::nullopt},
        {"whole", std::nullopt, 300.0, std::nullopt}, // approvalWaitSeconds written by hand as 300
        {"negative", std::nullopt, -1.0, std::nullopt},
        {"zero", std::nullopt, 0.0, std::nullopt}, // 0 is a number, not false
        {"huge", std::nullopt, 18446744073709551615.0, std::nullopt},
        {"text", std::nullopt, std::nullopt, "wss://relay.example"},
        {"emptyText", std::nullopt, std::nullopt, ""},
        {"numberText", std::nullopt, std::nullopt, "300"},
        {"boolText", std::nullopt, std::nullopt, "true"},
        {"null", std::nullopt, std::nullopt, std::nullopt},
        {"list", std::nullopt, std::nullopt, std::nullopt},
        {"object", std::nullopt, std::nullopt, std::nullopt},
        {"missing", std::nullopt, std::nullopt, std::nullopt},
        {"FLAG", std::nullopt, std::nullopt, std::nullopt}, // keys are case-sensitive
    };
    Defaults defaults(file);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        EXPECT_EQ(defaults.boolValue(c.key), c.boolean);
        EXPECT_EQ(defaults.doubleValue(c.key), c.number);
        EXPECT_EQ(defaults.stringValue(c.key), c.text);
    }
}

TEST(Defaults, SettersStoreReplaceAndRemoveInAPrivateFile)
{
    TempFolder folder;
    const auto file = folder / "config" / "Lanternwick" / "defaults.json";
    Defaults defaults(file);
    defaults.setBool("onboarded", true);
    defaults.setDouble("approvalWaitSeconds", 42.5);
    defaults.setString("relayURL", "wss://relay.example/a\"b");
    defaults.setBool("awayAccess", false);

    Defaults other(file); // another object, same file: the values are on disk
    EXPECT_EQ(other.boolValue("onboarded"), true);
    EXPECT_EQ(other.doubleValue("approvalWaitSeconds"), 42.5);
    EXPECT_EQ(other.stringValue("relayURL"), "wss://relay.example/a\"b");
    EXPECT_EQ(other.boolValue("awayAccess"), false);
    EXPECT_EQ(test::modeOf(file), 0600);
    EXPECT_EQ(test::modeOf(file.parent_path()), 0700);

    defaults.setString("approvalWaitSeconds", "soon"); // a value of another type replaces it
    EXPECT_EQ(defaults.doubleValue("approvalWaitSeconds"), std::nullopt);
    EXPECT_EQ(defaults.stringValue("approvalWaitSeconds"), "soon");

    defaults.remove("relayURL");
    defaults.remove("neverSet");
    EXPECT_EQ(defaults.stringValue("relayURL"), std::nullopt);
    EXPECT_EQ(storedObject(file),
              (nlohmann::json{{"onboarded", true}, {"awayAccess", false}, {"approvalWaitSeconds", "soon"}}));
}

TEST(Defaults, TheStandardDefaultsLiveInTheConfigFolder)
{
    TempFolder folder;
    PathsOverride paths(folder / "data", folder / "config");
    Defaults::standard().setBool("askedScreen", true);
    const auto file = folder / "config" / "Lanternwick" / "defaults.json";
    EXPECT_EQ(Defaults::standard().file(), file);
    EXPECT_EQ(storedObject(file), (nlohmann::json{{"askedScreen", true}}));
    EXPECT_EQ(Defaults().boolValue("askedScreen"), true);
    EXPECT_EQ(test::modeOf(file.parent_path()), 0700);
}

TEST(Defaults, AnUnreadableFileReadsEmptyAndIsMovedAsideBeforeTheFirstWrite)
{
    struct Case
    {
        const char* name;
        std::optional<std::string> content; // nullopt: a folder sits at the path
    };
    const Case cases[] = {
        {"not JSON", std::string("{\"onboarded\": true,")},
        {"an array", std::string("[true]")},
        {"a number", std::string("5")},
        {"empty", std::string("")},
        {"invalid UTF-8", std::string("{\"relayURL\": \"\xff\"}")},
        {"trailing text", std::string("{\"onboarded\": true} x")},
        {"a folder", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder folder;
        const auto file = folder / "defaults.json";
        if (c.content) {
            writeFile(file, *c.content);
        } else {
            fs::create_directory(file);
            writeFile(file / "inside", "kept");
        }
        Defaults defaults(file);
        EXPECT_EQ(defaults.boolValue("onboarded"), std::nullopt);

        defaults.remove("onboarded"); // nothing to remove: no write, so nothing moved either
        EXPECT_FALSE(fs::exists(folder / "defaults.json.bad"));

        defaults.setBool("awayAccess", true);
        EXPECT_EQ(storedObject(file), (nlohmann::json{{"awayAccess", true}}));
        if (c.content) {
            EXPECT_EQ(readFile(folder / "defaults.json.bad"), *c.content);
        } else {
            EXPECT_EQ(readFile(folder / "defaults.json.bad" / "inside"), "kept");
        }
    }
}

TEST(Defaults, NothingIsWrittenWhenTheBadFileCannotBeMovedAside)
{
    TempFolder folder;
    const auto file = folder / "defaults.json";
    writeFile(file, "{broken");
    writeFile(folder / "defaults.json.bad", "older");
    for (int copy = 2; copy <= 100; ++copy) {
        writeFile(folder / ("defaults.json.bad." + std::to_string(copy)), "older");
    }
    Defaults defaults(file);
    EXPECT_THROW(defaults.setBool("onboarded", true), FileError);
    EXPECT_EQ(readFile(file), "{broken");
    EXPECT_EQ(readFile(folder / "defaults.json.bad"), "older");
}

TEST(Defaults, AFailedWriteThrowsAndChangesNothing)
{
    TempFolder folder;
    writeFile(folder / "plain", "a file where the folder should be");
    Defaults defaults(folder / "plain" / "Lanternwick" / "defaults.json");
    try {
        defaults.setBool("onboarded", true);
        ADD_FAILURE() << "the write succeeded";
    } catch (const FileError& error) {
        EXPECT_NE(std::string(error.what()).find("Not a directory."), std::string::npos) << error.what();
    }
    EXPECT_EQ(defaults.boolValue("onboarded"), std::nullopt);
    EXPECT_EQ(readFile(folder / "plain"), "a file where the folder should be");
}

TEST(Defaults, RefusesValuesJsonCannotHold)
{
    TempFolder folder;
    const auto file = folder / "defaults.json";
    Defaults defaults(file);
    defaults.setDouble("approvalWaitSeconds", 300);
    const auto before = readFile(file);
    EXPECT_THROW(defaults.setDouble("approvalWaitSeconds", std::nan("")), std::invalid_argument);
    EXPECT_THROW(defaults.setDouble("approvalWaitSeconds", std::numeric_limits<double>::infinity()),
                 std::invalid_argument);
    EXPECT_THROW(defaults.setString("relayURL", "wss://\xc3"), std::invalid_argument);
    EXPECT_THROW(defaults.setBool("bad\xff", true), std::invalid_argument);
    EXPECT_EQ(readFile(file), before);
    EXPECT_EQ(defaults.doubleValue("approvalWaitSeconds"), 300.0);
}

TEST(Defaults, ConcurrentSettersLoseNoValue)
{
    TempFolder folder;
    const auto file = folder / "defaults.json";
    constexpr int threads = 6;
    constexpr int keysEach = 15;
    std::vector<std::thread> writers;
    for (int t = 0; t < threads; ++t) {
        writers.emplace_back([&, t] {
            Defaults defaults(file); // separate objects share the process-wide lock
            for (int k = 0; k < keysEach; ++k) {
                defaults.setDouble("key" + std::to_string(t) + "-" + std::to_string(k), t * 100 + k);
            }
        });
    }
    for (auto& writer : writers) {
        writer.join();
    }
    Defaults defaults(file);
    for (int t = 0; t < threads; ++t) {
        for (int k = 0; k < keysEach; ++k) {
            EXPECT_EQ(defaults.doubleValue("key" + std::to_string(t) + "-" + std::to_string(k)),
                      t * 100.0 + k);
        }
    }
}

} // namespace
} // namespace lw
