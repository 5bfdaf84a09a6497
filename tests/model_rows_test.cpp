// The machine rows: the phone's service and port flags, the identities derived
// from fields, the range of each integer, and optionals in JSON.

#include "tests/support/model_samples.h"

#include <gtest/gtest.h>
#include <string>

namespace lw {
namespace {

using test::decodeFailure;
using test::withMember;

TEST(ServiceRow, RunningAndFailedFlags)
{
    struct Case
    {
        const char* name;
        std::string text;
        bool running;
        bool failed;
    };
    const std::string base = R"({"label":"com.example.job","domain":"gui/501"})";
    const Case cases[] = {
        {"pid 0 counts as running", withMember(base, R"("pid":0)"), true, false},
        {"pid with a failed last exit is running", withMember(base, R"("pid":77,"lastExit":-9)"), true,
         false},
        {"no pid, last exit 0", withMember(base, R"("lastExit":0)"), false, false},
        {"no pid, last exit -9", withMember(base, R"("lastExit":-9)"), false, true},
        {"null pid reads as absent", withMember(base, R"("pid":null,"lastExit":1)"), false, true},
        {"neither", base, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto row = json::decode<ServiceRow>(c.text);
        EXPECT_EQ(row.isRunning(), c.running);
        EXPECT_EQ(row.isFailed(), c.failed);
        const std::string written = json::encode(row);
        EXPECT_EQ(written.find("isRunning"), std::string::npos) << written;
        EXPECT_EQ(written.find("isFailed"), std::string::npos) << written;
    }
}

TEST(ServiceRow, PlistKeyOnlyWhenPresent)
{
    ServiceRow row = test::sampleServiceRow();
    row.plist.reset();
    const std::string text = json::encode(row);
    EXPECT_EQ(text.find("plist"), std::string::npos) << text;
    EXPECT_TRUE(json::decode<ServiceRow>(withMember(text, R"("plist":null)")) == row);
    EXPECT_EQ(decodeFailure<ServiceRow>(withMember(text, R"("lastExit":2147483648)")),
              json::ErrorKind::dataCorrupted);
    EXPECT_EQ(decodeFailure<ServiceRow>(withMember(text, R"("plist":7)")), json::ErrorKind::typeMismatch);
}

TEST(PortRow, RangeIdentityAndDevServer)
{
    struct Case
    {
        const char* name;
        std::string member; // overrides the base row
        std::optional<json::ErrorKind> error;
        bool devServer = false;
        std::string id = {};
    };
    const std::string base = R"({"port":9000,"pid":4242,"process":"postgres","address":"*"})";
    const Case cases[] = {
        {"port 70000", R"("port":70000)", json::ErrorKind::dataCorrupted},
        {"port -1", R"("port":-1)", json::ErrorKind::dataCorrupted},
        {"port as text", R"("port":"80")", json::ErrorKind::typeMismatch},
        {"pid beyond Int32", R"("pid":2147483648)", json::ErrorKind::dataCorrupted},
        {"port 65535", R"("port":65535)", {}, false, "65535-4242"},
        {"dev port whatever the process", R"("port":8080)", {}, true, "8080-4242"},
        {"port 3000", R"("port":3000)", {}, true, "3000-4242"},
        {"port 8888", R"("port":8888)", {}, true, "8888-4242"},
        {"postgres on 9000", R"("address":"*")", {}, false, "9000-4242"},
        {"node on 9000", R"("process":"node")", {}, true, "9000-4242"},
        {"bunny on 9000 (substring)", R"("process":"bunny")", {}, true, "9000-4242"},
        {"vite in a longer name", R"("process":"npx-vite-dev")", {}, true, "9000-4242"},
        {"Node with a capital", R"("process":"Node")", {}, false, "9000-4242"},
        {"port 3002", R"("port":3002)", {}, false, "3002-4242"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string text = withMember(base, c.member);
        EXPECT_EQ(decodeFailure<PortRow>(text), c.error);
        if (c.error) {
            continue;
        }
        const auto row = json::decode<PortRow>(text);
        EXPECT_EQ(row.isDevServer(), c.devServer);
        EXPECT_EQ(row.id(), c.id);
        EXPECT_EQ(test::keysOf(json::encode(row)),
                  (std::set<std::string>{"port", "pid", "process", "address"}));
    }

    // One port held by two processes: two identities, two unequal rows.
    PortRow a = test::samplePortRow();
    PortRow b = a;
    b.pid = a.pid + 1;
    EXPECT_NE(a.id(), b.id());
    EXPECT_FALSE(a == b);
}

TEST(ContainerRow, PortTextAndRequiredPorts)
{
    EXPECT_EQ(containerPortText(8080, 80), "8080\xE2\x86\x92"
                                           "80");
    EXPECT_EQ(containerPortText(65535, 0), "65535\xE2\x86\x92"
                                           "0");

    const std::string text = json::encode(test::sampleContainerRow());
    EXPECT_EQ(decodeFailure<ContainerRow>(test::without(text, "ports")), json::ErrorKind::keyNotFound);
    EXPECT_EQ(decodeFailure<ContainerRow>(withMember(text, R"("ports":[])")), std::nullopt);
    EXPECT_EQ(json::decode<ContainerRow>(withMember(text, R"("project":null)")).project, std::nullopt);
}

TEST(TmuxSession, WindowsAreRequiredAndCompared)
{
    TmuxSession empty = test::sampleTmuxSession();
    empty.windows.clear();
    const std::string text = json::encode(empty);
    EXPECT_NE(text.find(R"("windows":[])"), std::string::npos) << text;
    EXPECT_TRUE(json::decode<TmuxSession>(text) == empty);
    EXPECT_EQ(decodeFailure<TmuxSession>(test::without(text, "windows")), json::ErrorKind::keyNotFound);

    const TmuxSession s = test::sampleTmuxSession();
    TmuxSession flipped = s;
    flipped.windows[1].active = !flipped.windows[1].active;
    EXPECT_FALSE(flipped == s);
    EXPECT_EQ(flipped.id(), s.id());
}

TEST(ProcessAndFileRows, SameIdentityStillUnequal)
{
    ProcessRow p = test::sampleProcessRow();
    p.started.reset();
    EXPECT_EQ(json::encode(p).find("started"), std::string::npos);
    ProcessRow busier = p;
    busier.cpu += 1;
    EXPECT_EQ(busier.id(), p.id());
    EXPECT_FALSE(busier == p);

    const FileEntry f = test::sampleFileEntry();
    FileEntry touched = f;
    touched.modified.seconds += 1;
    EXPECT_EQ(touched.id(), f.id());
    EXPECT_FALSE(touched == f);
    EXPECT_EQ(decodeFailure<FileEntry>(withMember(json::encode(f), R"("isDirectory":0)")),
              json::ErrorKind::typeMismatch);
}

} // namespace
} // namespace lw
