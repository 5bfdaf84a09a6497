// The WebSocket link against a real Beast server on 127.0.0.1: one binary message per frame,
// empty messages skipped, text delivered as bytes, a close message ending the link without an
// error; and for wss, the server's certificate checked against the trust store and the host
// name, with certificates made at test time.

#include "kit/link/link.h"
#include "kit/link/link_transport.h"
#include "tests/support/io_threads.h"
#include "tests/support/link_probe.h"
#include "tests/support/loopback.h"
#include "tests/support/test_ca.h"
#include "tests/support/websocket_test_server.h"

#include <deque>
#include <gtest/gtest.h>
#include <memory>

namespace lw {
namespace {

using namespace nettest;
using Outgoing = WebSocketTestServer::Outgoing::Kind;
using ServerMessage = WebSocketTestServer::Message;
using Seen = WebSocketTestServer::Seen;

std::string plainUrl(const WebSocketTestServer& server, const std::string& path = "/")
{
    return "ws://127.0.0.1:" + std::to_string(server.port()) + path;
}

TEST(WebSocketUrl, OnlyWsAndWssUrlsWithAHostAreAccepted)
{
    struct Case
    {
        const char* name;
        const char* url;
        bool valid;
        bool secure = false;
        const char* host = "";
        std::uint16_t port = 0;
        const char* target = "";
        const char* hostHeader = "";
    };
    const Case cases[] = {
        {"plain with path and query", "ws://relay.example/a/h/s?t=abc", true, false, "relay.example", 80,
         "/a/h/s?t=abc", "relay.example"},
        {"secure with port", "wss://relay.example:8443/h/x", true, true, "relay.example", 8443, "/h/x",
         "relay.example:8443"},
        {"scheme in capitals is still secure", "WSS://relay.example/x", true, true, "relay.example", 443,
         "/x", "relay.example"},
        {"no path", "wss://relay.example", true, true, "relay.example", 443, "/", "relay.example"},
        {"query without path", "ws://relay.example?t=1", true, false, "relay.example", 80, "/?t=1",
         "relay.example"},
        {"fragment dropped", "ws://relay.example/p#frag", true, false, "relay.example", 80, "/p",
         "relay.example"},
        {"IPv6 literal", "ws://[::1]:9000/p", true, false, "::1", 9000, "/p", "[::1]:9000"},
        {"default port given", "wss://relay.example:443/p", true, true, "relay.example", 443, "/p",
         "relay.example"},
        {"web scheme", "https://relay.example/p", false},
        {"other scheme", "ftp://relay.example/p", false},
        {"no scheme", "relay.example/p", false},
        {"no host", "wss:///p", false},
        {"user information", "wss://user:pw@relay.example/p", false},
        {"port out of range", "ws://relay.example:65536/", false},
        {"port zero", "ws://relay.example:0/", false},
        {"port not a number", "ws://relay.example:8o/", false},
        {"line break that would add a header", "ws://relay.example/p\r\nX-Evil: 1", false},
        {"space", "ws://relay.example/a b", false},
        {"unclosed IPv6 literal", "ws://[::1/p", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto parsed = parseWebSocketUrl(c.url);
        ASSERT_EQ(parsed.has_value(), c.valid);
        if (!c.valid) {
            continue;
        }
        EXPECT_EQ(parsed->secure, c.secure);
        EXPECT_EQ(parsed->host, c.host);
        EXPECT_EQ(parsed->port, c.port);
        EXPECT_EQ(parsed->target, c.target);
        EXPECT_EQ(parsed->hostHeader, c.hostHeader);
    }
}

TEST(WebSocketLink, AnInvalidUrlClosesTheLinkWithInvalidUrl)
{
    IoThreads io;
    auto link = Link::connect(io.executor(), std::string_view("https://relay.example/a"));
    EXPECT_EQ(link->framing(), Link::Framing::websocket);
    LinkProbe probe;
    probe.attach(link);
    link->start();
    ASSERT_TRUE(probe.waitClosed());
    EXPECT_EQ(*probe.seen().closeError, LinkError::invalidUrl);
    EXPECT_EQ(probe.seen().ready, 0);
}

TEST(WebSocketLink, DeliversMessagesSkipsEmptyOnesAndEndsCleanlyOnAClose)
{
    WebSocketTestServer server({{Outgoing::binary, "one"},
                                {Outgoing::binary, ""},
                                {Outgoing::text, "two"},
                                {Outgoing::binary, std::string("\0\1\2", 3)},
                                {Outgoing::close, ""}});
    IoThreads io;
    auto link = Link::connect(io.executor(), plainUrl(server, "/a/host/session?t=token#ignored"));
    LinkProbe probe;
    probe.attach(link);
    link->start();
    ASSERT_TRUE(probe.waitClosed());

    const auto seen = probe.seen();
    EXPECT_EQ(seen.ready, 1);
    EXPECT_EQ(seen.frames, (std::vector<Bytes>{bytesOf("one"), bytesOf("two"), Bytes{0, 1, 2}}));
    EXPECT_EQ(seen.closes, 1);
    EXPECT_FALSE(*seen.closeError) << seen.closeError->message();
    EXPECT_FALSE(seen.callbackOffStrand);

    const auto request = server.seen();
    EXPECT_EQ(request.target, "/a/host/session?t=token");
    EXPECT_EQ(request.hostHeader, "127.0.0.1:" + std::to_string(server.port()));
}

TEST(WebSocketLink, EachFrameLeavesAsOneBinaryMessageInOrderAndCloseSaysGoodbye)
{
    WebSocketTestServer server({});
    IoThreads io;
    auto link = Link::connect(io.executor(), plainUrl(server));
    LinkProbe probe;
    probe.attach(link);
    link->send(bytesOf("sent before ready"));
    link->start();
    ASSERT_TRUE(probe.waitReady());
    link->send(bytesOf("a"));
    link->send({});
    link->send(Bytes(100'000, 0x5A));
    ASSERT_TRUE(server.waitFor([](const Seen& s) { return s.received.size() >= 4; }));
    EXPECT_EQ(server.seen().received,
              (std::vector<ServerMessage>{
                  {true, "sent before ready"}, {true, "a"}, {true, ""}, {true, std::string(100'000, 'Z')}}));

    link->close();
    ASSERT_TRUE(probe.waitClosed());
    EXPECT_FALSE(*probe.seen().closeError);
    EXPECT_TRUE(server.waitFor([](const Seen& s) { return s.closesFromClient == 1; }));
}

// An owner that sends from where it hears that a frame left the queue (a reply that waited for
// room goes out then): each frame it sends there leaves once, as one whole message, in order.
TEST(WebSocketLink, FramesSentAsTheQueueMovesLeaveOnceWholeAndInOrder)
{
    WebSocketTestServer server({});
    IoThreads io;
    auto link = Link::connect(io.executor(), plainUrl(server));
    LinkProbe probe;
    probe.attach(link);
    const std::vector<std::string> sent = {std::string(2 * 1024 * 1024, 'a'), std::string(3 * 1024 * 1024, 'b'),
                                           std::string(1024 * 1024, 'c'), "d"};
    auto waiting = std::make_shared<std::deque<std::string>>(sent.begin() + 1, sent.end());
    Link* raw = link.get(); // the link clears its handlers when it closes
    link->setOnQueueMoved([raw, waiting] {
        if (!waiting->empty()) {
            raw->sendNow(Bytes(waiting->front().begin(), waiting->front().end()));
            waiting->pop_front();
        }
    });
    link->send(Bytes(sent.front().begin(), sent.front().end()));
    link->start();
    ASSERT_TRUE(probe.waitReady());
    ASSERT_TRUE(server.waitFor([](const Seen& s) { return s.received.size() >= 4; }, std::chrono::seconds{30}));
    link->send(bytesOf("last"));
    ASSERT_TRUE(server.waitFor([](const Seen& s) { return s.received.size() >= 5; }, std::chrono::seconds{30}));
    const auto received = server.seen().received;
    ASSERT_EQ(received.size(), sent.size() + 1) << "a frame left twice";
    for (std::size_t i = 0; i < sent.size(); ++i) {
        EXPECT_TRUE(received[i] == (ServerMessage{true, sent[i]})) << "frame " << i << " differs";
    }
    EXPECT_EQ(received.back(), (ServerMessage{true, "last"}));
    EXPECT_FALSE(link->closed());
    link->close();
    ASSERT_TRUE(probe.waitClosed());
}

TEST(WebSocketLink, AMessageAboveTheLimitClosesWithBadMessage)
{
    WebSocketTestServer server({{Outgoing::binary, std::string(16, 'x')}, {Outgoing::binary, std::string(17, 'y')}});
    IoThreads io;
    auto link = Link::connect(io.executor(), plainUrl(server));
    link->setMaxFrame(16);
    LinkProbe probe;
    probe.attach(link);
    link->start();
    ASSERT_TRUE(probe.waitClosed());
    const auto seen = probe.seen();
    EXPECT_EQ(seen.frames, std::vector<Bytes>{bytesOf(std::string(16, 'x'))});
    EXPECT_EQ(*seen.closeError, LinkError::badMessage);
}

TEST(WebSocketLink, ARefusedConnectionClosesWithThatError)
{
    IoThreads io;
    auto link = Link::connect(io.executor(), "ws://127.0.0.1:" + std::to_string(unusedLoopbackPort()) + "/");
    LinkProbe probe;
    probe.attach(link);
    link->start();
    ASSERT_TRUE(probe.waitClosed());
    EXPECT_EQ(probe.seen().ready, 0);
    EXPECT_EQ(*probe.seen().closeError, std::errc::connection_refused);
}

class SecureWebSocketLink : public ::testing::Test
{
protected:
    TestCa ca;
    IoThreads io;

    struct Outcome
    {
        LinkProbe::Seen link;
        Seen server;
    };

    // Connects to a TLS server presenting `certificate` and sends one frame once ready.
    Outcome connect(const TestCertificate& certificate, const std::string& host)
    {
        WebSocketTestServer server({{Outgoing::binary, "hello over tls"}},
                                   WebSocketTestServer::Tls{certificate.certificate, certificate.key});
        Link::WebSocketOptions options;
        options.extraTrustedCaFile = ca.certificate().string();
        auto link = Link::connect(
            io.executor(), "wss://" + host + ":" + std::to_string(server.port()) + "/h/id?t=x", options);
        LinkProbe probe;
        probe.attach(link);
        link->start();
        if (probe.waitReady()) {
            link->send(bytesOf("ping"));
            probe.waitFrames(1);
            server.waitFor([](const Seen& s) { return !s.received.empty(); });
        }
        Outcome outcome{probe.seen(), server.seen()};
        link->close();
        probe.waitClosed();
        return outcome;
    }
};

TEST_F(SecureWebSocketLink, TrustsACertificateForTheAddressSignedByATrustedAuthority)
{
    const auto outcome = connect(ca.issue("127.0.0.1", {"IP:127.0.0.1"}), "127.0.0.1");
    EXPECT_EQ(outcome.link.closes, 0) << (outcome.link.closeError ? outcome.link.closeError->message() : "");
    EXPECT_EQ(outcome.link.frames, std::vector<Bytes>{bytesOf("hello over tls")});
    EXPECT_EQ(outcome.server.received, (std::vector<ServerMessage>{{true, "ping"}}));
    EXPECT_EQ(outcome.server.target, "/h/id?t=x");
    // No SNI for an address: the extension only carries host names.
    EXPECT_EQ(outcome.server.serverName, std::nullopt);
}

TEST_F(SecureWebSocketLink, SendsTheHostNameAndTrustsACertificateForIt)
{
    const auto outcome = connect(ca.issue("localhost", {"DNS:localhost"}), "localhost");
    EXPECT_EQ(outcome.link.closes, 0) << (outcome.link.closeError ? outcome.link.closeError->message() : "");
    EXPECT_EQ(outcome.link.frames, std::vector<Bytes>{bytesOf("hello over tls")});
    EXPECT_EQ(outcome.server.serverName, std::optional<std::string>("localhost"));
}

TEST_F(SecureWebSocketLink, RefusesCertificatesThatDoNotProveTheHost)
{
    struct Case
    {
        const char* name;
        TestCertificate certificate;
        const char* host;
    };
    const Case cases[] = {
        {"trusted authority, another host name", ca.issue("other.example", {"DNS:other.example"}),
         "localhost"},
        {"trusted authority, another address", ca.issue("127.0.0.2", {"IP:127.0.0.2"}), "127.0.0.1"},
        {"trusted authority, a name where an address is asked", ca.issue("localhost", {"DNS:localhost"}),
         "127.0.0.1"},
        {"right names, signed by nobody we trust",
         ca.selfSigned("localhost", {"DNS:localhost", "IP:127.0.0.1"}), "127.0.0.1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto outcome = connect(c.certificate, c.host);
        EXPECT_EQ(outcome.link.ready, 0);
        EXPECT_EQ(outcome.link.closes, 1);
        ASSERT_TRUE(outcome.link.closeError.has_value());
        EXPECT_TRUE(*outcome.link.closeError);
        EXPECT_TRUE(outcome.link.frames.empty());
        EXPECT_EQ(outcome.server.upgrades, 0);
        EXPECT_TRUE(outcome.server.received.empty());
    }
}

} // namespace
} // namespace lw
