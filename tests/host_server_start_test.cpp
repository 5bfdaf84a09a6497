// Start-up: the listener falls back to any free port, or is missing altogether with the reason in
// the host state, and the rest of the host (agent hub, ticker, links handed over by the relay)
// runs either way.

#include "host/server/host_server.h"
#include "host/server/host_store.h"
#include "kit/link/keychain.h"
#include "platform/atomic_file.h"
#include "tests/support/host_fixture.h"
#include "tests/support/host_phone.h"
#include "tests/support/memory_link.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>
#include <filesystem>
#include <csignal>
#include <fcntl.h>
#include <netinet/in.h>
#include <set>
#include <string>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <system_error>
#include <unistd.h>
#include <vector>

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

// A host write killed at any step, in any of the host's own folders, leaves nothing behind once
// the host has started again; a hidden file a live write holds, and the user's own files, stay.
TEST(HostServerStart, WhatKilledWritesLeftIsGoneAfterTheNextStart)
{
    struct Row
    {
        const char* name;
        bool unnamed;
        bool atHiddenName; // killed once the content has its hidden name, else once it is whole
    };
    const Row rows[] = {
        {"unnamed, whole", true, false},
        {"unnamed, hidden name", true, true},
        {"named, whole", false, false},
        {"named, hidden name", false, true},
    };
    const std::vector<std::string> folders = {"data/Lanternwick", "data/Lanternwick/keychain",
                                              "data/Lanternwick/keychain/" + std::string(Keychain::hostService),
                                              "config/Lanternwick"};
    std::filesystem::path root;
    int held = -1;
    HostFixture::Config config;
    config.beforeStart = [&](const std::filesystem::path& dataHome, const std::filesystem::path&) {
        root = dataHome.parent_path();
        for (const auto& folder : folders) {
            std::filesystem::create_directories(root / folder);
            int number = 0;
            for (const Row& row : rows) {
                SCOPED_TRACE(folder + ": " + row.name);
                const std::string item = "item-" + std::to_string(++number);
                test::writeFile(root / folder / item, "old");
                const pid_t child = ::fork();
                ASSERT_GE(child, 0);
                if (child == 0) {
                    const int opened = ::open((root / folder).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
                    ReplaceOptions options;
                    options.mode = 0600;
                    options.unnamed = row.unnamed;
                    const auto die = [] { ::kill(::getpid(), SIGKILL); };
                    (row.atHiddenName ? options.hidden : options.whole) = die;
                    replaceInFolder(opened, item, "new", options);
                    ::_exit(0); // not reached
                }
                int status = 0;
                ASSERT_EQ(::waitpid(child, &status, 0), child);
                ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
                EXPECT_EQ(test::readFile(root / folder / item), "old");
                EXPECT_EQ(std::filesystem::exists(root / folder / ("." + item + ".tmp-1")),
                          !row.unnamed || row.atHiddenName);
            }
        }
        // What an earlier version left (six random letters and digits), a write still under way,
        // and names that are not the host's temporary files.
        test::writeFile(root / "data/Lanternwick/.push.json.tmp-a1B2c3", "{}");
        test::writeFile(root / "config/Lanternwick/.defaults.json.tmp-7", "{}");
        held = ::open((root / "config/Lanternwick/.defaults.json.tmp-7").c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_EQ(::flock(held, LOCK_EX), 0);
        test::writeFile(root / "data/Lanternwick/notes.tmp-1", "mine");
        test::writeFile(root / "data/Lanternwick/.notes.tmp-", "mine");
    };
    HostFixture host(config);
    ASSERT_NE(host.port(), 0);

    std::set<std::string> left;
    for (const auto& folder : folders) {
        for (const auto& entry : std::filesystem::directory_iterator(root / folder)) {
            if (entry.path().filename().string().find(".tmp-") != std::string::npos) {
                left.insert(folder + "/" + entry.path().filename().string());
            }
        }
    }
    EXPECT_EQ(left, (std::set<std::string>{"config/Lanternwick/.defaults.json.tmp-7",
                                           "data/Lanternwick/.notes.tmp-", "data/Lanternwick/notes.tmp-1"}));
    ::close(held);
}

// Audited calls go on when their lines can't be written; that lines are being lost is the host's
// last error (the menu's line, stderr), said once, and gone once a line is written again. Another
// problem shown meanwhile is not taken away.
TEST(HostServerStart, LostAuditLinesAreShownOnceUntilALineIsWrittenAgain)
{
    HostFixture host;
    const std::filesystem::path log = host.context().store->folder() / "audit.log";
    std::filesystem::remove(log);
    std::filesystem::create_directories(log / "in-the-way");
    int said = 0;
    HostFixture::onMain([&] {
        host.context().store->addObserver([&](HostStore::Field field) {
            said += field == HostStore::Field::lastError ? 1 : 0;
        });
    });
    const std::string lost = "Couldn't write the activity log: Is a directory.";
    for (int line = 0; line < 3; ++line) {
        EXPECT_EQ(host.context().audit->audit("power sleep", "Ann's iPhone"), std::errc::is_a_directory);
    }
    EXPECT_TRUE(host.waitForStore([&](HostStore& store) { return store.lastError() == lost; }));
    HostFixture::onMain([] {});
    EXPECT_EQ(HostFixture::onMain([&] { return said; }), 1);

    std::filesystem::remove_all(log);
    EXPECT_FALSE(host.context().audit->audit("power sleep", "Ann's iPhone"));
    EXPECT_TRUE(host.waitForStore([](HostStore& store) { return !store.lastError(); }));

    std::filesystem::remove(log); // the line just written made it a file again
    std::filesystem::create_directories(log / "in-the-way");
    EXPECT_TRUE(host.context().audit->audit("power sleep", "Ann's iPhone"));
    EXPECT_TRUE(host.waitForStore([&](HostStore& store) { return store.lastError() == lost; }));
    const std::string other = "Couldn't change Open at Login: Read-only file system";
    HostFixture::onMain([&] { host.context().store->setLastError(other); });
    std::filesystem::remove_all(log / "in-the-way");
    std::filesystem::remove(log);
    EXPECT_FALSE(host.context().audit->audit("power sleep", "Ann's iPhone"));
    HostFixture::onMain([] {});
    EXPECT_EQ(host.lastError(), other);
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

// The descriptor of this process's TCP socket listening on `port`, or -1.
int listeningSocket(std::uint16_t port)
{
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        int fd = -1;
        try {
            fd = std::stoi(entry.path().filename().string());
        } catch (const std::exception&) {
            continue;
        }
        int listening = 0;
        socklen_t size = sizeof listening;
        sockaddr_storage address = {};
        socklen_t addressSize = sizeof address;
        if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) != 0 || !listening ||
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &addressSize) != 0) {
            continue;
        }
        if (address.ss_family == AF_INET &&
            ntohs(reinterpret_cast<const sockaddr_in*>(&address)->sin_port) == port) {
            return fd;
        }
        if (address.ss_family == AF_INET6 &&
            ntohs(reinterpret_cast<const sockaddr_in6*>(&address)->sin6_port) == port) {
            return fd;
        }
    }
    return -1;
}

TEST(HostServerStart, AnAdvertisementWithoutItsDaemonIsSaidAndTheHostServesOn)
{
    HostFixture::Config config;
    config.advertise = true;
    HostFixture host(config);
    std::optional<std::string> error;
    ASSERT_TRUE(host.waitForStore([&](HostStore& store) {
        error = store.advertisementError();
        return error.has_value();
    }));
    // No system bus here, or one without the daemon: either way Avahi's reason in short.
    EXPECT_EQ(*error, "Phones on this network can't find this Mac: Avahi isn't running.");
    // The host's own error stays free, so the status line still says who is connected.
    EXPECT_FALSE(host.lastError());

    test::HostPhone phone;
    EXPECT_TRUE(phone.connect(host.port(), {host.hostKey(), host.startPairing()})) << phone.error.message();
}

TEST(HostServerStart, AListenerThatFailsLaterShowsWhyAndKeepsItsPort)
{
    HostFixture host;
    const std::uint16_t port = host.port();
    ASSERT_NE(port, 0);
    ASSERT_FALSE(host.lastError());

    // Shut down under the listener, its socket refuses every further accept for good.
    const int fd = listeningSocket(port);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::shutdown(fd, SHUT_RDWR), 0);

    ASSERT_TRUE(host.waitForStore([](HostStore& store) { return store.lastError().has_value(); }));
    const auto error = host.lastError();
    ASSERT_TRUE(error);
    EXPECT_TRUE(error->starts_with("Can't accept connections: ")) << *error;
    EXPECT_GT(error->size(), HostServer::listenFailed.size());
    EXPECT_EQ(HostFixture::onMain([&] { return host.context().store->port(); }), port);

    // The rest of the host goes on: a relay link is still admitted and answered.
    auto links = test::makeMemoryLinkPair(ioContext().get_executor());
    host.server().accept(links.b, false);
    test::HostPhone phone;
    auto result = phone.start(links.a, {host.hostKey(), host.startPairing()}).get();
    ASSERT_TRUE(result) << result.errorText;
    test::PhoneConnection connection(result.peer);
    EXPECT_TRUE(std::holds_alternative<ReplyCase::Devices>(connection.call(CallCase::Devices{})));
}

} // namespace
} // namespace lw
