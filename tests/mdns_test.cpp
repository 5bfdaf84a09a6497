// Bonjour through Avahi, for real: a host-side and a phone-side avahi-daemon in two private
// network namespaces joined by a veth pair (no packet reaches the machine's own interfaces).
// The listener's advertisement is read back from the phone side with avahi-browse; the host
// browser finds a host that avahi-publish announces on the phone side; a name already taken
// on the network is replaced; a daemon that starts late or restarts is picked up. Plus the
// TXT and machine-info readers as tables.

#include "kit/link/host_browser.h"
#include "kit/link/listener.h"
#include "platform/mdns.h"
#include "tests/support/avahi_sandbox.h"
#include "tests/support/io_threads.h"

#include <boost/asio/strand.hpp>
#include <condition_variable>
#include <future>
#include <gtest/gtest.h>
#include <mutex>
#include <sstream>

namespace lw {
namespace {

using namespace nettest;
using namespace std::chrono_literals;
using Side = AvahiSandbox::Side;

TEST(MdnsTxt, ValuesFollowTheServiceDiscoveryRules)
{
    struct Case
    {
        const char* name;
        mdns::TxtRecord record;
        const char* key;
        std::optional<std::string> value;
    };
    const Case cases[] = {
        {"plain value", {"id=abc", "v=1"}, "v", "1"},
        {"value holding '='", {"k=a=b"}, "k", "a=b"},
        {"key in another case", {"ID=abc"}, "id", "abc"},
        {"the first of two entries wins", {"id=first", "id=second"}, "id", "first"},
        {"empty value", {"id="}, "id", ""},
        {"key without a value", {"id"}, "id", std::nullopt},
        {"missing key", {"v=1"}, "id", std::nullopt},
        {"a longer key is another key", {"idx=1"}, "id", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(mdns::txtValue(c.record, c.key), c.value);
    }
}

TEST(MdnsComputerName, PrettyHostNameIsReadLikeAShellAssignment)
{
    struct Case
    {
        const char* name;
        const char* text;
        std::optional<std::string> pretty;
    };
    const Case cases[] = {
        {"double quotes", "PRETTY_HOSTNAME=\"Ann's laptop\"\n", "Ann's laptop"},
        {"single quotes", "CHASSIS=laptop\nPRETTY_HOSTNAME='Büro \"PC\"'\n", "Büro \"PC\""},
        {"bare with an escaped space", "PRETTY_HOSTNAME=Lab\\ box", "Lab box"},
        {"escaped quote inside double quotes", "PRETTY_HOSTNAME=\"a \\\"b\\\"\"", "a \"b\""},
        {"the last assignment wins", "PRETTY_HOSTNAME=one\nPRETTY_HOSTNAME=two\n", "two"},
        {"comment and other keys only", "# PRETTY_HOSTNAME=no\nICON_NAME=computer\n", std::nullopt},
        {"empty value", "PRETTY_HOSTNAME=\n", std::nullopt},
        {"carriage return line ends", "PRETTY_HOSTNAME=Mac\r\n", "Mac"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(mdns::prettyHostName(c.text), c.pretty);
    }
}

// Keeps the latest listener state and host list, for waiting on.
class Watch
{
public:
    void listener(Listener& l)
    {
        l.setOnState([this](const Listener::State& state) { set([&] { m_state = state; }); });
    }
    void browser(HostBrowser& b)
    {
        b.setOnChange(
            [this](std::vector<HostBrowser::Found> hosts) { set([&] { m_hosts = std::move(hosts); }); });
    }

    bool waitAdvertisement(mdns::AdvertisementState wanted, std::chrono::milliseconds timeout = 30s)
    {
        return wait([&] { return m_state.advertisement && m_state.advertisement->state == wanted; }, timeout);
    }
    bool waitHost(const std::string& name, std::chrono::milliseconds timeout = 30s)
    {
        return wait([&] { return find(name).has_value(); }, timeout);
    }
    bool waitNoHost(const std::string& name, std::chrono::milliseconds timeout = 30s)
    {
        return wait([&] { return !find(name).has_value(); }, timeout);
    }
    Listener::State state()
    {
        std::lock_guard lock(m_mutex);
        return m_state;
    }
    std::optional<HostBrowser::Found> host(const std::string& name)
    {
        std::lock_guard lock(m_mutex);
        return find(name);
    }

private:
    template <class Change>
    void set(Change change)
    {
        {
            std::lock_guard lock(m_mutex);
            change();
        }
        m_changed.notify_all();
    }
    template <class Predicate>
    bool wait(Predicate predicate, std::chrono::milliseconds timeout)
    {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, timeout, predicate);
    }
    std::optional<HostBrowser::Found> find(const std::string& name) const
    {
        for (const auto& each : m_hosts) {
            if (each.name == name) {
                return each;
            }
        }
        return std::nullopt;
    }

    std::mutex m_mutex;
    std::condition_variable m_changed;
    Listener::State m_state;
    std::vector<HostBrowser::Found> m_hosts;
};

// One resolved line of `avahi-browse -rpt`, split at ";" with the name's escapes undone.
struct BrowsedService
{
    std::string name, hostName, address, txt;
    int port = 0;
};

std::string unescapeAvahi(const std::string& text)
{
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 3 < text.size() && std::isdigit(static_cast<unsigned char>(text[i + 1]))) {
            out += static_cast<char>(std::stoi(text.substr(i + 1, 3)));
            i += 3;
        } else if (text[i] == '\\' && i + 1 < text.size()) {
            out += text[++i];
        } else {
            out += text[i];
        }
    }
    return out;
}

std::optional<BrowsedService> browseFromPhone(const AvahiSandbox& sandbox, const std::string& name)
{
    std::optional<BrowsedService> found;
    waitUntil(
        [&] {
            const auto result = runProgram({"avahi-browse", "-rpt", std::string(Listener::serviceType)},
                                           sandbox.environment(Side::phone), 10s);
            std::istringstream lines(result.output);
            std::string line;
            while (std::getline(lines, line)) {
                std::vector<std::string> fields;
                std::string field;
                std::istringstream parts(line);
                while (std::getline(parts, field, ';')) {
                    fields.push_back(field);
                }
                if (fields.size() >= 10 && fields[0] == "=" && unescapeAvahi(fields[3]) == name) {
                    found = BrowsedService{unescapeAvahi(fields[3]), fields[6], fields[7], fields[9],
                                           std::stoi(fields[8])};
                    return true;
                }
            }
            return false;
        },
        30s);
    return found;
}

class AvahiNamespaces : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (const auto why = AvahiSandbox::unavailable()) {
            GTEST_SKIP() << "a private network namespace with Avahi is impossible here: " << *why;
        }
        // Our Avahi clients use the host side's bus; no bus listens there until it starts.
        AvahiSandbox::hostBusAddress();
        std::string whyNot;
        sandbox = AvahiSandbox::make(whyNot);
        if (!sandbox) {
            GTEST_SKIP() << whyNot;
        }
    }

    std::shared_ptr<Listener> listen(const std::string& name)
    {
        Listener::Options options;
        options.address = "127.0.0.1";
        options.mdnsRetryDelay = 100ms;
        auto listener = Listener::make(io.executor(), 0, name, hostId, key, options);
        watch.listener(*listener);
        listener->start();
        return listener;
    }

    void startBoth()
    {
        ASSERT_TRUE(sandbox->start(Side::host)) << sandbox->log(Side::host);
        ASSERT_TRUE(sandbox->start(Side::phone)) << sandbox->log(Side::phone);
    }

    const std::string hostId = "66687aadf862bd776c8f";
    const std::vector<std::uint8_t> key = std::vector<std::uint8_t>(32, 0);
    IoThreads io;
    Watch watch;
    std::unique_ptr<AvahiSandbox> sandbox;
};

TEST_F(AvahiNamespaces, TheListenerIsAdvertisedOnceADaemonAppearsAndReadBackFromThePhoneSide)
{
    auto listener = listen("Lanternwick Test Host");
    // No bus and no daemon yet: the listener is ready and says the advertisement waits.
    ASSERT_TRUE(watch.waitAdvertisement(mdns::AdvertisementState::waitingForDaemon));
    EXPECT_EQ(watch.state().phase, Listener::Phase::ready);

    startBoth();
    ASSERT_TRUE(watch.waitAdvertisement(mdns::AdvertisementState::published)) << sandbox->log(Side::host);
    EXPECT_EQ(watch.state().advertisement->name, "Lanternwick Test Host");

    const auto seen = browseFromPhone(*sandbox, "Lanternwick Test Host");
    ASSERT_TRUE(seen.has_value()) << sandbox->log(Side::phone);
    EXPECT_EQ(seen->hostName, sandbox->hostName(Side::host));
    EXPECT_EQ(seen->address, sandbox->address(Side::host));
    EXPECT_EQ(seen->port, *listener->port());
    EXPECT_NE(seen->txt.find("\"id=" + hostId + "\""), std::string::npos) << seen->txt;
    EXPECT_NE(seen->txt.find("\"v=1\""), std::string::npos) << seen->txt;
    EXPECT_NE(seen->txt.find("\"k=" + std::string(43, 'A') + "\""), std::string::npos) << seen->txt;
}

TEST_F(AvahiNamespaces, TheHostBrowserFindsAHostAnnouncedOnThePhoneSideAndSeesItGo)
{
    startBoth();
    auto strand = boost::asio::make_strand(io.executor());
    HostBrowser browser(strand, 100ms);
    watch.browser(browser);
    boost::asio::post(strand, [&] { browser.start(); });

    const pid_t publisher =
        startProgram({"avahi-publish", "-s", "Phone-side Mac", std::string(Listener::serviceType), "47123",
                      "id=" + hostId, "v=1", "k=" + std::string(43, 'A')},
                     sandbox->environment(Side::phone), sandbox->file(Side::phone, "publish.log"));
    ASSERT_TRUE(watch.waitHost("Phone-side Mac")) << sandbox->log(Side::host);
    const auto host = *watch.host("Phone-side Mac");
    EXPECT_EQ(host.hostId, hostId);
    EXPECT_EQ(host.hostKey, key);
    EXPECT_EQ(host.endpoint.type, Listener::serviceType);
    EXPECT_EQ(host.endpoint.address, sandbox->address(Side::phone));
    EXPECT_EQ(host.endpoint.port, 47123);
    EXPECT_EQ(host.endpoint.hostName, sandbox->hostName(Side::phone));

    stopProgram(publisher);
    EXPECT_TRUE(watch.waitNoHost("Phone-side Mac"));

    std::promise<void> stopped;
    boost::asio::post(strand, [&] {
        browser.stop();
        stopped.set_value();
    });
    stopped.get_future().wait();
}

TEST_F(AvahiNamespaces, ANameTakenOnTheNetworkIsReplaced)
{
    startBoth();
    const pid_t twin =
        startProgram({"avahi-publish", "-s", "Lanternwick Twin", std::string(Listener::serviceType), "47124",
                      "id=ffffffffffffffffffff", "v=1"},
                     sandbox->environment(Side::phone), sandbox->file(Side::phone, "twin.log"));
    ASSERT_TRUE(browseFromPhone(*sandbox, "Lanternwick Twin").has_value());

    auto listener = listen("Lanternwick Twin");
    ASSERT_TRUE(watch.waitAdvertisement(mdns::AdvertisementState::published)) << sandbox->log(Side::host);
    EXPECT_EQ(watch.state().advertisement->name, "Lanternwick Twin #2");
    const auto seen = browseFromPhone(*sandbox, "Lanternwick Twin #2");
    ASSERT_TRUE(seen.has_value());
    EXPECT_EQ(seen->port, *listener->port());
    stopProgram(twin);
}

TEST_F(AvahiNamespaces, ARestartedDaemonIsPickedUpAgain)
{
    startBoth();
    auto listener = listen("Lanternwick Restart");
    ASSERT_TRUE(watch.waitAdvertisement(mdns::AdvertisementState::published)) << sandbox->log(Side::host);

    sandbox->stopDaemon(Side::host);
    ASSERT_TRUE(watch.waitAdvertisement(mdns::AdvertisementState::waitingForDaemon));
    EXPECT_EQ(watch.state().phase, Listener::Phase::ready);

    ASSERT_TRUE(sandbox->start(Side::host)) << sandbox->log(Side::host);
    ASSERT_TRUE(watch.waitAdvertisement(mdns::AdvertisementState::published)) << sandbox->log(Side::host);
    EXPECT_TRUE(browseFromPhone(*sandbox, "Lanternwick Restart").has_value());
}

} // namespace
} // namespace lw
