// The engine client against a real engine: Podman's Docker-compatible service, as root, with its
// storage in the test's own folder and an image made from busybox-static, serving on the socket
// path rootless Podman uses in a runtime folder. A container is created with the podman command
// (starting one needs rights CI containers do not give), then listed, its log read and removed
// through our client. Skipped, saying why, where the service cannot run.

#include "host/machine/docker.h"
#include "tests/support/process.h"

#include <algorithm>
#include <filesystem>
#include <gtest/gtest.h>
#include <unistd.h>

namespace lw {
namespace {

using namespace std::chrono_literals;

class PodmanEngine
{
public:
    PodmanEngine() : m_folder(std::string("lwp"))
    {
        if (::geteuid() != 0) {
            m_skip = "the Podman service needs root here";
            return;
        }
        if (!nettest::haveProgram("podman") || !std::filesystem::exists("/bin/busybox")) {
            m_skip = "podman or busybox-static is not installed";
            return;
        }
        std::filesystem::create_directories(m_folder / "rootfs/bin");
        std::filesystem::copy_file("/bin/busybox", m_folder / "rootfs/bin/busybox");
        if (!run({"tar", "-C", (m_folder / "rootfs").string(), "-cf", (m_folder / "image.tar").string(), "."}) ||
            !podman({"import", (m_folder / "image.tar").string(), "localhost/lw-busybox:1"})) {
            return;
        }
        std::filesystem::create_directories(m_folder / "runtime/podman");
        m_service = nettest::startProgram(
            command({"system", "service", "--time=0", "unix://" + socket()}), {}, m_folder / "service.log");
        const bool up = nettest::waitUntil(
            [&] { return docker::request(socket(), "GET", "/_ping", std::nullopt, 10).has_value(); }, 30s);
        if (!up) {
            m_skip = "the Podman service did not come up: " + nettest::readText(m_folder / "service.log");
        }
    }

    ~PodmanEngine()
    {
        if (m_service > 0) {
            nettest::stopProgram(m_service);
        }
        if (m_skip.empty()) {
            nettest::runProgram(command({"rm", "--all", "--force"}), {}, 60s);
        }
    }

    const std::string& skipReason() const { return m_skip; }
    // The service listens where rootless Podman puts its socket in a session's runtime folder.
    std::string runtimeDir() const { return (m_folder / "runtime").string(); }
    std::string socket() const { return runtimeDir() + "/podman/podman.sock"; }

    bool podman(const std::vector<std::string>& arguments) { return run(command(arguments)); }

private:
    // Storage, run state and events in the test's folder; no systemd, cgroupfs, plain copies.
    std::vector<std::string> command(const std::vector<std::string>& arguments) const
    {
        std::vector<std::string> argv = {"podman",
                                         "--root",
                                         (m_folder / "storage").string(),
                                         "--runroot",
                                         (m_folder / "run").string(),
                                         "--storage-driver",
                                         "vfs",
                                         "--cgroup-manager",
                                         "cgroupfs",
                                         "--events-backend",
                                         "file"};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        return argv;
    }

    bool run(const std::vector<std::string>& argv)
    {
        const auto result = nettest::runProgram(argv, {}, 90s);
        if (result.exitCode != 0) {
            m_skip = argv[0] + " failed: " + result.output;
            return false;
        }
        return true;
    }

    nettest::ScratchDir m_folder;
    std::string m_skip;
    pid_t m_service = -1;
};

TEST(DockerPodman, ListsReadsLogsAndRemovesARealContainer)
{
    PodmanEngine engine;
    if (!engine.skipReason().empty()) {
        GTEST_SKIP() << engine.skipReason();
    }
    ASSERT_TRUE(engine.podman({"create", "--network", "none", "--name", "lw-box", "--label",
                               "com.docker.compose.project=lwtest", "localhost/lw-busybox:1", "/bin/busybox", "echo",
                               "hello"}))
        << engine.skipReason();

    DockerClient client([&] {
        return docker::EngineLocations{"/nonexistent-home", engine.socket(), "", "/nonexistent-podman.sock"};
    });
    ASSERT_EQ(client.engines(), (std::vector<DockerEngine>{{"docker", engine.socket()}}));

    const auto rows = client.containers();
    const auto box = std::find_if(rows.begin(), rows.end(), [](const ContainerRow& r) { return r.name == "lw-box"; });
    ASSERT_NE(box, rows.end());
    EXPECT_EQ(box->id.size(), 12u);
    EXPECT_EQ(box->image, "localhost/lw-busybox:1");
    EXPECT_EQ(box->state, "created");
    EXPECT_EQ(box->project, "lwtest");
    EXPECT_EQ(box->context, "docker");

    // Never started, so its log is empty; it is read all the same.
    EXPECT_EQ(client.logs(box->id, "docker", 10), Reply(ReplyCase::Text{""}));

    EXPECT_EQ(client.perform("lw-box", "docker", ContainerAction::remove), Reply(ReplyCase::Ok{}));
    const auto after = client.containers();
    EXPECT_TRUE(std::none_of(after.begin(), after.end(), [](const ContainerRow& r) { return r.name == "lw-box"; }));
    // The engine's own sentence for a container it does not know.
    const auto again = errorText(client.perform("lw-box", "docker", ContainerAction::remove));
    ASSERT_TRUE(again);
    EXPECT_NE(again->find("lw-box"), std::string::npos) << *again;
    EXPECT_EQ(client.logs("lw-box", "docker", 10), Reply(ReplyCase::Error{"No logs"}));
}

TEST(DockerPodman, FoundOnItsSocketInTheRuntimeFolder)
{
    PodmanEngine engine;
    if (!engine.skipReason().empty()) {
        GTEST_SKIP() << engine.skipReason();
    }
    ASSERT_TRUE(engine.podman({"create", "--network", "none", "--name", "lw-found", "localhost/lw-busybox:1",
                               "/bin/busybox", "true"}))
        << engine.skipReason();

    DockerClient client([&] {
        return docker::EngineLocations{"/nonexistent-home", "/nonexistent.sock", engine.runtimeDir(),
                                       "/nonexistent-podman.sock"};
    });
    ASSERT_EQ(client.engines(), (std::vector<DockerEngine>{{"podman", engine.socket()}}));
    const auto rows = client.containers();
    const auto found =
        std::find_if(rows.begin(), rows.end(), [](const ContainerRow& r) { return r.name == "lw-found"; });
    ASSERT_NE(found, rows.end());
    EXPECT_EQ(found->context, "podman");
    EXPECT_EQ(found->state, "created");
    EXPECT_EQ(client.perform(found->id, "podman", ContainerAction::remove), Reply(ReplyCase::Ok{}));
}

} // namespace
} // namespace lw
