// Start-up: the listener falls back to any free port, or is missing altogether with the reason in
// the host state, and the rest of the host (agent hub, ticker, links handed over by the relay)
// runs either way.

#include "host/server/host_server.h"
#include "host/server/host_store.h"
#include "tests/support/host_fixture.h"
#include "tests/support/host_phone.h"
#include "tests/support/memory_link.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>
#include <system_error>

namespace lw {
namespace {

using namespace std::chrono_literals;
using test::HostFixture;

TEST(HostServerStart, APortInUseFallsBackToAnyFreePort)
{
    // Another program holds the port the host wants.
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor holder(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    const std::uint16_t taken = holder.local_endpoint().port();

    HostFixture::Config config;
    config.port = taken;
    HostFixture host(config);
    const std::uint16_t port = host.port();
    EXPECT_NE(port, 0);
    EXPECT_NE(port, taken);
    EXPECT_FALSE(host.lastError());

    // And phones reach it there.
    test::HostPhone phone;
    EXPECT_TRUE(phone.connect(port, {host.hostKey(), host.startPairing()})) << phone.error.message();
}

TEST(HostServerStart, WithoutAnyListenerTheReasonIsShownAndTheRestRuns)
{
    HostFixture::Config config;
    int attempts = 0;
    config.makeListener = [&attempts](std::uint16_t, std::optional<std::string>, std::string,
                                      std::vector<std::uint8_t>) -> std::shared_ptr<Listener> {
        ++attempts;
        throw std::system_error(std::make_error_code(std::errc::address_in_use));
    };
    HostFixture host(config);
    EXPECT_EQ(attempts, 2);
    EXPECT_EQ(host.lastError(),
              "Can't accept connections: " + std::make_error_code(std::errc::address_in_use).message());
    EXPECT_EQ(HostFixture::onMain([&] { return host.context().store->port(); }), std::nullopt);
    EXPECT_TRUE(host.agents->started());

    // A relay link is still admitted, and the ticker still sends machine snapshots.
    auto links = test::makeMemoryLinkPair(ioContext().get_executor());
    host.server().accept(links.b, false);
    test::HostPhone phone;
    auto result = phone.start(links.a, {host.hostKey(), host.startPairing()}).get();
    ASSERT_TRUE(result) << result.errorText;
    test::PhoneConnection connection(result.peer);
    connection.subscribe({Topic::machine});
    EXPECT_TRUE(connection.waitEvents(3));
}

} // namespace
} // namespace lw
