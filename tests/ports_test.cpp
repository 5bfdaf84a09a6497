#include "host/machine/ports.h"
#include "tests/support/fake_programs.h"
#include "tests/support/temp_folder.h"

#include <arpa/inet.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace lw {
namespace {

TEST(ListeningPorts, ReadsLsofFields)
{
    struct Case
    {
        const char* what;
        std::string output;
        std::vector<PortRow> rows;
    };
    const Case cases[] = {
        {"IPv4 and IPv6 any address of one process: one row", "p123\ncnginx\nf6\nn*:80\nf7\nn[::]:80\n",
         {{80, 123, "nginx", "*"}}},
        {"0.0.0.0 reads as any address", "p5\ncpython3\nn0.0.0.0:8000\n", {{8000, 5, "python3", "*"}}},
        {"the first address of a port and process wins",
         "p1\nccupsd\nn127.0.0.1:631\nn[::1]:631\n", {{631, 1, "cupsd", "127.0.0.1"}}},
        {"two processes on one port: two rows, in lsof's order",
         "p9\ncb\nn127.0.0.1:631\np2\nca\nn[::1]:631\n", {{631, 9, "b", "127.0.0.1"}, {631, 2, "a", "::1"}}},
        {"a scoped IPv6 address loses only its brackets", "p4\ncd\nn[fe80::1%lo0]:5000\n",
         {{5000, 4, "d", "fe80::1%lo0"}}},
        {"rows ordered by port", "p1\ncx\nn*:8080\nn*:22\nn*:5000\n",
         {{22, 1, "x", "*"}, {5000, 1, "x", "*"}, {8080, 1, "x", "*"}}},
        {"a socket before any process line: pid 0, no name", "n127.0.0.1:9000\n", {{9000, 0, "", "127.0.0.1"}}},
        {"a process line that is not a number counts as pid 0", "pabc\ncweird\nn*:7\np 12\nn*:8\n",
         {{7, 0, "weird", "*"}, {8, 0, "weird", "*"}}},
        {"bad ports add nothing", "p1\ncx\nn*:\nn*:65536\nn*:-1\nn*:8o\nnnoport\nn*: 80\nn*:443\n",
         {{443, 1, "x", "*"}}},
        {"blank lines and other tags are ignored", "\np3\n\nf12\ntIPv4\ncs\nn*:1\n\n", {{1, 3, "s", "*"}}},
        {"no output", "", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(readListeningPorts(c.output), c.rows);
    }
}

TEST(ListeningPorts, LsofIsAskedForListeningTcpFields)
{
    test::FakePrograms fakes;
    fakes.add("lsof", {.out = "p7\ncsshd\nn*:22\n", .err = "", .exitCode = 1, .sleep = {}});
    EXPECT_EQ(LsofPorts{}.listPorts(), (std::vector<PortRow>{{22, 7, "sshd", "*"}}));
    EXPECT_EQ(fakes.calls(), (std::vector<test::FakePrograms::Call>{
                                 {"lsof", {"-nP", "-iTCP", "-sTCP:LISTEN", "-F", "pcn"}}}));
}

TEST(ListeningPorts, AnLsofThatCantStartIsAnErrorNotAnEmptyList)
{
    struct Case
    {
        const char* name;
        bool installed;
        std::string sentence;
    } const cases[] = {
        {"not installed", false, "Couldn't list the listening ports: lsof is not installed"},
        {"can't be started", true, "Couldn't list the listening ports: No such file or directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::FakePrograms fakes;
        if (c.installed) {
            // Its interpreter is missing: found, but never started.
            const auto path = std::filesystem::path(fakes.folder()) / "lsof";
            test::writeFile(path, "#!/nonexistent/interpreter\n");
            std::filesystem::permissions(path, std::filesystem::perms::owner_all);
        }
        try {
            const auto rows = LsofPorts{}.listPorts();
            ADD_FAILURE() << "listed " << rows.size() << " ports";
        } catch (const ListingUnavailable& failure) {
            EXPECT_EQ(failure.what(), c.sentence);
        }
    }
}

TEST(ListeningPorts, FindsASocketThisProcessListensOn)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(fd, 1), 0);
    socklen_t length = sizeof address;
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length), 0);
    const std::uint16_t port = ntohs(address.sin_port);

    const auto rows = LsofPorts{}.listPorts();
    ::close(fd);
    const auto found = std::find_if(rows.begin(), rows.end(), [&](const PortRow& row) {
        return row.port == port && row.pid == ::getpid();
    });
    ASSERT_NE(found, rows.end()) << "port " << port << " among " << rows.size() << " rows";
    EXPECT_EQ(found->address, "127.0.0.1");
    EXPECT_FALSE(found->process.empty());
    EXPECT_TRUE(std::is_sorted(rows.begin(), rows.end(),
                               [](const PortRow& a, const PortRow& b) { return a.port < b.port; }));
}

} // namespace
} // namespace lw
