// Installs that must stop: each bad input ends with its sentence, the updater idle again with
// the update still on offer, the running app untouched and nothing written outside the
// work folder in the cache.
// Rows name only the fields they use; g++ 12 warns about the rest despite their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include "tests/support/update_fixture.h"

#include <functional>
#include <gtest/gtest.h>
#include <set>
#include <unistd.h>

namespace lw {
namespace {

using test::UpdateFixture;
using test::ZipEntry;

// Everything under `root`, as relative paths, without following links.
std::set<std::string> listing(const std::filesystem::path& root)
{
    std::set<std::string> paths;
    for (auto it = std::filesystem::recursive_directory_iterator(root); it != std::filesystem::recursive_directory_iterator();
         ++it) {
        paths.insert(std::filesystem::relative(it->path(), root).string());
    }
    return paths;
}

const std::string app = "#!/bin/sh\nexit 0\n";

std::vector<ZipEntry> goodApp()
{
    return {{"Lanternwick.app/", ZipEntry::Kind::folder, "", 0755},
            {"Lanternwick.app/Lanternwick", ZipEntry::Kind::file, app, 0755}};
}

// What a row serves: the archive's entries (or raw bytes), and how the feed and signature
// are made from its digest.
struct InstallCase
{
    const char* name = "";
    const char* sentence = "";
    std::vector<ZipEntry> entries = goodApp();
    std::function<void(std::string& zipBytes)> damage{};          // applied to the written archive
    std::function<std::string(const std::string& sha)> feedSha{}; // default: the real digest
    std::function<std::optional<std::string>(UpdateFixture&, const std::string& sha)> signature{}; // none: no .sig
    std::function<void(Updater::Setup&)> adjust{};
    std::function<void(UpdateFixture&)> serve{}; // after the archive and signature routes
    bool downloads = true;
    std::vector<std::filesystem::path> mustNotExist{};
};

std::optional<std::string> validSignature(UpdateFixture& f, const std::string& sha)
{
    return f.key.sign(signedUpdateText(11, sha));
}

TEST(UpdaterInstall, EveryBadInputEndsWithItsSentenceAndChangesNothing)
{
    const std::string escape = "/tmp/lwk-update-escape-" + std::to_string(::getpid());
    const InstallCase cases[] = {
        {.name = "a bundle not named Lanternwick.app",
         .sentence = updateText::notInBundle,
         .signature = validSignature,
         .adjust = [](Updater::Setup& s) { s.bundle = s.bundle.parent_path() / "Other.app"; },
         .downloads = false},
        {.name = "a digest mismatch",
         .sentence = updateText::mismatch,
         .feedSha = [](const std::string&) { return std::string(64, '0'); },
         .signature = validSignature},
        {.name = "no .sig", .sentence = updateText::notSigned},
        {.name = "a 63-byte signature",
         .sentence = updateText::notSigned,
         .signature = [](UpdateFixture& f, const std::string& sha) -> std::optional<std::string> {
             return f.key.sign(signedUpdateText(11, sha)).substr(0, 63);
         }},
        {.name = "another key's signature",
         .sentence = updateText::notSigned,
         .signature = [](UpdateFixture& f, const std::string& sha) -> std::optional<std::string> {
             test::SigningKey other(f.scratch / "other.pem");
             return other.sign(signedUpdateText(11, sha));
         }},
        {.name = "another build's signature",
         .sentence = updateText::notSigned,
         .signature = [](UpdateFixture& f, const std::string& sha) -> std::optional<std::string> {
             return f.key.sign(signedUpdateText(10, sha));
         }},
        {.name = "no key compiled in",
         .sentence = updateText::notSigned,
         .signature = validSignature,
         .adjust = [](Updater::Setup& s) { s.publicKey.reset(); }},
        {.name = "an archive with ../x",
         .sentence = updateText::unpackFailed,
         .entries = {{"Lanternwick.app/Lanternwick", ZipEntry::Kind::file, app, 0755},
                     {"../../x", ZipEntry::Kind::file, "escaped", 0644}},
         .signature = validSignature},
        {.name = "an archive with an absolute path",
         .sentence = updateText::unpackFailed,
         .entries = {{"Lanternwick.app/Lanternwick", ZipEntry::Kind::file, app, 0755},
                     {escape, ZipEntry::Kind::file, "escaped", 0644}},
         .signature = validSignature,
         .mustNotExist = {escape}},
        {.name = "a link to / and a file through it",
         .sentence = updateText::unpackFailed,
         .entries = {{"Lanternwick.app/Lanternwick", ZipEntry::Kind::file, app, 0755},
                     {"Lanternwick.app/root", ZipEntry::Kind::link, "/", 0777},
                     {"Lanternwick.app/root" + escape, ZipEntry::Kind::file, "escaped", 0644}},
         .signature = validSignature,
         .mustNotExist = {escape}},
        {.name = "an in-tree link and a file through it",
         .sentence = updateText::unpackFailed,
         .entries = {{"Lanternwick.app/", ZipEntry::Kind::folder, "", 0755},
                     {"Lanternwick.app/up", ZipEntry::Kind::link, "..", 0777},
                     {"Lanternwick.app/up/x", ZipEntry::Kind::file, "through", 0644}},
         .signature = validSignature},
        {.name = "a truncated central directory",
         .sentence = updateText::unpackFailed,
         .damage = [](std::string& zip) { zip.resize(zip.size() - 10); },
         .signature = validSignature},
        {.name = "a top folder of another name (and an upper-case sha256 that matches)",
         .sentence = updateText::notSigned,
         .entries = {{"Other.app/", ZipEntry::Kind::folder, "", 0755},
                     {"Other.app/Lanternwick", ZipEntry::Kind::file, app, 0755}},
         .feedSha =
             [](const std::string& sha) {
                 std::string upper = sha;
                 for (char& c : upper) {
                     c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
                 }
                 return upper;
             },
         .signature = validSignature},
        {.name = "an archive without end, past the largest size",
         .sentence = "Couldn't download the update: the server sent more data than expected.",
         .adjust = [](Updater::Setup& setup) { setup.maxArchive = 1024 * 1024; },
         .serve = [](UpdateFixture& f) { f.server.setRoute("/dl/update.zip", {.endless = true}); }},
        {.name = "an archive a byte at a time, past the total time",
         .sentence = "Couldn't download the update: the server took too long.",
         .adjust = [](Updater::Setup& setup) { setup.archiveTime = std::chrono::milliseconds(800); },
         .serve =
             [](UpdateFixture& f) {
                 f.server.setRoute("/dl/update.zip", {.trickle = std::chrono::milliseconds(20)});
             }},
        {.name = "an archive redirected to plain http",
         .sentence = "Couldn't download the update: the server redirected from https to plain http, which isn't safe.",
         .serve =
             [](UpdateFixture& f) {
                 const std::string plain = "http://127.0.0.1:" + std::to_string(f.server.port()) + "/dl/update.zip";
                 f.server.setRoute("/dl/update.zip", {.status = 302, .location = plain});
             }},
        {.name = "a signature a byte at a time, past its total time",
         .sentence = updateText::notSigned,
         .signature = validSignature,
         .adjust = [](Updater::Setup& setup) { setup.signatureTime = std::chrono::milliseconds(800); },
         .serve =
             [](UpdateFixture& f) {
                 f.server.setRoute("/dl/update.zip.sig", {.trickle = std::chrono::milliseconds(20)});
             }},
        {.name = "a signature redirected to plain http",
         .sentence = updateText::notSigned,
         .signature = validSignature,
         .serve =
             [](UpdateFixture& f) {
                 const std::string plain =
                     "http://127.0.0.1:" + std::to_string(f.server.port()) + "/dl/update.zip.sig";
                 f.server.setRoute("/dl/update.zip.sig", {.status = 302, .location = plain});
             }},
        {.name = "an app that is not executable",
         .sentence = updateText::notSigned,
         .entries = {{"Lanternwick.app/Lanternwick", ZipEntry::Kind::file, app, 0644}},
         .signature = validSignature},
    };
    for (const InstallCase& row : cases) {
        SCOPED_TRACE(row.name);
        UpdateFixture fixture;
        const auto zip = fixture.scratch / "update.zip";
        test::writeZip(zip, row.entries);
        std::string bytes = test::readFile(zip);
        if (row.damage) {
            row.damage(bytes);
        }
        const std::string sha = sha256Hex(crypto::sha256(crypto::bytesOf(bytes)));
        fixture.server.setRoute("/dl/update.zip", {200, bytes, std::nullopt, {}});
        if (row.signature) {
            if (auto signature = row.signature(fixture, sha)) {
                fixture.server.setRoute("/dl/update.zip.sig", {200, *signature, std::nullopt, {}});
            }
        }
        if (row.serve) {
            row.serve(fixture);
        }
        fixture.serveFeed(fixture.release(11, row.feedSha ? row.feedSha(sha) : sha));
        auto setup = fixture.setup();
        if (row.adjust) {
            row.adjust(setup);
        }
        fixture.make(std::move(setup));
        ASSERT_TRUE(fixture.check(false));
        ASSERT_TRUE(fixture.state().available);

        ASSERT_TRUE(fixture.install());
        const auto state = fixture.state();
        EXPECT_EQ(state.lastError, std::optional<std::string>(row.sentence));
        EXPECT_FALSE(state.busy);
        ASSERT_TRUE(state.available);
        EXPECT_EQ(state.available->build, 11);
        EXPECT_EQ(test::readFile(fixture.home / "Lanternwick.app" / "Lanternwick"), "old app");
        EXPECT_EQ(fixture.server.count("/dl/update.zip"), row.downloads ? 1 : 0);

        // The home holds the bundle and the cache, which a refused download leaves empty: the
        // download and the work folder are removed.
        const auto top = listing(fixture.home.path());
        std::set<std::string> expected = {"Lanternwick.app", "Lanternwick.app/Lanternwick"};
        if (row.downloads) {
            expected.insert("cache");
        }
        EXPECT_EQ(top, expected);
        for (const auto& path : row.mustNotExist) {
            EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(path))) << path;
        }
    }
}

TEST(UpdaterInstall, NothingOnOfferOrAnInvalidUrlReturnsAtOnce)
{
    UpdateFixture fixture;
    fixture.make(fixture.setup());
    ASSERT_TRUE(fixture.install());
    EXPECT_FALSE(fixture.state().lastError);

    auto release = fixture.release(11, std::string(64, 'a'));
    release.url = "ftp://example.com/update.zip";
    fixture.serveFeed(release);
    ASSERT_TRUE(fixture.check(false));
    ASSERT_TRUE(fixture.install());
    const auto state = fixture.state();
    EXPECT_FALSE(state.lastError);
    EXPECT_FALSE(state.busy);
    EXPECT_TRUE(state.available);
    EXPECT_FALSE(std::filesystem::exists(fixture.home / "cache"));
}

} // namespace
} // namespace lw
