// Large replies over a real connection to a whole host. The writer escapes every "/" of Base64 and
// of text, and control characters take six bytes each, so the same number of bytes makes very
// different frames: file reads of the contents that escape least and most (below, at and above
// their size), a picture, a container's log and a failed commit's text of the worst contents each
// arrive whole or cut to fit, never refused as too large to send.

#include "host/machine/docker.h"
#include "host/machine/files.h"
#include "host/server/host_server.h"
#include "kit/link/peer.h"
#include "kit/wire/json_coding.h"
#include "tests/support/fake_docker_engine.h"
#include "tests/support/host_fixture.h"
#include "tests/support/host_phone.h"
#include "tests/support/temp_folder.h"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

namespace lw {
namespace {

using namespace std::chrono_literals;

// Bytes of one of the contents that escape least and most: random bytes (one Base64 character in
// 64 is a "/"), 0xFF (every one), text full of "?" and "/" (0x3F: its Base64 holds many "/"), and
// control characters (six bytes each as JSON text).
Data escapingContent(std::string_view kind, std::size_t size)
{
    Data bytes(size);
    if (kind == "random") {
        std::mt19937 random(static_cast<std::mt19937::result_type>(size));
        for (auto& b : bytes) {
            b = static_cast<std::uint8_t>(random());
        }
    } else if (kind == "0xFF") {
        std::fill(bytes.begin(), bytes.end(), 0xFF);
    } else if (kind == "text with ? and /") {
        constexpr std::string_view text = "what?/why?/?/a/b?c//";
        for (std::size_t i = 0; i < size; ++i) {
            bytes[i] = static_cast<std::uint8_t>(text[i % text.size()]);
        }
    } else {
        for (std::size_t i = 0; i < size; ++i) {
            bytes[i] = static_cast<std::uint8_t>(1 + i % 31);
        }
    }
    return bytes;
}

constexpr std::string_view escapingKinds[] = {"random", "0xFF", "text with ? and /", "control characters"};

std::string textOf(const Data& bytes)
{
    return std::string(bytes.begin(), bytes.end());
}

// "error: <sentence>" for an error (cut to its start), else the kind's name.
std::string largeReplyKind(const Reply& reply)
{
    if (const auto sentence = errorText(reply)) {
        return "error: " + sentence->substr(0, 80);
    }
    return std::visit([](const auto& r) { return std::string(r.wire); }, reply);
}

// A screen whose picture is the bytes the test gives.
class BytesScreen : public ScreenCapture
{
public:
    void show(Data bytes)
    {
        std::lock_guard lock(m_lock);
        m_bytes = std::move(bytes);
    }
    Reply captureScreen(std::int64_t) override
    {
        std::lock_guard lock(m_lock);
        return ReplyCase::Image{m_bytes};
    }
    bool displayAvailable() override { return true; }

private:
    std::mutex m_lock;
    Data m_bytes;
};

// Git whose commit fails with the text the test gives, as a hook's output would.
class FailingGit : public Git
{
public:
    void failWith(std::string text)
    {
        std::lock_guard lock(m_lock);
        m_text = std::move(text);
    }
    Reply commit(const std::string&, const std::string&, bool) override
    {
        std::lock_guard lock(m_lock);
        return ReplyCase::Error{m_text};
    }
    Reply openPullRequest(const std::string&, const std::string&, const std::string&) override
    {
        return notAvailableReply();
    }

private:
    std::mutex m_lock;
    std::string m_text;
};

class LargeRepliesTest : public ::testing::Test
{
protected:
    LargeRepliesTest()
    {
        lw::Run run;
        run.id = "r1";
        run.path = folder.path().string();
        host.agents->changeRuns({run});
        connection = phone.connect(host.port(), {host.hostKey(), host.startPairing()});
    }

    test::HostFixture::Config config()
    {
        test::HostFixture::Config c;
        c.realFiles = true;
        c.services = [this](HostServices& services) {
            services.screen = screen;
            services.git = git;
            docker::EngineLocations where;
            where.home = (folder / "home").string();
            where.systemSocket = (folder / "docker.sock").string();
            services.docker = std::make_shared<DockerClient>([where] { return where; });
        };
        return c;
    }

    std::string write(const std::string& name, const Data& bytes)
    {
        const auto path = folder / name;
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                     static_cast<std::streamsize>(bytes.size()));
        return path.string();
    }

    Reply call(Call c) { return connection->call(std::move(c), 120s); }

    test::TempFolder folder;
    std::shared_ptr<BytesScreen> screen = std::make_shared<BytesScreen>();
    std::shared_ptr<FailingGit> git = std::make_shared<FailingGit>();
    test::HostFixture host{config()};
    test::HostPhone phone;
    std::unique_ptr<test::PhoneConnection> connection;
};

// Every read that fits is sent whole, whatever its bytes: the 100 KB read the phone asks for with
// its own size, a kilobyte of 0xFF, a megabyte of random bytes.
TEST_F(LargeRepliesTest, EveryFileReadReturnsItsBytesWhole)
{
    ASSERT_TRUE(connection) << phone.error.message();
    for (const std::size_t size : {std::size_t{1000}, std::size_t{100'000}, std::size_t{1'048'576}}) {
        for (const std::string_view kind : escapingKinds) {
            const Data content = escapingContent(kind, size);
            const std::string path = write("file", content);
            for (const std::size_t maxBytes : {size / 2, size - 1, size, size + 1, 2 * size}) {
                SCOPED_TRACE(std::string(kind) + " of " + std::to_string(size) + ", maxBytes " +
                             std::to_string(maxBytes));
                const Reply reply = call(CallCase::FileRead{path, static_cast<std::int64_t>(maxBytes)});
                ASSERT_EQ(largeReplyKind(reply), "data");
                const Data& got = std::get<ReplyCase::Data>(reply)._0;
                EXPECT_EQ(got.size(), std::min(size, maxBytes));
                EXPECT_TRUE(std::equal(got.begin(), got.end(), content.begin()));
            }
        }
    }
    // A small read of a large file is charged and sent as a small one.
    const std::string large = write("large", escapingContent("0xFF", 16 * 1024 * 1024));
    const Reply start = call(CallCase::FileRead{large, 60'000});
    ASSERT_EQ(largeReplyKind(start), "data");
    EXPECT_EQ(std::get<ReplyCase::Data>(start)._0, Data(60'000, 0xFF));
}

// Reads that fill the frame: 37,000,000 random bytes fit and arrive whole; as many bytes of 0xFF
// (whose text is twice their Base64) are cut where their text fills the frame, and that start
// arrives.
TEST_F(LargeRepliesTest, AReadThatFillsTheFrameIsSentWholeOrCutToFit)
{
    ASSERT_TRUE(connection) << phone.error.message();
    constexpr std::size_t size = 38'000'000;
    for (const std::string_view kind : {std::string_view("random"), std::string_view("0xFF")}) {
        SCOPED_TRACE(kind);
        const Data content = escapingContent(kind, size);
        const std::string path = write("big", content);
        const Reply reply = call(CallCase::FileRead{path, 37'000'000});
        ASSERT_EQ(largeReplyKind(reply), "data");
        const Data& got = std::get<ReplyCase::Data>(reply)._0;
        const std::size_t fitting =
            lw::json::fittingDataPrefix(std::span(content.data(), 37'000'000), LocalFiles::maxReadTextBytes);
        EXPECT_EQ(got.size(), fitting);
        EXPECT_EQ(got.size(), kind == "random" ? 37'000'000u : 18'873'977u);
        EXPECT_TRUE(std::equal(got.begin(), got.end(), content.begin()));
    }
    EXPECT_EQ(largeReplyKind(call(CallCase::Machine{})), "machine") << "the connection goes on";
}

// The other bounded calls with the same worst contents: a 12 MiB picture of 0xFF bytes, a
// container's log of 18 MiB of control characters (its newest part that fits), and a commit whose
// hook printed 16 MiB of "/" (a reply charged as small, made large: 32 MiB of text).
TEST_F(LargeRepliesTest, OtherLargeRepliesOfTheWorstContentsArriveWholeOrCutToFit)
{
    ASSERT_TRUE(connection) << phone.error.message();
    for (const std::string_view kind : escapingKinds) {
        SCOPED_TRACE(kind);
        const Data picture = escapingContent(kind, 12 * 1024 * 1024);
        screen->show(picture);
        const Reply shown = call(CallCase::Screenshot{1920});
        ASSERT_EQ(largeReplyKind(shown), "image");
        EXPECT_EQ(std::get<ReplyCase::Image>(shown)._0, picture);
    }

    const std::string log = textOf(escapingContent("control characters", 18 * 1024 * 1024));
    test::FakeDockerEngine engine(folder / "docker.sock", test::FakeDockerEngine::reply(200, log));
    const Reply logs = call(CallCase::ContainerLogs{"web", "docker", 1'000'000});
    ASSERT_EQ(largeReplyKind(logs), "text");
    const std::string& shown = std::get<ReplyCase::Text>(logs)._0;
    EXPECT_GT(shown.size(), docker::maxLogTextBytes / 7);
    EXPECT_LE(lw::json::stringTextSize(shown), docker::maxLogTextBytes);
    EXPECT_TRUE(log.ends_with(shown)) << "the newest part is kept";

    const std::string slashes(16 * 1024 * 1024, '/');
    for (const std::string& hookOutput :
         {textOf(escapingContent("text with ? and /", 16 * 1024 * 1024)), slashes}) {
        SCOPED_TRACE(hookOutput.substr(0, 20));
        git->failWith(hookOutput);
        const Reply committed = call(CallCase::RunCommit{"r1", "Fix", false});
        ASSERT_TRUE(errorText(committed).has_value()) << largeReplyKind(committed);
        EXPECT_EQ(*errorText(committed), hookOutput);
    }
    EXPECT_EQ(largeReplyKind(call(CallCase::Machine{})), "machine") << "the connection goes on";
}

} // namespace
} // namespace lw
