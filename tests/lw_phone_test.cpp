// The lw-phone program against a test host in this process: pairing by invite URL and by
// asking, calls and subscriptions from its state file, and one sentence with status 1 for
// every failure.

#include "kit/link/identity.h"
#include "kit/wire/message.h"
#include "tests/support/fake_relay.h"
#include "tests/support/io_threads.h"
#include "tests/support/lw_phone_run.h"
#include "tests/support/phone_state.h"
#include "tests/support/process.h"
#include "tests/support/temp_folder.h"
#include "tests/support/test_host.h"

#include <gtest/gtest.h>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

namespace lw {
namespace {

using test::TestHost;

using test::lwPhone;

// The lines of a program's output.
std::vector<std::string> linesOf(const std::string& output)
{
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < output.size()) {
        const auto end = output.find('\n', start);
        lines.push_back(output.substr(start, end - start));
        start = end == std::string::npos ? output.size() : end + 1;
    }
    return lines;
}

class LwPhoneTest : public ::testing::Test
{
protected:
    std::string stateFile() const { return (folder / "phone.json").string(); }

    Data deviceKey() const
    {
        const auto state = test::loadPhoneState(stateFile());
        return state ? Identity::fromRawRepresentation(state->device).publicKey() : Data{};
    }

    nettest::IoThreads io{3};
    test::TempFolder folder;
};

TEST_F(LwPhoneTest, PairsByInviteThenCallsAndSubscribesFromItsState)
{
    TestHost host(io.executor());
    const auto invite = host.startPairing();

    const auto paired =
        lwPhone({"pair", "--url", invite.url(), "--state", stateFile(), "--name", "CLI Phone"});
    ASSERT_EQ(paired.exitCode, 0) << paired.output;
    const auto reply = decodeReply(linesOf(paired.output).at(0));
    ASSERT_TRUE(std::holds_alternative<ReplyCase::Hello>(reply)) << paired.output;
    EXPECT_EQ(std::get<ReplyCase::Hello>(reply)._0.hostId, host.identity().id());
    EXPECT_TRUE(host.isKnown(deviceKey()));
    struct stat info
    {
    };
    ASSERT_EQ(::stat(stateFile().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600U) << "the state file holds a private key";
    const auto state = test::loadPhoneState(stateFile());
    ASSERT_TRUE(state);
    EXPECT_EQ(state->hostKey, host.hostKey());
    EXPECT_EQ(state->name, "CLI Phone");

    host.setCallAnswer([](const Call&) -> std::optional<Reply> { return ReplyCase::Text{"from the host"}; });
    const auto called = lwPhone({"call", "--state", stateFile(), "--json", R"({"machine":{}})"});
    ASSERT_EQ(called.exitCode, 0) << called.output;
    EXPECT_EQ(decodeReply(linesOf(called.output).at(0)), Reply{ReplyCase::Text{"from the host"}});
    EXPECT_EQ(host.seen().acceptedNew, 1) << "the second connection is a known device's";

    const auto subscribed =
        lwPhone({"subscribe", "--state", stateFile(), "--topics", "machine,runs", "--seconds", "1"});
    ASSERT_EQ(subscribed.exitCode, 0) << subscribed.output;
    EXPECT_EQ(decodeEvent(linesOf(subscribed.output).at(0)),
              Event{EventCase::Notice{"subscribed machine,runs"}});
}

TEST_F(LwPhoneTest, AsksTheUserAndPrintsTheCodeTheHostShowed)
{
    TestHost host(io.executor());
    const auto asked = lwPhone({"ask", "--host", "127.0.0.1", "--port", std::to_string(host.port()),
                                "--host-key", base64url(host.hostKey()), "--state", stateFile()});
    ASSERT_EQ(asked.exitCode, 0) << asked.output;
    ASSERT_EQ(host.seen().codes.size(), 1U);
    const auto lines = linesOf(asked.output);
    EXPECT_NE(std::find(lines.begin(), lines.end(), host.seen().codes[0]), lines.end()) << asked.output;
    EXPECT_TRUE(host.isKnown(deviceKey()));
}

TEST_F(LwPhoneTest, EachFailureIsOneSentenceAndStatusOne)
{
    TestHost::Options options;
    options.prompt = TestHost::Prompt::deny;
    TestHost host(io.executor(), options);
    const std::string port = std::to_string(host.port());
    const std::string key = base64url(host.hostKey());
    struct Case
    {
        const char* name;
        std::vector<std::string> arguments;
        std::string sentence;
    };
    const std::vector<Case> cases = {
        {"no command", {}, "Say what to do: pair, ask, call, subscribe or forward."},
        {"an unknown command", {"dance"}, "\"dance\" is not a command: pair, ask, call, subscribe or forward."},
        {"not an invite",
         {"pair", "--url", "https://example.invalid/", "--state", stateFile()},
         "That is not a pairing invite."},
        {"the user declines",
         {"ask", "--host", "127.0.0.1", "--port", port, "--host-key", key, "--state", stateFile()},
         "The Mac didn't allow this device, or no one answered in time."},
        {"a call before pairing",
         {"call", "--state", stateFile(), "--json", R"({"machine":{}})"},
         "There is no state file yet; pair first."},
        {"a call that is no call",
         {"call", "--state", stateFile(), "--json", R"({"fly":{}})"},
         "The call is not valid: type mismatch: Invalid number of keys found, expected one."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto result = lwPhone(c.arguments);
        EXPECT_EQ(result.exitCode, 1);
        // The last line is the sentence (asking prints the code before it).
        ASSERT_FALSE(linesOf(result.output).empty());
        EXPECT_EQ(linesOf(result.output).back(), c.sentence) << result.output;
    }

    // A device the host removed: the stored state no longer gets in.
    const auto invite = host.startPairing();
    ASSERT_EQ(lwPhone({"pair", "--url", invite.url(), "--state", stateFile()}).exitCode, 0);
    const auto reused = lwPhone({"pair", "--url", invite.url(), "--state", stateFile()});
    EXPECT_EQ(reused.exitCode, 0) << "a known device pairs again without needing the used token";
    host.revoke(deviceKey());
    const auto removed = lwPhone({"call", "--state", stateFile(), "--json", R"({"machine":{}})"});
    EXPECT_EQ(removed.exitCode, 1);
    EXPECT_EQ(removed.output, "This device was removed on the Mac. Pair it again.\n");
}

// The host's side of the relay, reduced to what reaching it needs: a control socket that
// turns each announced phone session into a data socket handed to the test host, with asking
// the user not allowed, as for every relay connection.
class RelayedHost
{
public:
    // The test host must outlive this object. The control link's handler may still run on the
    // link's strand while this is destroyed: it reaches the host only through a gate that the
    // destructor shuts, and shutting it waits for a handler that is inside.
    RelayedHost(const boost::asio::any_io_executor& executor, const test::FakeRelay& relay, TestHost& host)
        : m_gate(std::make_shared<Gate>(&host))
    {
        const auto base = relay.baseUrl();
        const auto hostId = host.identity().id();
        m_control = Link::connect(executor, base + "/h/" + hostId + "?t=token");
        m_control->setOnFrame([executor, base, hostId, gate = m_gate](std::vector<std::uint8_t> frame) {
            const auto message = nlohmann::json::parse(frame.begin(), frame.end(), nullptr, false);
            if (!message.is_object() || !message.contains("open") || !message["open"].is_string()) {
                return;
            }
            const auto session = message["open"].get<std::string>();
            std::lock_guard lock(gate->mutex);
            if (gate->host != nullptr) {
                gate->host->accept(
                    Link::connect(executor, base + "/a/" + hostId + "/" + session + "?t=token"), false);
            }
        });
        m_control->start();
    }

    ~RelayedHost()
    {
        m_control->close();
        std::lock_guard lock(m_gate->mutex);
        m_gate->host = nullptr;
    }

    RelayedHost(const RelayedHost&) = delete;
    RelayedHost& operator=(const RelayedHost&) = delete;

private:
    struct Gate
    {
        explicit Gate(TestHost* h) : host(h) {}
        std::mutex mutex;
        TestHost* host; // guarded by mutex; null once this object is gone
    };

    std::shared_ptr<Gate> m_gate;
    std::shared_ptr<Link> m_control;
};

TEST_F(LwPhoneTest, ReachesTheHostThroughARelay)
{
    test::FakeRelay relay;
    TestHost host(io.executor());
    RelayedHost relayed(io.executor(), relay, host);
    ASSERT_TRUE(relay.waitFor(
        [](const test::FakeRelay::Seen& s) { return !s.controls.empty() && s.controls[0].open; }));
    const auto invite = host.startPairing();

    const auto paired = lwPhone({"pair", "--url", invite.url(), "--state", stateFile(), "--relay",
                                 relay.phoneUrl(host.identity().id(), "first")});
    ASSERT_EQ(paired.exitCode, 0) << paired.output;
    EXPECT_TRUE(host.isKnown(deviceKey()));

    const auto called = lwPhone({"call", "--state", stateFile(), "--json", R"({"ports":{}})", "--relay",
                                 relay.phoneUrl(host.identity().id(), "second")});
    ASSERT_EQ(called.exitCode, 0) << called.output;
    EXPECT_EQ(decodeReply(linesOf(called.output).at(0)), Reply{ReplyCase::Ok{}});
    EXPECT_EQ(relay.seen().phones, 2);

    // Asking the user is never allowed through the relay.
    const auto asked =
        lwPhone({"ask", "--host-key", base64url(host.hostKey()), "--state", (folder / "other.json").string(),
                 "--relay", relay.phoneUrl(host.identity().id(), "third")});
    EXPECT_EQ(asked.exitCode, 1);
    EXPECT_EQ(linesOf(asked.output).back(),
              "This Mac doesn't know this device yet. Pair it again from the Mac's menu.");
}

} // namespace
} // namespace lw
