#include "host/server/push_sender.h"
#include "platform/defaults.h"
#include "platform/dispatch.h"
#include "platform/text.h"
#include "platform/utf8.h"
#include "tests/support/fake_relay.h"
#include "tests/support/io_threads.h"
#include "tests/support/temp_folder.h"
#include "tests/support/test_ca.h"
#include "tests/support/test_values.h"

#include <boost/asio/io_context.hpp>
#include <future>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <set>
#include <sys/stat.h>
#include <thread>

namespace lw {
namespace {

using namespace std::chrono_literals;
using test::FakeRelay;
using Json = nlohmann::json;

using test::hostId;
const std::string relayToken(43, 'T');

Run makeRun(Run::State state, std::optional<Pending::Kind> pendingKind)
{
    Run run;
    run.id = "run-7";
    run.agent = AgentKind::codex;
    run.title = "Fix the flaky upload test";
    run.repo = "uploader";
    run.path = "/home/ann/src/uploader";
    run.state = state;
    if (pendingKind) {
        Pending pending;
        pending.id = "p-3";
        pending.kind = *pendingKind;
        pending.summary = "Run npm test?";
        run.pending = pending;
    }
    return run;
}

class PushSenderTest : public ::testing::Test
{
protected:
    PushSenderTest() { m_defaults->setString("relayURL", m_relay.baseUrl()); }

    std::unique_ptr<PushSender> makeSender(std::shared_ptr<const HttpsPoster> poster = nullptr)
    {
        return std::make_unique<PushSender>(
            PushSender::Setup{m_folder / "push.json", m_defaults, [] { return std::string(hostId); },
                              [this]() -> std::optional<std::string> { return m_token; }, std::move(poster)});
    }

    std::vector<FakeRelay::PushRequest> waitForPushes(std::size_t count)
    {
        m_relay.waitFor([&](const FakeRelay::Seen& s) { return s.pushes.size() >= count; });
        return m_relay.seen().pushes;
    }

    // Nothing more arrives within a short while; a stray request would arrive long
    // before, since every request is started before send() returns.
    void expectNoMorePushesThan(std::size_t count)
    {
        EXPECT_FALSE(
            m_relay.waitFor([&](const FakeRelay::Seen& s) { return s.pushes.size() > count; }, 300ms));
    }

    test::TempFolder m_folder;
    std::shared_ptr<Defaults> m_defaults = std::make_shared<Defaults>(m_folder / "defaults.json");
    FakeRelay m_relay;
    std::optional<std::string> m_token = relayToken;
};

PushTarget target(Data token, std::string environment)
{
    return PushTarget{std::move(token), std::move(environment), false};
}

TEST_F(PushSenderTest, NotificationBodiesFieldByField)
{
    struct Case
    {
        const char* name;
        lw::Run run;
        bool needsYou; // else run finished
        std::string title;
        std::string body;
        std::string category;
        bool hasPendingKey; // only the needs-you push names the pending request
        std::string pending;
        std::string interruption;
    };
    const Case cases[] = {
        {"permission", makeRun(Run::State::needsYou, Pending::Kind::permission), true,
         "Codex needs you · uploader", "Run npm test?", "APPROVAL", true, "p-3", "time-sensitive"},
        {"question", makeRun(Run::State::needsYou, Pending::Kind::question), true,
         "Codex needs you · uploader", "Run npm test?", "QUESTION", true, "p-3", "time-sensitive"},
        {"idle prompt", makeRun(Run::State::needsYou, Pending::Kind::idle), true,
         "Codex needs you · uploader", "Run npm test?", "QUESTION", true, "p-3", "time-sensitive"},
        {"no pending", makeRun(Run::State::working, std::nullopt), true, "Codex needs you · uploader",
         "Fix the flaky upload test", "QUESTION", true, "", "time-sensitive"},
        {"failed", makeRun(Run::State::failed, std::nullopt), false, "Codex stopped · uploader",
         "Fix the flaky upload test", "RUN", false, "", "active"},
        {"done", makeRun(Run::State::done, std::nullopt), false, "Ready to review · uploader",
         "Fix the flaky upload test", "RUN", false, "", "active"},
        {"review", makeRun(Run::State::review, std::nullopt), false, "Ready to review · uploader",
         "Fix the flaky upload test", "RUN", false, "", "active"},
    };

    auto sender = makeSender();
    sender->setTarget("device-a", target({0x00, 0xab, 0xff, 0x10}, "production"));
    std::size_t sent = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needsYou) {
            sender->notifyNeedsYou(c.run);
        } else {
            sender->notifyRunFinished(c.run);
        }
        ++sent;
        const auto pushes = waitForPushes(sent);
        ASSERT_EQ(pushes.size(), sent);
        const auto& push = pushes.back();
        EXPECT_EQ(push.method, "POST");
        EXPECT_EQ(push.target, "/push");
        EXPECT_EQ(push.contentType, "application/json");

        const Json body = Json::parse(push.body);
        ASSERT_TRUE(body.is_object());
        EXPECT_EQ(body.size(), 6u);
        EXPECT_EQ(body["hostId"], hostId);
        EXPECT_EQ(body["token"], relayToken);
        EXPECT_EQ(body["deviceToken"], "00abff10");
        EXPECT_EQ(body["environment"], "production");
        EXPECT_EQ(body["collapseId"], "run-7");

        const Json& payload = body["payload"];
        EXPECT_EQ(payload.size(), c.hasPendingKey ? 4u : 3u);
        EXPECT_EQ(payload["run"], "run-7");
        EXPECT_EQ(payload["host"], hostId);
        if (c.hasPendingKey) {
            EXPECT_EQ(payload["pending"], c.pending);
        }
        const Json& aps = payload["aps"];
        EXPECT_EQ(aps.size(), 5u);
        EXPECT_EQ(aps["alert"], (Json{{"title", c.title}, {"body", c.body}}));
        EXPECT_EQ(aps["sound"], "default");
        EXPECT_EQ(aps["category"], c.category);
        EXPECT_EQ(aps["thread-id"], "run-7");
        EXPECT_EQ(aps["interruption-level"], c.interruption);
    }
}

TEST_F(PushSenderTest, UserInfoSitsBesideApsAndNeverReplacesTheHost)
{
    auto sender = makeSender();
    sender->setTarget("device-a", target({1}, "sandbox"));
    sender->send("Title", "Body", "CUSTOM", {{"host", "someone-else"}, {"extra", "a/b \"q\""}}, "c-1");
    auto pushes = waitForPushes(1);
    ASSERT_EQ(pushes.size(), 1u);
    // The solidus is escaped on the wire, as everything our writer emits.
    EXPECT_NE(pushes[0].body.find(R"(a\/b)"), std::string::npos);
    Json payload = Json::parse(pushes[0].body)["payload"];
    EXPECT_EQ(payload["host"], hostId);
    EXPECT_EQ(payload["extra"], "a/b \"q\"");
    EXPECT_EQ(payload["aps"]["thread-id"], "lwk"); // no "run" given
    EXPECT_EQ(payload["aps"]["interruption-level"], "time-sensitive");

    // A userInfo "aps" takes the alert object's place.
    sender->send("Title", "Body", "RUN", {{"aps", "plain"}}, "c-2");
    pushes = waitForPushes(2);
    ASSERT_EQ(pushes.size(), 2u);
    payload = Json::parse(pushes[1].body)["payload"];
    EXPECT_EQ(payload, (Json{{"aps", "plain"}, {"host", hostId}}));
}

TEST_F(PushSenderTest, LongBodyIsCutToWholeCharactersAndTheTitleIsNot)
{
    // 200 characters of several bytes each, one of them two code points long.
    std::string kept;
    for (int i = 0; i < 120; ++i) {
        kept += "\xC3\xA9"; // é
    }
    kept += "e\xCC\x81"; // e and a combining acute: one character
    for (int i = 0; i < 59; ++i) {
        kept += "\xF0\x9F\x9A\x80"; // a rocket
    }
    std::string body = kept;
    for (int i = 0; i < 20; ++i) {
        body += "\xF0\x9F\x9A\x80";
    }
    ASSERT_EQ(characterCount(body), 200u);
    std::string title;
    for (int i = 0; i < 300; ++i) {
        title += "\xC3\xA9";
    }

    auto sender = makeSender();
    sender->setTarget("device-a", target({1}, "production"));
    sender->send(title, body, "QUESTION", {}, "c");
    const auto pushes = waitForPushes(1);
    ASSERT_EQ(pushes.size(), 1u);
    const Json alert = Json::parse(pushes[0].body)["payload"]["aps"]["alert"];
    const std::string cut = alert["body"];
    EXPECT_TRUE(isValidUtf8(cut));
    EXPECT_EQ(characterCount(cut), 180u);
    EXPECT_EQ(cut, kept);
    EXPECT_EQ(alert["title"], title);
}

TEST_F(PushSenderTest, TwoPhonesGetRequestsThatDifferOnlyInTheirTarget)
{
    auto sender = makeSender();
    sender->setTarget("device-a", target({0xaa, 0x01}, "production"));
    sender->setTarget("device-b", target({0xbb, 0x02}, "sandbox"));
    sender->notifyNeedsYou(makeRun(Run::State::needsYou, Pending::Kind::permission));
    const auto pushes = waitForPushes(2);
    ASSERT_EQ(pushes.size(), 2u);
    expectNoMorePushesThan(2);

    Json a = Json::parse(pushes[0].body);
    Json b = Json::parse(pushes[1].body);
    std::set<std::pair<std::string, std::string>> seenTargets{{a["deviceToken"], a["environment"]},
                                                              {b["deviceToken"], b["environment"]}};
    EXPECT_EQ(seenTargets,
              (std::set<std::pair<std::string, std::string>>{{"aa01", "production"}, {"bb02", "sandbox"}}));
    for (Json* j : {&a, &b}) {
        j->erase("deviceToken");
        j->erase("environment");
    }
    EXPECT_EQ(a, b);
}

TEST_F(PushSenderTest, ARemovedDeviceGetsNoMorePushes)
{
    auto sender = makeSender();
    sender->setTarget("device-a", target({0xaa}, "production"));
    sender->setTarget("device-b", target({0xbb}, "production"));
    sender->dropTarget("device-a");
    EXPECT_EQ(sender->targetCount(), 1u);
    sender->notifyRunFinished(makeRun(Run::State::done, std::nullopt));
    const auto pushes = waitForPushes(1);
    expectNoMorePushesThan(1);
    ASSERT_EQ(pushes.size(), 1u);
    EXPECT_EQ(Json::parse(pushes[0].body)["deviceToken"], "bb");

    // The removal is stored: the next run does not bring the target back.
    EXPECT_EQ(makeSender()->targets().count("device-a"), 0u);
}

TEST_F(PushSenderTest, NothingIsSentWithoutATargetOrAToken)
{
    auto sender = makeSender();
    sender->notifyRunFinished(makeRun(Run::State::done, std::nullopt));
    sender->setTarget("device-a", target({0xaa}, "production"));
    m_token.reset(); // the token item could not be read
    sender->notifyRunFinished(makeRun(Run::State::done, std::nullopt));
    m_token = relayToken;
    sender->send("t", "b", "RUN", {}, "only-this-one");
    const auto pushes = waitForPushes(1);
    expectNoMorePushesThan(1);
    ASSERT_EQ(pushes.size(), 1u);
    EXPECT_EQ(Json::parse(pushes[0].body)["collapseId"], "only-this-one");
}

TEST(PushUrl, FollowsTheRelayBaseScheme)
{
    struct Case
    {
        const char* name;
        const char* base;
        std::optional<std::string> url;
    };
    const Case cases[] = {
        {"built-in", "wss://relay.lanternwick.app", "https://relay.lanternwick.app/push"},
        {"plain", "ws://127.0.0.1:8080", "http://127.0.0.1:8080/push"},
        {"with a path", "wss://example.com/relay", "https://example.com/relay/push"},
        {"already web", "https://example.com", "https://example.com/push"},
        {"capital scheme is not replaced", "WSS://example.com", std::nullopt},
        {"no host", "ws://", std::nullopt},
        {"not a URL", "relay please", std::nullopt},
        {"other scheme", "ftp://example.com", std::nullopt},
        {"header injection", "ws://example.com\r\nX-Evil: 1", std::nullopt},
        {"user information", "wss://ann@example.com", std::nullopt},
        {"port out of range", "ws://example.com:70000", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(pushUrl(c.base), c.url);
    }
}

TEST_F(PushSenderTest, AnInvalidRelayBaseSendsNothing)
{
    auto sender = makeSender();
    sender->setTarget("device-a", target({0xaa}, "production"));
    m_defaults->setString("relayURL", "relay please");
    sender->notifyRunFinished(makeRun(Run::State::done, std::nullopt));
    m_defaults->setString("relayURL", m_relay.baseUrl());
    sender->send("t", "b", "RUN", {}, "after");
    const auto pushes = waitForPushes(1);
    expectNoMorePushesThan(1);
    ASSERT_EQ(pushes.size(), 1u);
    EXPECT_EQ(Json::parse(pushes[0].body)["collapseId"], "after");
}

TEST(HexString, LowerCaseDigitsInOrder)
{
    EXPECT_EQ(hexString({}), "");
    EXPECT_EQ(hexString({0x00, 0x0f, 0xa0, 0xff}), "000fa0ff");
}

TEST_F(PushSenderTest, ARelayThatNeverAnswersDoesNotHoldTheCaller)
{
    m_relay.setPushHangs(true);
    auto sender = makeSender();
    sender->setTarget("device-a", target({0xaa}, "production"));
    auto returned = std::async(std::launch::async,
                               [&] { sender->notifyRunFinished(makeRun(Run::State::done, std::nullopt)); });
    // The request's own time-out is 15 s; the call must come back long before that.
    EXPECT_EQ(returned.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(waitForPushes(1).size(), 1u);
}

TEST_F(PushSenderTest, TargetsPersistPrivately)
{
    makeSender()->setTarget("device-a", PushTarget{{0xde, 0xad}, "sandbox", true});
    struct stat info
    {
    };
    ASSERT_EQ(::stat((m_folder / "push.json").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(Json::parse(test::readFile(m_folder / "push.json")),
              (Json{{"device-a", {{"token", "3q0="}, {"environment", "sandbox"}, {"liveActivity", true}}}}));
    const auto targets = makeSender()->targets();
    ASSERT_EQ(targets.size(), 1u);
    EXPECT_EQ(targets.at("device-a"), (PushTarget{{0xde, 0xad}, "sandbox", true}));
}

TEST_F(PushSenderTest, AnUndecodableFileIsKeptAsideBeforeTheNextWrite)
{
    struct Case
    {
        const char* name;
        std::string content;
    };
    const Case cases[] = {
        {"not JSON", "{\"device-a\": {\"token\""},
        {"a key missing", R"({"device-a":{"token":"qg==","environment":"production"}})"},
        {"wrong kind", R"(["device-a"])"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempFolder folder;
        test::writeFile(folder / "push.json", c.content);
        PushSender sender(PushSender::Setup{folder / "push.json", m_defaults,
                                            [] { return std::string(hostId); },
                                            [] { return std::optional<std::string>(relayToken); }, nullptr});
        EXPECT_EQ(sender.targetCount(), 0u);
        // Reading alone changes nothing on disk.
        EXPECT_EQ(test::readFile(folder / "push.json"), c.content);
        EXPECT_FALSE(std::filesystem::exists(folder / "push.json.bad"));

        sender.setTarget("device-b", target({0xbb}, "production"));
        EXPECT_EQ(test::readFile(folder / "push.json.bad"), c.content);
        EXPECT_EQ(Json::parse(test::readFile(folder / "push.json")).size(), 1u);
    }
}

TEST_F(PushSenderTest, AnUnreadableFileIsNeverWrittenOver)
{
    // A folder at the file's place cannot be read; moving it aside works, so the write
    // goes ahead and the folder's content survives as push.json.bad.
    std::filesystem::create_directory(m_folder / "push.json");
    test::writeFile(m_folder / "push.json" / "keep", "kept");
    auto sender = makeSender();
    EXPECT_EQ(sender->targetCount(), 0u);
    sender->setTarget("device-a", target({0xaa}, "production"));
    EXPECT_EQ(test::readFile(m_folder / "push.json.bad" / "keep"), "kept");
    EXPECT_EQ(makeSender()->targetCount(), 1u);
}

TEST_F(PushSenderTest, DroppingAnUnknownDeviceWritesNothing)
{
    auto sender = makeSender();
    sender->dropTarget("nobody");
    EXPECT_FALSE(std::filesystem::exists(m_folder / "push.json"));
}

class HttpsPosterTest : public ::testing::Test
{
protected:
    using Outcome = std::pair<std::error_code, unsigned>;

    // Posts and waits for the outcome.
    static std::optional<Outcome> post(const HttpsPoster& poster, const std::string& url, std::string body)
    {
        auto promise = std::make_shared<std::promise<Outcome>>();
        auto outcome = promise->get_future();
        if (!poster.post(url, std::move(body), [promise](std::error_code error, unsigned status) {
                promise->set_value({error, status});
            })) {
            return std::nullopt;
        }
        if (outcome.wait_for(20s) != std::future_status::ready) {
            ADD_FAILURE() << "the request never ended";
            return std::nullopt;
        }
        return outcome.get();
    }

    // Declared first, so it stops last: the requests run on it.
    nettest::IoThreads m_io;
    nettest::TestCa m_ca;
};

TEST_F(HttpsPosterTest, PostsOnlyToARelayThatProvesItsName)
{
    struct Case
    {
        const char* name;
        nettest::TestCertificate certificate;
        bool delivered;
    };
    const Case cases[] = {
        {"trusted issuer, our address", m_ca.issue("relay", {"IP:127.0.0.1"}), true},
        {"trusted issuer, another name", m_ca.issue("relay", {"DNS:relay.example.net"}), false},
        {"untrusted issuer", m_ca.selfSigned("relay", {"IP:127.0.0.1"}), false},
    };
    const HttpsPoster poster(m_io.executor(), m_ca.certificate().string());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeRelay relay(FakeRelay::Tls{c.certificate.certificate, c.certificate.key});
        const auto url = pushUrl(relay.baseUrl());
        ASSERT_TRUE(url);
        ASSERT_EQ(url->rfind("https://", 0), 0u);
        const auto outcome = post(poster, *url, R"({"k":"v"})");
        ASSERT_TRUE(outcome);
        const auto seen = relay.seen();
        if (c.delivered) {
            EXPECT_FALSE(outcome->first) << outcome->first.message();
            EXPECT_EQ(outcome->second, 200u);
            ASSERT_EQ(seen.pushes.size(), 1u);
            EXPECT_EQ(seen.pushes[0].body, R"({"k":"v"})");
        } else {
            EXPECT_TRUE(outcome->first);
            EXPECT_TRUE(relay.waitFor([](const FakeRelay::Seen& s) { return s.tlsFailures >= 1; }));
            EXPECT_TRUE(relay.seen().pushes.empty()); // the body, and the token in it, never left
        }
    }
}

TEST_F(HttpsPosterTest, ARequestThatGetsNoAnswerEndsAtItsTimeOut)
{
    FakeRelay relay;
    relay.setPushHangs(true);
    const HttpsPoster poster(m_io.executor(), {}, 200ms);
    const auto started = std::chrono::steady_clock::now();
    const auto outcome = post(poster, *pushUrl(relay.baseUrl()), "{}");
    ASSERT_TRUE(outcome);
    EXPECT_TRUE(outcome->first);
    EXPECT_GE(std::chrono::steady_clock::now() - started, 200ms);
    EXPECT_EQ(relay.seen().pushes.size(), 1u);
}

TEST_F(HttpsPosterTest, AnInvalidUrlSendsNothing)
{
    const HttpsPoster poster(m_io.executor());
    EXPECT_FALSE(poster.post("wss://example.com/push", "{}"));
    EXPECT_FALSE(poster.post("https://exa mple.com/push", "{}"));
}

} // namespace
} // namespace lw
