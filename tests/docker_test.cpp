// The Docker engine client against fake engines on real unix sockets: the exact request texts,
// the reply reader (status word, chunked bodies, the 20 MiB cap, silent and missing engines, the
// address size), the log stream, the engine list over a fixture home, the container rows and
// their order, and the container calls' answers.

#include "host/machine/docker.h"
#include "tests/support/fake_docker_engine.h"
#include "tests/support/hex.h"
#include "tests/support/scoped_variable.h"
#include "tests/support/temp_folder.h"

#include <cstring>
#include <filesystem>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace lw {
namespace {

using test::FakeDockerEngine;

using test::bytesOf;

std::string text(const Data& data)
{
    return std::string(data.begin(), data.end());
}

// A socket file nobody listens on: bound, then closed.
void deadSocket(const std::filesystem::path& path)
{
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ::close(fd);
}

// A path of exactly `length` bytes for a socket file under `base` (short folders, then the name).
std::filesystem::path pathOfLength(const std::filesystem::path& base, std::size_t length)
{
    std::filesystem::path folder = base;
    while (folder.string().size() + 1 + 40 < length) {
        folder /= std::string(30, 'd');
    }
    std::filesystem::create_directories(folder);
    const std::size_t rest = length - folder.string().size() - 1;
    return folder / std::string(rest, 's');
}

TEST(DockerRequest, SendsTheExactRequestText)
{
    test::TempFolder temp;
    FakeDockerEngine engine(temp / "e.sock", FakeDockerEngine::reply(200, "{}"));
    const std::string socket = engine.socket().string();
    ASSERT_TRUE(docker::request(socket, "GET", "/containers/json?all=1", std::nullopt, 10));
    ASSERT_TRUE(docker::request(socket, "POST", "/containers/x/start", std::nullopt, 10));
    ASSERT_TRUE(docker::request(socket, "POST", "/containers/create", bytesOf(R"({"a":1})"), 10));
    const std::vector<std::string> expected = {
        "GET /v1.41/containers/json?all=1 HTTP/1.1\r\nHost: docker\r\nConnection: close\r\n\r\n",
        "POST /v1.41/containers/x/start HTTP/1.1\r\nHost: docker\r\nConnection: close\r\nContent-Length: 0\r\n\r\n",
        "POST /v1.41/containers/create HTTP/1.1\r\nHost: docker\r\nConnection: close\r\n"
        "Content-Type: application/json\r\nContent-Length: 7\r\n\r\n{\"a\":1}",
    };
    EXPECT_EQ(engine.requests(), expected);
}

TEST(DockerRequest, ReadsRepliesByTheirRules)
{
    struct Case
    {
        const char* name;
        std::string reply;
        std::optional<docker::Answer> expected;
    };
    const Case cases[] = {
        {"not modified", "HTTP/1.1 304 Not Modified\r\n\r\n", docker::Answer{304, {}}},
        {"an error message", FakeDockerEngine::reply(404, R"({"message":"No such container: x"})", "Not Found"),
         docker::Answer{404, bytesOf(R"({"message":"No such container: x"})")}},
        // Content-Length is not used: the body is what came before the close.
        {"length ignored", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nabcdef", docker::Answer{200, bytesOf("abcdef")}},
        {"chunked with an extension",
         "HTTP/1.1 200 OK\r\ntransfer-encoding: Chunked\r\n\r\n5;name=x\r\nhello\r\n6\r\n world\r\n0\r\nTrailer: t\r\n\r\n",
         docker::Answer{200, bytesOf("hello world")}},
        {"last chunk cut off", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n10\r\nabc",
         docker::Answer{200, bytesOf("helloabc")}},
        {"one-word header", "HTTP/1.1\r\n\r\nbody", docker::Answer{0, bytesOf("body")}},
        // Line ends do not separate words: the status runs into the next header line.
        {"no reason phrase", "HTTP/1.1 200\r\nServer: x\r\n\r\nbody", docker::Answer{0, bytesOf("body")}},
        {"a status that is no number", "HTTP/1.1 2x0 OK\r\n\r\n", docker::Answer{0, {}}},
        {"no header end", "HTTP/1.1 200 OK\r\nServer: x\r\n", std::nullopt},
        {"nothing at all", "", std::nullopt},
    };
    test::TempFolder temp;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeDockerEngine engine(temp / "e.sock", c.reply);
        EXPECT_EQ(docker::request(engine.socket().string(), "GET", "/x", std::nullopt, 10), c.expected);
    }
}

TEST(DockerRequest, CutsAHugeReplyJustPastTheLimit)
{
    test::TempFolder temp;
    const std::string header = "HTTP/1.1 200 OK\r\n\r\n";
    FakeDockerEngine engine(temp / "e.sock", header + std::string(30'000'000, 'x'));
    const auto answer = docker::request(engine.socket().string(), "GET", "/x", std::nullopt, 10);
    ASSERT_TRUE(answer);
    const std::size_t held = answer->body.size() + header.size();
    EXPECT_GT(held, docker::replyLimit);
    EXPECT_LE(held, docker::replyLimit + docker::receiveSize);
}

TEST(DockerRequest, NoAnswerFromSilentMissingOrUnreachableEngines)
{
    test::TempFolder temp;
    {
        SCOPED_TRACE("silent: each receive ends at the time-out");
        FakeDockerEngine engine(temp / "silent.sock", [](const std::string&) { return std::nullopt; });
        EXPECT_EQ(docker::request(engine.socket().string(), "GET", "/x", std::nullopt, 1), std::nullopt);
        EXPECT_EQ(engine.requests().size(), 1u);
    }
    deadSocket(temp / "dead.sock");
    EXPECT_EQ(docker::request((temp / "dead.sock").string(), "GET", "/x", std::nullopt, 10), std::nullopt);
    EXPECT_EQ(docker::request((temp / "missing.sock").string(), "GET", "/x", std::nullopt, 10), std::nullopt);
}

TEST(DockerRequest, APathMustFitTheAddressWithItsZero)
{
    test::TempFolder temp;
    {
        FakeDockerEngine fits(pathOfLength(temp.path(), 107), FakeDockerEngine::reply(200, "ok"));
        ASSERT_EQ(fits.socket().string().size(), 107u);
        EXPECT_TRUE(docker::request(fits.socket().string(), "GET", "/x", std::nullopt, 10));
    }
    // Linux would take a 108-byte path without its zero; the client never tries.
    FakeDockerEngine tooLong(pathOfLength(temp.path(), 108), FakeDockerEngine::reply(200, "ok"));
    ASSERT_EQ(tooLong.socket().string().size(), 108u);
    EXPECT_EQ(docker::request(tooLong.socket().string(), "GET", "/x", std::nullopt, 10), std::nullopt);
    EXPECT_TRUE(tooLong.requests().empty());
}

TEST(DockerLogs, SplitsFramesAndKeepsOtherBodies)
{
    const auto frame = [](std::uint8_t stream, std::string_view payload) {
        std::string out{static_cast<char>(stream), 0, 0, 0};
        const auto n = static_cast<std::uint32_t>(payload.size());
        out += {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                static_cast<char>(n)};
        return out + std::string(payload);
    };
    struct Case
    {
        const char* name;
        std::string body;
        std::string expected;
    };
    const Case cases[] = {
        {"streams alternating, a character split between frames",
         frame(1, "out 1\ncaf\xC3") + frame(2, "\xA9 err\n") + frame(1, "out 2\n"), "out 1\ncaf\u00e9 err\nout 2\n"},
        {"a payload running past the end", frame(1, "ab") + std::string("\x01\0\0\0\0\0\0\x09xyz", 11), "abxyz"},
        {"a trailing piece shorter than a header", frame(2, "ab") + std::string("\x01\0\0", 3), "ab"},
        {"unframed: a terminal's log", "line one\nline two\n", "line one\nline two\n"},
        {"shorter than a header", std::string("\x01\0\0", 3), std::string("\x01\0\0", 3)},
        {"first byte above 2", std::string("\x03\0\0\0\0\0\0\x01z", 9), std::string("\x03\0\0\0\0\0\0\x01z", 9)},
        {"invalid bytes", "a\xFF" "b", "a\uFFFDb"},
        {"empty", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(docker::demuxLogs(bytesOf(c.body)), c.expected);
    }
}

TEST(DockerChunks, StopsAtBadSizeLines)
{
    const std::pair<std::string, std::string> cases[] = {
        {"3\r\nabc\r\n", "abc"},
        {";x\r\nabc\r\n", ""},               // no size
        {"-3\r\nabc\r\n", ""},                // not hexadecimal
        {" 3\r\nabc\r\n", ""},                // spaces are not allowed
        {"3\r\nabc\r\nzz\r\nmore\r\n", "abc"}, // a bad second size line ends it
        {"2\r\nab??1\r\nc\r\n", "abc"},       // the two bytes after a chunk are skipped, whatever they are
        {"3", ""},                            // no line end
        {"ffffffffffffffff\r\nab", "ab"},     // a size past the end takes what is there
        {"1ffffffffffffffffff\r\nab", ""},    // too big for a number
    };
    for (const auto& [body, expected] : cases) {
        SCOPED_TRACE(body);
        EXPECT_EQ(text(docker::dechunk(bytesOf(body))), expected);
    }
}

class DockerEnginesTest : public ::testing::Test
{
protected:
    void touch(const std::filesystem::path& relative) { m_home.write(relative, ""); }
    docker::EngineLocations where() const
    {
        return {m_home.path().string(), (m_system / "docker.sock").string(), m_runtime.path().string(),
                (m_system / "podman.sock").string()};
    }

    test::TempFolder m_home;
    test::TempFolder m_system;
    test::TempFolder m_runtime;
};

TEST_F(DockerEnginesTest, ListsProfilesThenTheFixedEngines)
{
    EXPECT_TRUE(docker::findEngines(where()).empty());

    touch(".colima/dev/docker.sock");
    touch(".colima/default/docker.sock");
    touch(".colima/Zed/docker.sock");     // upper case sorts first in byte order
    touch(".colima/stopped/colima.yaml"); // a stopped profile has no socket
    touch(".colima/plain");               // a plain file in the folder
    touch(".docker/run/docker.sock");
    // A dangling link counts as missing.
    std::filesystem::create_directories(m_home / ".orbstack/run");
    std::filesystem::create_symlink(m_home / "nowhere", m_home / ".orbstack/run/docker.sock");
    // A system socket that links to the desktop one is listed too: paths compare as text.
    std::filesystem::create_symlink(m_home / ".docker/run/docker.sock", m_system / "docker.sock");

    const std::string home = m_home.path().string();
    const std::vector<DockerEngine> expected = {
        {"colima-Zed", home + "/.colima/Zed/docker.sock"},
        {"colima", home + "/.colima/default/docker.sock"},
        {"colima-dev", home + "/.colima/dev/docker.sock"},
        {"desktop", home + "/.docker/run/docker.sock"},
        {"docker", (m_system / "docker.sock").string()},
    };
    EXPECT_EQ(docker::findEngines(where()), expected);
}

TEST_F(DockerEnginesTest, AFixedPathAlreadyListedIsNotRepeated)
{
    touch(".docker/run/docker.sock");
    auto locations = where();
    locations.systemSocket = m_home.path().string() + "/.docker/run/docker.sock";
    const auto engines = docker::findEngines(locations);
    ASSERT_EQ(engines.size(), 1u);
    EXPECT_EQ(engines[0].name, "desktop");
}

TEST_F(DockerEnginesTest, TheLinuxEnginesFollowInTheirOrder)
{
    touch(".docker/desktop/docker.sock");
    m_runtime.write("docker.sock", "");
    m_runtime.write("podman/podman.sock", "");
    m_system.write("podman.sock", "");
    touch(".docker/run/docker.sock");
    const std::string home = m_home.path().string();
    const std::vector<DockerEngine> expected = {
        {"desktop", home + "/.docker/run/docker.sock"},
        {"desktop-linux", home + "/.docker/desktop/docker.sock"},
        {"rootless", (m_runtime / "docker.sock").string()},
        {"podman", (m_runtime / "podman/podman.sock").string()},
        {"podman-root", (m_system / "podman.sock").string()},
    };
    EXPECT_EQ(docker::findEngines(where()), expected);

    // Without a runtime folder the user's engines are not looked for ("/docker.sock" is no
    // socket of theirs), and a path already listed is not listed again.
    auto locations = where();
    locations.runtimeDir.clear();
    locations.podmanRootSocket = home + "/.docker/desktop/docker.sock";
    EXPECT_EQ(docker::findEngines(locations), (std::vector<DockerEngine>{expected[0], expected[1]}));
}

TEST(DockerEngineLocations, TheRuntimeFolderComesFromTheSession)
{
    {
        test::ScopedVariable runtime("XDG_RUNTIME_DIR", "/run/user/1000");
        EXPECT_EQ(docker::defaultLocations().runtimeDir, "/run/user/1000");
        EXPECT_EQ(docker::defaultLocations().podmanRootSocket, "/run/podman/podman.sock");
    }
    for (const std::optional<std::string>& value :
         {std::optional<std::string>(), std::optional<std::string>("run/user/1000")}) {
        test::ScopedVariable runtime("XDG_RUNTIME_DIR", value);
        EXPECT_EQ(docker::defaultLocations().runtimeDir, "");
    }
}

nlohmann::json element(std::string_view text)
{
    return nlohmann::json::parse(text);
}

TEST(DockerRows, FillsEachFieldFromTheListElement)
{
    const std::string longId(64, 'a');
    struct Case
    {
        const char* name;
        std::string json;
        std::optional<ContainerRow> expected;
    };
    const auto row = [](std::string id, std::string name, std::vector<std::string> ports = {},
                        std::optional<std::string> project = std::nullopt) {
        ContainerRow r;
        r.id = std::move(id);
        r.name = std::move(name);
        r.ports = std::move(ports);
        r.project = std::move(project);
        r.context = "colima";
        return r;
    };
    ContainerRow full = row("0123456789ab", "web-1", {"10080\u219280", "443\u2192443", "8080\u219280"}, "shop");
    full.image = "nginx";
    full.state = "running";
    full.status = "Up 2 hours";
    const Case cases[] = {
        {"every field",
         R"({"Id":"0123456789abcdef","Names":["/web-1"],"Image":"nginx","State":"running","Status":"Up 2 hours",
             "Ports":[{"IP":"0.0.0.0","PrivatePort":80,"PublicPort":8080},{"IP":"::","PrivatePort":80,"PublicPort":8080},
                      {"PrivatePort":443,"PublicPort":443},{"PrivatePort":80,"PublicPort":10080},{"PrivatePort":9000}],
             "Labels":{"com.docker.compose.project":"shop","other":"x"}})",
         full},
        {"no names: the whole id", R"({"Id":")" + longId + R"(","Names":[]})", row(longId.substr(0, 12), longId)},
        {"names not strings", R"({"Id":"abc","Names":[7]})", row("abc", "abc")},
        {"slashes at both ends", R"({"Id":"abc","Names":["//a/b//"]})", row("abc", "a/b")},
        {"no Id", R"({"Names":["/x"]})", std::nullopt},
        {"Id not a string", R"({"Id":5})", std::nullopt},
        {"a label that is no string drops the project",
         R"({"Id":"abc","Labels":{"com.docker.compose.project":"p","n":1}})", row("abc", "abc")},
        {"Ports holding a non-object", R"({"Id":"abc","Ports":[{"PrivatePort":1,"PublicPort":2},3]})",
         row("abc", "abc")},
        {"fractional ports", R"({"Id":"abc","Ports":[{"PrivatePort":1.5,"PublicPort":2}]})", row("abc", "abc")},
        {"wrong types count as missing", R"({"Id":"abc","Image":1,"State":null,"Status":[]})", row("abc", "abc")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto got = docker::containerRow(element(c.json), "colima");
        ASSERT_EQ(got.has_value(), c.expected.has_value());
        if (got) {
            EXPECT_EQ(*got, *c.expected);
        }
    }
}

TEST(DockerRows, OrdersRunningThenProjectThenName)
{
    const auto row = [](std::string name, std::string state, std::optional<std::string> project) {
        ContainerRow r;
        r.name = std::move(name);
        r.state = std::move(state);
        r.project = std::move(project);
        return r;
    };
    std::vector<ContainerRow> rows = {row("x", "running", "b"), row("y", "exited", "a"), row("z", "running", {}),
                                      row("w", "Running", {}), row("\u00e9", "running", {})};
    std::stable_sort(rows.begin(), rows.end(), docker::containerOrder);
    std::vector<std::string> names;
    for (const auto& r : rows) {
        names.push_back(r.name);
    }
    // "running" exactly; code-point order puts "é" after "z".
    EXPECT_EQ(names, (std::vector<std::string>{"z", "\u00e9", "x", "w", "y"}));
}

TEST(DockerRows, OnlyA200ArrayOfObjectsGivesRows)
{
    const auto rows = [](std::int64_t status, std::string_view body) {
        return docker::containerRows(docker::Answer{status, bytesOf(body)}, "docker").size();
    };
    EXPECT_EQ(rows(200, R"([{"Id":"a"},{"Names":["/no-id"]},{"Id":"b"}])"), 2u);
    EXPECT_EQ(rows(201, R"([{"Id":"a"}])"), 0u);
    EXPECT_EQ(rows(200, R"({"Id":"a"})"), 0u);
    EXPECT_EQ(rows(200, R"([{"Id":"a"},1])"), 0u);
    EXPECT_EQ(rows(200, R"([{"Id":"a"})"), 0u);
    EXPECT_EQ(docker::containerRows(std::nullopt, "docker").size(), 0u);
}

class DockerClientTest : public ::testing::Test
{
protected:
    DockerClientTest()
    {
        std::filesystem::create_directories(m_home / ".colima/default");
        std::filesystem::create_directories(m_home / ".docker/run");
    }

    std::filesystem::path colimaSocket() const { return m_home / ".colima/default/docker.sock"; }
    std::filesystem::path desktopSocket() const { return m_home / ".docker/run/docker.sock"; }

    test::TempFolder m_home;
    DockerClient m_client{[this] {
        return docker::EngineLocations{m_home.path().string(), "/nonexistent.sock", "", "/nonexistent-podman.sock"};
    }};
};

TEST_F(DockerClientTest, ListsEveryAnsweringEngine)
{
    EXPECT_TRUE(m_client.containers().empty());
    FakeDockerEngine colima(colimaSocket(),
                            FakeDockerEngine::reply(200, R"([{"Id":"c1","Names":["/zeta"],"State":"exited"},
                                                             {"Id":"c2","Names":["/alpha"],"State":"running"}])"));
    deadSocket(desktopSocket()); // listed, but refuses the connection
    ASSERT_EQ(m_client.engines().size(), 2u);
    const auto rows = m_client.containers();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].name, "alpha");
    EXPECT_EQ(rows[1].name, "zeta");
    EXPECT_EQ(rows[0].context, "colima");
    EXPECT_TRUE(colima.requests().at(0).starts_with("GET /v1.41/containers/json?all=1 HTTP/1.1\r\n"));
}

TEST_F(DockerClientTest, RowsOfSeveralEnginesAreSortedTogether)
{
    FakeDockerEngine colima(colimaSocket(), FakeDockerEngine::reply(200, R"([{"Id":"1","Names":["/b"]}])"));
    FakeDockerEngine desktop(desktopSocket(),
                             FakeDockerEngine::reply(200, R"([{"Id":"2","Names":["/a"]},{"Id":"3","Names":["/c"],
                                                              "State":"running"}])"));
    std::vector<std::string> seen;
    for (const auto& row : m_client.containers()) {
        seen.push_back(row.name + "@" + row.context);
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"c@desktop", "a@desktop", "b@colima"}));
}

TEST_F(DockerClientTest, ActionsSendTheirRequestAndReadTheStatus)
{
    struct Case
    {
        ContainerAction action;
        std::string reply;
        std::string requestLine;
        std::string answer;
    };
    const Case cases[] = {
        {ContainerAction::start, FakeDockerEngine::reply(204, ""), "POST /v1.41/containers/web/start HTTP/1.1", "ok"},
        {ContainerAction::start, "HTTP/1.1 304 Not Modified\r\n\r\n", "POST /v1.41/containers/web/start HTTP/1.1",
         "ok"},
        {ContainerAction::stop, FakeDockerEngine::reply(204, ""), "POST /v1.41/containers/web/stop?t=10 HTTP/1.1",
         "ok"},
        {ContainerAction::restart, FakeDockerEngine::reply(204, ""),
         "POST /v1.41/containers/web/restart?t=10 HTTP/1.1", "ok"},
        {ContainerAction::remove, FakeDockerEngine::reply(404, R"({"message":"No such container: web"})"),
         "DELETE /v1.41/containers/web?force=1 HTTP/1.1", "No such container: web"},
        {ContainerAction::stop, FakeDockerEngine::reply(500, "<html>oops</html>"),
         "POST /v1.41/containers/web/stop?t=10 HTTP/1.1", "Docker said 500"},
        {ContainerAction::stop, FakeDockerEngine::reply(409, R"({"message":7})"),
         "POST /v1.41/containers/web/stop?t=10 HTTP/1.1", "Docker said 409"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.requestLine + " " + c.answer);
        FakeDockerEngine engine(colimaSocket(), c.reply);
        const Reply reply = m_client.perform("web", "colima", c.action);
        EXPECT_EQ(errorText(reply).value_or("ok"), c.answer);
        const auto requests = engine.requests();
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].substr(0, requests[0].find("\r\n")), c.requestLine);
        EXPECT_NE(requests[0].find("\r\nContent-Length: 0\r\n\r\n"), std::string::npos);
    }
}

TEST_F(DockerClientTest, AnIdStaysOneSegment)
{
    FakeDockerEngine engine(colimaSocket(), FakeDockerEngine::reply(200, ""));
    EXPECT_EQ(m_client.perform("a/b?c", "colima", ContainerAction::remove), Reply(ReplyCase::Ok{}));
    EXPECT_EQ(m_client.logs("../x y\u00e9", "colima", 5), Reply(ReplyCase::Text{""}));
    const auto requests = engine.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_TRUE(requests[0].starts_with("DELETE /v1.41/containers/a%2Fb%3Fc?force=1 HTTP/1.1\r\n"));
    EXPECT_TRUE(requests[1].starts_with(
        "GET /v1.41/containers/..%2Fx%20y%C3%A9/logs?stdout=1&stderr=1&timestamps=0&tail=5 HTTP/1.1\r\n"));
    EXPECT_EQ(docker::pathSegment("Az09-._~"), "Az09-._~");
}

TEST_F(DockerClientTest, DotIdsAreRefusedAndNothingIsSent)
{
    // Unencoded, "." and ".." would make "/containers/..?force=1" and the like.
    FakeDockerEngine engine(colimaSocket(), FakeDockerEngine::reply(200, ""));
    const Reply refused = ReplyCase::Error{std::string(docker::notAContainerSentence)};
    for (const std::string id : {".", ".."}) {
        SCOPED_TRACE(id);
        for (const auto action : {ContainerAction::start, ContainerAction::stop, ContainerAction::restart,
                                  ContainerAction::remove}) {
            EXPECT_EQ(m_client.perform(id, "colima", action), refused);
        }
        EXPECT_EQ(m_client.logs(id, "colima", 5), refused);
    }
    EXPECT_TRUE(engine.requests().empty());
    // Dots inside a longer id still name a container.
    EXPECT_EQ(m_client.perform("...", "colima", ContainerAction::start), Reply(ReplyCase::Ok{}));
    EXPECT_EQ(engine.requests().size(), 1u);
}

TEST_F(DockerClientTest, UnknownAndSilentEngines)
{
    const Reply notRunning = ReplyCase::Error{"Docker engine docker isn't running"};
    EXPECT_EQ(m_client.perform("web", "docker", ContainerAction::start), notRunning);
    EXPECT_EQ(m_client.logs("web", "docker", 10), notRunning);
    deadSocket(colimaSocket());
    EXPECT_EQ(m_client.perform("web", "colima", ContainerAction::start), Reply(ReplyCase::Error{"Docker didn't answer"}));
    EXPECT_EQ(m_client.logs("web", "colima", 10), Reply(ReplyCase::Error{"No logs"}));
}

TEST_F(DockerClientTest, LogsAreSplitOnlyFromA200)
{
    {
        const std::string framed = std::string("\x01\0\0\0\0\0\0\x03one", 11) + std::string("\x02\0\0\0\0\0\0\x04two\n", 12);
        FakeDockerEngine engine(colimaSocket(), FakeDockerEngine::reply(200, framed));
        EXPECT_EQ(m_client.logs("web", "colima", 100), Reply(ReplyCase::Text{"onetwo\n"}));
        EXPECT_TRUE(engine.requests().at(0).starts_with(
            "GET /v1.41/containers/web/logs?stdout=1&stderr=1&timestamps=0&tail=100 HTTP/1.1\r\n"));
    }
    {
        FakeDockerEngine engine(colimaSocket(), FakeDockerEngine::reply(200, "$ prompt\r\n"));
        EXPECT_EQ(m_client.logs("web", "colima", -1), Reply(ReplyCase::Text{"$ prompt\r\n"}));
    }
    {
        FakeDockerEngine engine(colimaSocket(), FakeDockerEngine::reply(404, R"({"message":"No such container"})"));
        EXPECT_EQ(m_client.logs("web", "colima", 100), Reply(ReplyCase::Error{"No logs"}));
    }
}

} // namespace
} // namespace lw
