// The host state: the pairing invite's lifetime and single use, the addresses it lists, the paired
// devices and devices.json (including damaged and unwritable files), connection counts, the
// observers' notifications and the host identity in the keychain. Every store runs on the main
// queue, with an injected clock and interface list, over private folders.

#include "host/server/host_store.h"
#include "host/server/relay_settings.h"
#include "host/server/wall_date.h"
#include "kit/link/keychain.h"
#include "kit/wire/json_coding.h"
#include "platform/dispatch.h"
#include "platform/keychain_store.h"
#include "platform/login_item.h"
#include "platform/paths.h"
#include "tests/support/temp_folder.h"

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <net/if.h>
#include <netinet/in.h>
#include <optional>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <vector>

namespace lw {
namespace {

using namespace std::chrono_literals;
using TimePoint = HostStore::TimePoint;

const TimePoint startTime = TimePoint(1740819907s);

template <class F>
auto onMain(F&& fn)
{
    return Queue::main().sync(std::forward<F>(fn));
}

InterfaceAddress ipv4(std::string name, std::string address, unsigned flags = IFF_UP)
{
    return InterfaceAddress{std::move(name), AF_INET, flags, std::move(address)};
}

// A private data and config home per test (the keychain lives under XDG_DATA_HOME), the app
// folder, the defaults, the audit log, and a store made on the main queue.
class HostStoreTest : public ::testing::Test
{
protected:
    HostStoreTest() : m_paths(m_temp / "data", m_temp / "config")
    {
        if (const char* old = std::getenv("XDG_DATA_HOME")) {
            m_oldDataHome = old;
        }
        ::setenv("XDG_DATA_HOME", (m_temp / "data").c_str(), 1);
        m_interfaces.interfaces = std::vector{ipv4("eth0", "192.168.1.20")};
        m_interfaces.hostName = "studio.example.lan";
    }

    ~HostStoreTest() override
    {
        onMain([&] { m_stores.clear(); });
        if (m_oldDataHome) {
            ::setenv("XDG_DATA_HOME", m_oldDataHome->c_str(), 1);
        } else {
            ::unsetenv("XDG_DATA_HOME");
        }
    }

    std::filesystem::path folder() const { return m_folder; }
    std::filesystem::path devicesFile() const { return folder() / "devices.json"; }
    std::filesystem::path identityItem() const
    {
        return KeychainStore::defaultRoot() / std::string(Keychain::hostService) /
               std::string(HostStore::identityAccount);
    }

    // A new store over the same folders, as at the next start of the app.
    HostStore& makeStore()
    {
        HostStoreSources sources;
        sources.clock = [this] { return m_now; };
        sources.steadyClock = [this] { return m_steadyNow; };
        sources.saveRetry = m_saveRetry;
        sources.interfaces = [this] { return m_interfaces; };
        sources.computerName = [] { return std::string("Studio"); };
        if (m_writeDevices) {
            sources.writeDevices = m_writeDevices;
        }
        return *onMain([&] {
            m_stores.push_back(std::make_unique<HostStore>(folder(), std::string(Keychain::hostService),
                                                           m_defaults, m_audit, sources));
            HostStore* store = m_stores.back().get();
            store->setDeviceHooks({[this](const std::string& id) { m_disconnected.push_back(id); },
                                   [this](const std::string& id) { m_dropped.push_back(id); }});
            return store;
        });
    }

    // Waits for every store's devices.json writes handed over so far (and, through the main
    // queue, for the failures they report).
    void settle() const
    {
        for (const auto& store : m_stores) {
            store->waitForDeviceWrites();
        }
        onMain([] {});
    }

    // Makes a change that must last on the main queue and waits, off it, for its answer.
    static std::optional<std::string> change(const std::function<void(HostStore::ChangeDone)>& start)
    {
        const auto answered = std::make_shared<std::promise<std::optional<std::string>>>();
        auto answer = answered->get_future();
        onMain([&] {
            start([answered](const std::optional<std::string>& failure) { answered->set_value(failure); });
        });
        if (answer.wait_for(30s) != std::future_status::ready) {
            ADD_FAILURE() << "the change was never answered";
            return "never answered";
        }
        return answer.get();
    }

    std::vector<PairedDevice> storedDevices() const
    {
        settle();
        return json::decode<std::vector<PairedDevice>>(test::readFile(devicesFile()));
    }

    std::vector<std::string> auditLines() const { return m_audit.recentAudit(1000); }

    test::TempFolder m_temp;
    PathsOverride m_paths;
    std::optional<std::string> m_oldDataHome;
    Defaults m_defaults{m_temp / "config" / "Lanternwick" / "defaults.json"};
    AuditLog m_audit{m_temp / "data" / "Lanternwick", [] { return startTime; }};
    TimePoint m_now = startTime;
    std::chrono::steady_clock::time_point m_steadyNow = std::chrono::steady_clock::now();
    std::chrono::steady_clock::duration m_saveRetry = std::chrono::seconds{30};
    // Where the stores made from then on keep their files.
    std::filesystem::path m_folder = m_temp / "data" / "Lanternwick";
    LanInterfaces m_interfaces;
    std::vector<std::string> m_disconnected; // main queue
    std::vector<std::string> m_dropped;      // main queue
    // Replaces the devices.json writer of the stores made from then on, when set.
    std::function<void(const std::filesystem::path&, std::string_view)> m_writeDevices;
    std::vector<std::unique_ptr<HostStore>> m_stores;
};

Data keyOf(std::uint8_t seed)
{
    return Data(32, seed);
}

std::string idOf(const Data& key)
{
    PairedDevice device;
    device.key = key;
    return device.id();
}

// A phone's hello proving `token` (or carrying no proof), for the host `hostKey`.
Handshake::ClientHello phoneHello(const Data& hostKey, const std::optional<Data>& token,
                                  const Identity& phone = Identity::generate())
{
    return Handshake::hello(phone, "Ann's iPhone", "iOS", hostKey, token, false).hello;
}

TEST_F(HostStoreTest, TokenIsAcceptedUntilItsExpiryAndNotFromThen)
{
    auto& store = makeStore();
    onMain([&] { store.startPairing(); });
    const Data token = onMain([&] { return store.pairing()->token; });
    EXPECT_EQ(token.size(), 32u);
    EXPECT_EQ(onMain([&] { return store.pairingExpires(); }), startTime + 600s);

    struct Case
    {
        const char* name;
        std::chrono::seconds after;
        bool accepted;
    } const cases[] = {
        {"at once", 0s, true},
        {"one second before expiry", 599s, true},
        {"at expiry", 600s, false},
        {"after expiry", 601s, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        m_now = startTime + c.after;
        const auto current = onMain([&] { return store.pairingToken(); });
        EXPECT_EQ(current.has_value(), c.accepted);
        if (current) {
            EXPECT_EQ(*current, token);
        }
    }
    // An expired invite stays on offer (the window shows it as expired) but proves nothing.
    const Data hostKey = store.identity().publicKey();
    EXPECT_TRUE(onMain([&] { return store.pairing().has_value(); }));
    EXPECT_FALSE(onMain([&] { return store.consumeInvite(phoneHello(hostKey, token)); }));
}

TEST_F(HostStoreTest, AnInviteAlsoEndsAfterItsLifetimeOnTheSteadyClock)
{
    // Whichever clock says 600 s first ends it: a wall clock set back (by hand, or by a time
    // server) must not bring a code back to life.
    struct Case
    {
        const char* name;
        std::chrono::seconds wall;   // the wall clock's move since the invite was made
        std::chrono::seconds steady; // time that really passed
        bool accepted;
    } const cases[] = {
        {"both at the start", 0s, 0s, true},
        {"wall set back an hour, 599 s passed", -3600s, 599s, true},
        {"wall set back an hour, 600 s passed", -3600s, 600s, false},
        {"wall set back 70 minutes, an hour passed", -4200s, 3600s, false},
        {"wall moved past the expiry, no time passed", 600s, 0s, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        m_now = startTime;
        const auto madeAt = m_steadyNow;
        auto& store = makeStore();
        onMain([&] { store.startPairing(); });
        m_now = startTime + c.wall;
        m_steadyNow = madeAt + c.steady;
        EXPECT_EQ(onMain([&] { return store.pairingToken().has_value(); }), c.accepted);
    }
}

TEST_F(HostStoreTest, ASecondInviteVoidsTheFirst)
{
    auto& store = makeStore();
    const Data hostKey = store.identity().publicKey();
    onMain([&] { store.startPairing(); });
    const Data first = onMain([&] { return *store.pairingToken(); });
    m_now += 10s;
    onMain([&] { store.startPairing(); });
    const Data second = onMain([&] { return *store.pairingToken(); });

    EXPECT_NE(first, second);
    EXPECT_EQ(onMain([&] { return store.pairingExpires(); }), startTime + 610s);
    EXPECT_FALSE(onMain([&] { return store.consumeInvite(phoneHello(hostKey, first)); }));
    EXPECT_EQ(onMain([&] { return store.consumeInvite(phoneHello(hostKey, second)); }), second);
}

TEST_F(HostStoreTest, InviteListsTheLanAddressesWithThePort)
{
    struct Case
    {
        const char* name;
        std::optional<std::vector<InterfaceAddress>> interfaces;
        std::optional<std::string> hostName;
        std::optional<std::uint16_t> port;
        std::vector<std::string> expected;
    } const cases[] = {
        {"none matching: the host name alone",
         std::vector{ipv4("lo", "127.0.0.1", IFF_UP | IFF_LOOPBACK),
                     InterfaceAddress{"eth0", AF_INET6, IFF_UP, {}}, ipv4("eth1", "10.1.1.1", 0)},
         "studio.example.lan",
         std::nullopt,
         {"studio.local:47100"}},
        {"known port",
         std::vector{ipv4("eth0", "192.168.1.20")},
         "studio",
         50123,
         {"192.168.1.20:50123", "studio.local:50123"}},
        {"unreadable list", std::nullopt, "studio", std::nullopt, {}},
        {"empty list", std::vector<InterfaceAddress>{}, "studio", std::nullopt, {}},
        {"virtual interfaces left out, in order, duplicates kept",
         std::vector{ipv4("docker0", "172.17.0.1"), ipv4("wlan0", "192.168.1.30"),
                     ipv4("veth1", "172.17.0.2"), ipv4("br-1a2b", "172.18.0.1"),
                     ipv4("virbr0", "192.168.122.1"), ipv4("tun0", "10.8.0.1"), ipv4("tap0", "10.9.0.1"),
                     ipv4("br0", "192.168.1.31"), ipv4("wlan0", "192.168.1.30")},
         "studio",
         std::nullopt,
         {"192.168.1.30:47100", "192.168.1.31:47100", "192.168.1.30:47100", "studio.local:47100"}},
        {"an address that could not be written as text",
         std::vector{InterfaceAddress{"eth0", AF_INET, IFF_UP, std::nullopt}},
         "studio",
         std::nullopt,
         {"studio.local:47100"}},
        {"empty labels skipped",
         std::vector{ipv4("eth0", "10.0.0.2")},
         "..box.",
         std::nullopt,
         {"10.0.0.2:47100", "box.local:47100"}},
        {"no host name",
         std::vector{ipv4("eth0", "10.0.0.2")},
         std::nullopt,
         std::nullopt,
         {"10.0.0.2:47100"}},
    };
    auto& store = makeStore();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        m_interfaces = LanInterfaces{c.interfaces, c.hostName};
        const auto invite = onMain([&] {
            store.setPort(c.port);
            store.startPairing();
            return *store.pairing();
        });
        EXPECT_EQ(invite.addresses, c.expected);
        EXPECT_EQ(invite.hostName, "Studio");
        EXPECT_EQ(invite.hostKey, store.identity().publicKey());
    }
}

TEST_F(HostStoreTest, InviteOffersTheRelayUnlessAwayAccessIsSwitchedOff)
{
    struct Case
    {
        const char* name;
        const char* defaultsJson; // nullptr: no file
        std::optional<std::string> relay;
    } const cases[] = {
        {"no setting", nullptr, std::string(builtInRelayURL)},
        {"false", R"({"awayAccess": false})", std::nullopt},
        {"a text \"no\" is not false", R"({"awayAccess": "no"})", std::string(builtInRelayURL)},
        {"true with a relay set", R"({"awayAccess": true, "relayURL": "wss://relay.example"})",
         "wss://relay.example"},
    };
    auto& store = makeStore();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(m_defaults.file());
        if (c.defaultsJson != nullptr) {
            m_temp.write(m_defaults.file().lexically_relative(m_temp.path()), c.defaultsJson);
        }
        const auto invite = onMain([&] {
            store.startPairing();
            return *store.pairing();
        });
        EXPECT_EQ(invite.relay, c.relay);
    }
}

TEST_F(HostStoreTest, DevicesRoundTripThroughDevicesJson)
{
    auto& store = makeStore();
    onMain([&] {
        store.addDevice(keyOf(1), "Ann's iPhone", "iOS");
        store.addDevice(keyOf(2), "Ann's iPad", "iPadOS");
        store.setReadOnly(idOf(keyOf(2)), true);
    });
    settle();
    m_now += 30s;
    onMain([&] { store.touch(keyOf(1)); });

    const auto expected = onMain([&] { return store.devices(); });
    ASSERT_EQ(expected.size(), 2u);
    EXPECT_EQ(expected[0].lastSeen, Date{1740819937});
    EXPECT_EQ(expected[0].paired, Date{1740819907});
    EXPECT_TRUE(expected[1].readOnly);
    EXPECT_EQ(storedDevices(), expected);

    struct stat info = {};
    ASSERT_EQ(::stat(devicesFile().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);

    auto& next = makeStore();
    EXPECT_EQ(onMain([&] { return next.devices(); }), expected);
}

TEST_F(HostStoreTest, PairingAgainKeepsOneRecordAtTheEnd)
{
    auto& store = makeStore();
    const std::string firstId = idOf(keyOf(1));
    onMain([&] {
        store.addDevice(keyOf(1), "Old name", "iOS");
        store.addDevice(keyOf(2), "Other", "iOS");
        store.setReadOnly(firstId, true);
    });
    m_now += 1h;
    onMain([&] { store.addDevice(keyOf(1), "New name", "iPadOS"); });
    settle();

    const auto devices = onMain([&] { return store.devices(); });
    ASSERT_EQ(devices.size(), 2u);
    EXPECT_EQ(devices[0].key, keyOf(2));
    EXPECT_EQ(devices[1].key, keyOf(1));
    EXPECT_EQ(devices[1].name, "New name");
    EXPECT_EQ(devices[1].platform, "iPadOS");
    EXPECT_FALSE(devices[1].readOnly);
    EXPECT_EQ(devices[1].paired, Date{1740819907 + 3600});
    EXPECT_EQ(storedDevices(), devices);
}

TEST_F(HostStoreTest, AddingADeviceUsesUpTheInviteAndAuditsThePairing)
{
    auto& store = makeStore();
    onMain([&] {
        store.startPairing();
        store.addDevice(keyOf(1), "Ann's\tiPhone", "iOS");
    });
    settle();
    EXPECT_FALSE(onMain([&] { return store.pairing().has_value(); }));
    EXPECT_FALSE(onMain([&] { return store.pairingExpires().has_value(); }));
    EXPECT_EQ(auditLines(), std::vector<std::string>{"2025-03-01T09:05:07Z\tAnn's iPhone\tpaired\tiOS"});
}

TEST_F(HostStoreTest, ConnectionCountsDropTheirEntryAtZero)
{
    auto& store = makeStore();
    int notifications = 0;
    onMain([&] {
        store.addObserver(
            [&](HostStore::Field field) { notifications += field == HostStore::Field::connected; });
    });
    using Counts = std::map<std::string, std::int64_t>;
    onMain([&] { store.adjustConnected("a", +1); });
    onMain([&] { store.adjustConnected("a", -1); });
    EXPECT_EQ(onMain([&] { return store.connected(); }), Counts{});
    onMain([&] {
        store.adjustConnected("a", +1);
        store.adjustConnected("a", +1);
        store.adjustConnected("b", -1);
    });
    EXPECT_EQ(onMain([&] { return store.connected(); }), (Counts{{"a", 2}}));
    EXPECT_EQ(notifications, 5);
}

TEST_F(HostStoreTest, SettingTheSameReadOnlyFlagStillSavesAndDisconnects)
{
    auto& store = makeStore();
    const std::string id = idOf(keyOf(1));
    onMain([&] { store.addDevice(keyOf(1), "Ann's iPhone", "iOS"); });
    settle();
    std::filesystem::remove(devicesFile());

    onMain([&] { store.setReadOnly(id, false); });
    EXPECT_EQ(storedDevices().size(), 1u);
    EXPECT_EQ(onMain([&] { return m_disconnected; }), std::vector<std::string>{id});

    onMain([&] { store.setReadOnly("0123456789abcdef0123", true); });
    EXPECT_EQ(onMain([&] { return m_disconnected.size(); }), 1u);
    EXPECT_EQ(auditLines().size(), 1u); // the pairing only
}

TEST_F(HostStoreTest, RemovingADeviceAuditsDisconnectsAndDropsItsPushTarget)
{
    auto& store = makeStore();
    const std::string id = idOf(keyOf(1));
    onMain([&] {
        store.addDevice(keyOf(1), "Ann's iPhone", "iOS");
        store.addDevice(keyOf(2), "Bob's iPhone", "iOS");
    });
    settle();
    std::filesystem::remove(devicesFile());

    onMain([&] { store.removeDevice("0123456789abcdef0123"); });
    settle();
    EXPECT_FALSE(std::filesystem::exists(devicesFile()));
    EXPECT_EQ(auditLines().size(), 2u);
    EXPECT_TRUE(onMain([&] { return m_disconnected.empty() && m_dropped.empty(); }));

    onMain([&] { store.removeDevice(id); });
    ASSERT_EQ(storedDevices().size(), 1u);
    EXPECT_EQ(storedDevices()[0].key, keyOf(2));
    EXPECT_EQ(auditLines().front(), "2025-03-01T09:05:07Z\tAnn's iPhone\tremoved");
    EXPECT_EQ(onMain([&] { return m_disconnected; }), std::vector<std::string>{id});
    EXPECT_EQ(onMain([&] { return m_dropped; }), std::vector<std::string>{id});
}

TEST_F(HostStoreTest, RenamingChangesOnlyTheNameAndWritesNoLine)
{
    auto& store = makeStore();
    onMain([&] {
        store.addDevice(keyOf(1), "Ann's iPhone", "iOS");
        store.renameDevice(keyOf(1), "Work phone");
        store.renameDevice(keyOf(9), "Nobody");
    });
    ASSERT_EQ(storedDevices().size(), 1u);
    EXPECT_EQ(storedDevices()[0].name, "Work phone");
    EXPECT_EQ(auditLines().size(), 1u);
    EXPECT_TRUE(onMain([&] { return m_disconnected.empty(); }));
}

TEST_F(HostStoreTest, AnUnreadableDevicesFileIsKeptAsBadBeforeTheNextWrite)
{
    struct Case
    {
        const char* name;
        std::string content;
    } const cases[] = {
        {"not JSON", "{\"key\": "},
        {"not an array", "{}"},
        {"a record without its name", R"([{"key":"AQ==","platform":"iOS","paired":1,"readOnly":false}])"},
        {"invalid UTF-8", "[\"\xff\"]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(folder());
        m_temp.write(devicesFile().lexically_relative(m_temp.path()), c.content);

        auto& store = makeStore();
        EXPECT_TRUE(onMain([&] { return store.devices().empty(); }));
        EXPECT_EQ(test::readFile(devicesFile()), c.content); // untouched until a write

        onMain([&] { store.addDevice(keyOf(1), "Ann's iPhone", "iOS"); });
        settle();
        EXPECT_EQ(test::readFile(folder() / "devices.json.bad"), c.content);
        EXPECT_EQ(storedDevices().size(), 1u);
        EXPECT_FALSE(onMain([&] { return store.lastError().has_value(); }));

        // Moved aside once: the next write replaces the new good file.
        onMain([&] { store.addDevice(keyOf(2), "Bob's iPhone", "iOS"); });
        EXPECT_EQ(storedDevices().size(), 2u);
        EXPECT_FALSE(std::filesystem::exists(folder() / "devices.json.bad.2"));
    }
}

TEST_F(HostStoreTest, SeenTimesAreWrittenOneAtATimeOffTheMainQueueAndEndWithTheNewestList)
{
    // A disk that holds the first seen-time write until the test lets it go. Meanwhile the main
    // queue goes on answering and more connections arrive; they are written after it, the newest
    // list last.
    std::promise<void> entered;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> writing = 0;
    std::atomic<int> mostAtOnce = 0;
    std::atomic<int> onMainQueue = 0;
    std::atomic<int> writes = 0;
    m_writeDevices = [&](const std::filesystem::path& path, std::string_view bytes) {
        const int now = ++writing;
        mostAtOnce = std::max(mostAtOnce.load(), now);
        if (Queue::main().isCurrent()) {
            ++onMainQueue; // never writes there: the test would hang instead of failing
        } else if (++writes == 2) {
            entered.set_value();
            released.wait();
        }
        writeFileAtomically(path, bytes, 0600);
        --writing;
    };
    auto& store = makeStore();

    onMain([&] { store.addDevice(keyOf(1), "Ann's iPhone", "iOS"); });
    settle();
    onMain([&] { store.touch(keyOf(1)); });
    entered.get_future().wait();
    for (int i = 1; i <= 50; ++i) {
        m_now = startTime + std::chrono::seconds{i};
        onMain([&] { store.touch(keyOf(1)); });
    }
    const Date last = wallDate(startTime + 50s);
    EXPECT_EQ(onMain([&] { return store.devices().at(0).lastSeen; }), last) << "the main queue went on";
    release.set_value();

    const auto stored = storedDevices();
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].lastSeen, last);
    EXPECT_EQ(onMainQueue, 0);
    EXPECT_EQ(mostAtOnce, 1);
    EXPECT_EQ(writes, 3) << "the lists overtaken while the disk was busy are skipped";
}

// The changes that must last, each with the answer it gives when devices.json can't be written.
struct LastingChange
{
    const char* name;
    std::function<void(HostStore&, HostStore::ChangeDone)> change;
    std::string_view sentence;
};

std::vector<LastingChange> lastingChanges()
{
    return {
        {"revoke", [](HostStore& s, auto done) { s.removeDevice(idOf(keyOf(1)), done); },
         HostStore::removeFailed},
        {"rename", [](HostStore& s, auto done) { s.renameDevice(keyOf(1), "Renamed", done); },
         HostStore::renameFailed},
        {"pair", [](HostStore& s, auto done) { s.addDevice(keyOf(2), "Bob's iPhone", "iOS", done); },
         HostStore::pairFailed},
        {"read-only", [](HostStore& s, auto done) { s.setReadOnly(idOf(keyOf(1)), true, done); },
         HostStore::accessChangeFailed},
    };
}

// A disk whose writes of devices.json wait for the test to let them go: `held` writes are held,
// one after the other, and each held write then fails when `failAfter` is set.
struct LatchedDisk
{
    std::mutex lock;
    std::condition_variable changed;
    int held = 0;      // writes still to hold
    int waiting = 0;   // writes held now
    bool open = false; // the latch
    bool failAfter = false;
    int written = 0;

    void write(const std::filesystem::path& path, std::string_view bytes)
    {
        std::unique_lock guard(lock);
        if (held > 0) {
            --held;
            ++waiting;
            changed.notify_all();
            changed.wait(guard, [&] { return open; });
            --waiting;
            if (failAfter) {
                throw FileError("Couldn't write " + path.string() + ": Input/output error.",
                                std::make_error_code(std::errc::io_error));
            }
        }
        guard.unlock();
        writeFileAtomically(path, bytes, 0600);
        guard.lock();
        ++written;
    }
    bool waitUntilHolding()
    {
        std::unique_lock guard(lock);
        return changed.wait_for(guard, 30s, [&] { return waiting > 0; });
    }
    void release()
    {
        std::lock_guard guard(lock);
        open = true;
        changed.notify_all();
    }
};

TEST_F(HostStoreTest, AHungDiskNeverHoldsTheMainQueueAndAChangeLandsOnlyOnceWritten)
{
    for (const bool fails : {false, true}) {
        SCOPED_TRACE(fails ? "the held write then fails" : "the held write then succeeds");
        std::filesystem::remove_all(folder());
        auto disk = std::make_shared<LatchedDisk>();
        m_writeDevices = [disk](const std::filesystem::path& path, std::string_view bytes) {
            disk->write(path, bytes);
        };
        auto& store = makeStore();
        ASSERT_FALSE(change([&](auto done) { store.addDevice(keyOf(1), "Ann's iPhone", "iOS", done); }));
        ASSERT_FALSE(change([&](auto done) { store.addDevice(keyOf(2), "Bob's iPhone", "iOS", done); }));
        const auto before = onMain([&] { return store.devices(); });
        const auto linesBefore = auditLines();

        // A seen-time write hangs; a rename and a removal follow it.
        disk->held = 1;
        disk->failAfter = fails;
        m_now += 5s;
        onMain([&] { store.touch(keyOf(1)); });
        ASSERT_TRUE(disk->waitUntilHolding());
        std::vector<std::optional<std::string>> answers; // main queue
        onMain([&] {
            store.renameDevice(keyOf(1), "Work phone",
                               [&](const auto& failure) { answers.push_back(failure); });
            store.removeDevice(idOf(keyOf(2)), [&](const auto& failure) { answers.push_back(failure); });
        });

        // The main queue goes on: other work runs, and nothing of the changes shows yet.
        for (int i = 0; i < 20; ++i) {
            onMain([&] { store.adjustConnected("other phone", +1); });
        }
        EXPECT_EQ(onMain([&] { return store.connected().at("other phone"); }), 20);
        EXPECT_EQ(onMain([&] { return answers.size(); }), 0u);
        const auto shown = onMain([&] { return store.devices(); });
        ASSERT_EQ(shown.size(), 2u);
        EXPECT_EQ(shown[0].name, "Ann's iPhone");
        EXPECT_EQ(shown[0].lastSeen, wallDate(startTime + 5s)) << "a seen-time is shown at once";
        EXPECT_EQ(auditLines(), linesBefore);
        EXPECT_TRUE(onMain([&] { return m_disconnected.empty() && m_dropped.empty(); }));

        disk->release();
        settle();
        EXPECT_EQ(onMain([&] { return answers; }), (std::vector<std::optional<std::string>>(2, std::nullopt)))
            << "the changes after the hung write are written themselves";
        const auto after = onMain([&] { return store.devices(); });
        ASSERT_EQ(after.size(), 1u);
        EXPECT_EQ(after[0].name, "Work phone");
        EXPECT_EQ(after[0].lastSeen, wallDate(startTime + 5s));
        EXPECT_EQ(storedDevices(), after);
        EXPECT_EQ(auditLines().front(), "2025-03-01T09:05:07Z\tBob's iPhone\tremoved");
        EXPECT_EQ(onMain([&] { return m_disconnected; }), std::vector<std::string>{idOf(keyOf(2))});
        EXPECT_EQ(onMain([&] { return store.lastError(); }), std::nullopt)
            << "a later write succeeded, so the hung write's failure is no longer true";
        onMain([&] { m_stores.clear(); });
        m_disconnected.clear();
        m_dropped.clear();
        m_now = startTime;
    }
}

TEST_F(HostStoreTest, AChangeHeldByTheDiskThatThenFailsDoesNotHappen)
{
    auto disk = std::make_shared<LatchedDisk>();
    m_writeDevices = [disk](const std::filesystem::path& path, std::string_view bytes) {
        disk->write(path, bytes);
    };
    auto& store = makeStore();
    ASSERT_FALSE(change([&](auto done) { store.addDevice(keyOf(1), "Ann's iPhone", "iOS", done); }));
    const auto before = onMain([&] { return store.devices(); });
    const auto linesBefore = auditLines();

    disk->held = 1;
    disk->failAfter = true;
    std::optional<std::optional<std::string>> answer; // main queue
    onMain([&] { store.removeDevice(idOf(keyOf(1)), [&](const auto& failure) { answer = failure; }); });
    ASSERT_TRUE(disk->waitUntilHolding());
    EXPECT_FALSE(onMain([&] { return answer.has_value(); }));
    EXPECT_EQ(onMain([&] { return store.devices(); }), before);

    disk->release();
    settle();
    EXPECT_EQ(onMain([&] { return answer; }),
              std::optional<std::string>("Couldn't remove the device: Input/output error."));
    EXPECT_EQ(onMain([&] { return store.devices(); }), before);
    EXPECT_EQ(auditLines(), linesBefore);
    EXPECT_TRUE(onMain([&] { return m_disconnected.empty() && m_dropped.empty(); }));
    EXPECT_EQ(onMain([&] { return store.lastError(); }),
              std::string(HostStore::devicesSaveFailed) + "Input/output error");
}

TEST_F(HostStoreTest, RenamesToTheSameNameWriteNothingAndEachDeviceRenamesOnlySoOften)
{
    auto disk = std::make_shared<LatchedDisk>();
    m_writeDevices = [disk](const std::filesystem::path& path, std::string_view bytes) {
        disk->write(path, bytes);
    };
    auto& store = makeStore();
    ASSERT_FALSE(change([&](auto done) { store.addDevice(keyOf(1), "Ann's iPhone", "iOS", done); }));
    ASSERT_FALSE(change([&](auto done) { store.addDevice(keyOf(2), "Bob's iPhone", "iOS", done); }));
    const auto writes = [&] {
        settle();
        std::lock_guard guard(disk->lock);
        return disk->written;
    };
    const int start = writes();

    // The name it has: answered, nothing written, and not counted against the limit.
    for (int i = 0; i < 30; ++i) {
        EXPECT_EQ(change([&](auto done) { store.renameDevice(keyOf(1), "Ann's iPhone", done); }),
                  std::nullopt);
    }
    EXPECT_EQ(writes(), start);

    // New names: the limit within the window, then the sentence, with nothing written.
    for (std::size_t i = 0; i < renameLimit; ++i) {
        const std::string name = "Name " + std::to_string(i);
        EXPECT_EQ(change([&](auto done) { store.renameDevice(keyOf(1), name, done); }), std::nullopt);
    }
    EXPECT_EQ(writes(), start + static_cast<int>(renameLimit));
    EXPECT_EQ(change([&](auto done) { store.renameDevice(keyOf(1), "One too many", done); }),
              std::string(HostStore::renamedTooOften));
    EXPECT_EQ(writes(), start + static_cast<int>(renameLimit));
    EXPECT_EQ(onMain([&] { return store.devices()[0].name; }), "Name " + std::to_string(renameLimit - 1));
    // Another device has a limit of its own.
    EXPECT_EQ(change([&](auto done) { store.renameDevice(keyOf(2), "Bob's iPad", done); }), std::nullopt);

    // Once the window has passed, renaming works again.
    m_steadyNow += renameWindow;
    EXPECT_EQ(change([&](auto done) { store.renameDevice(keyOf(1), "Work phone", done); }), std::nullopt);
    EXPECT_EQ(storedDevices()[0].name, "Work phone");
}

TEST_F(HostStoreTest, AChangeThatCantBeSavedAnswersWhyAndDoesNotHappen)
{
    bool full = false;
    m_writeDevices = [&full](const std::filesystem::path& path, std::string_view bytes) {
        if (full) {
            throw FileError("Couldn't write " + path.string() + ": No space left on device.",
                            std::make_error_code(std::errc::no_space_on_device));
        }
        writeFileAtomically(path, bytes, 0600);
    };
    for (const auto& c : lastingChanges()) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(devicesFile());
        full = false;
        auto& store = makeStore();
        ASSERT_FALSE(change([&](auto done) { store.addDevice(keyOf(1), "Ann's iPhone", "iOS", done); }));
        const auto before = onMain([&] { return store.devices(); });
        const auto linesBefore = auditLines().size();
        const auto disconnectsBefore = m_disconnected.size();

        full = true;
        const auto answer = change([&](auto done) { c.change(store, done); });
        EXPECT_EQ(answer, std::string(c.sentence) + "No space left on device.");
        EXPECT_EQ(onMain([&] { return store.devices(); }), before) << "the list stays as the disk has it";
        EXPECT_EQ(onMain([&] { return store.lastError(); }),
                  std::string(HostStore::devicesSaveFailed) + "No space left on device");
        EXPECT_EQ(auditLines().size(), linesBefore) << "nothing happened, so no line says it did";
        EXPECT_EQ(onMain([&] { return m_disconnected.size(); }), disconnectsBefore);
        auto& restarted = makeStore();
        EXPECT_EQ(onMain([&] { return restarted.devices(); }), before) << "a restart finds the same list";

        // With room again the same change goes through, and the sentence goes.
        full = false;
        EXPECT_EQ(change([&](auto done) { c.change(store, done); }), std::nullopt);
        EXPECT_EQ(onMain([&] { return store.lastError(); }), std::nullopt);
        auto& again = makeStore();
        EXPECT_EQ(onMain([&] { return again.devices(); }), onMain([&] { return store.devices(); }));
        onMain([&] { m_stores.clear(); });
    }
}

TEST_F(HostStoreTest, AFailedSaveIsSaidEachTimeRetriedOnATimerAndClearedOnceItSucceeds)
{
    std::atomic<int> failuresLeft = 3;
    m_writeDevices = [&](const std::filesystem::path& path, std::string_view bytes) {
        if (failuresLeft > 0) {
            --failuresLeft;
            throw FileError("Couldn't write " + path.string() + ": No space left on device.",
                            std::make_error_code(std::errc::no_space_on_device));
        }
        writeFileAtomically(path, bytes, 0600);
    };
    m_saveRetry = 50ms;
    auto& store = makeStore();
    std::atomic<int> said = 0;
    onMain([&] {
        store.addObserver([&](HostStore::Field field) {
            if (field == HostStore::Field::lastError && store.lastError()) {
                ++said;
            }
        });
    });
    // A seen-time is written without waiting: its failures arrive later, each one said again.
    failuresLeft = 0;
    ASSERT_FALSE(change([&](auto done) { store.addDevice(keyOf(1), "Ann's iPhone", "iOS", done); }));
    failuresLeft = 3;
    m_now = startTime + 5s;
    onMain([&] { store.touch(keyOf(1)); });
    // The touch and two retries fail; the third retry writes the list.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (onMain([&] { return store.lastError().has_value() || failuresLeft > 0; }) &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(said, 3);
    EXPECT_EQ(onMain([&] { return store.lastError(); }), std::nullopt);
    EXPECT_EQ(storedDevices().at(0).lastSeen, wallDate(startTime + 5s));
}

TEST_F(HostStoreTest, AFolderWhereDevicesJsonGoesRefusesThePairingAndSaysWhy)
{
    auto& store = makeStore();
    // Something that cannot be replaced by a file appears where devices.json goes.
    m_temp.write((devicesFile() / "inside").lexically_relative(m_temp.path()), "x");

    const auto answer = change([&](auto done) { store.addDevice(keyOf(1), "Ann's iPhone", "iOS", done); });
    ASSERT_TRUE(answer.has_value());
    EXPECT_TRUE(answer->starts_with(HostStore::pairFailed)) << *answer;
    const auto error = onMain([&] { return store.lastError(); });
    ASSERT_TRUE(error.has_value());
    EXPECT_TRUE(error->starts_with("Couldn't save the paired devices: ")) << *error;
    EXPECT_GT(error->size(), HostStore::devicesSaveFailed.size());
    EXPECT_EQ(onMain([&] { return store.devices().size(); }), 0u);
    EXPECT_TRUE(std::filesystem::is_directory(devicesFile()));
}

TEST_F(HostStoreTest, OnAFullDiskARevokedDeviceStaysRevokedOnlyOnceWritten)
{
    const test::SmallFileSystem disk;
    if (disk.mountError()) {
        GTEST_SKIP() << *disk.mountError();
    }
    m_folder = disk.path() / "Lanternwick";
    auto& store = makeStore();
    ASSERT_FALSE(change([&](auto done) { store.addDevice(keyOf(1), "Ann's iPhone", "iOS", done); }));
    const auto filler = disk.fill();

    EXPECT_EQ(change([&](auto done) { store.removeDevice(idOf(keyOf(1)), done); }),
              "Couldn't remove the device: No space left on device.");
    auto& restarted = makeStore();
    EXPECT_TRUE(onMain([&] { return restarted.device(keyOf(1)).has_value(); }))
        << "not written: the device is still paired after a restart, as the answer said";

    std::filesystem::remove(filler);
    EXPECT_EQ(change([&](auto done) { store.removeDevice(idOf(keyOf(1)), done); }), std::nullopt);
    auto& again = makeStore();
    EXPECT_FALSE(onMain([&] { return again.device(keyOf(1)).has_value(); }))
        << "written: a restart never admits the key again";
}

TEST_F(HostStoreTest, TheIdentitySurvivesASecondStore)
{
    auto& first = makeStore();
    EXPECT_FALSE(onMain([&] { return first.lastError().has_value(); }));
    const auto stored = test::readFile(identityItem());
    const auto raw = first.identity().rawRepresentation();
    EXPECT_EQ(Data(stored.begin(), stored.end()), Data(raw.bytes().begin(), raw.bytes().end()));
    EXPECT_EQ(Keychain::service(), Keychain::hostService);

    auto& second = makeStore();
    EXPECT_EQ(second.identity().id(), first.identity().id());
}

TEST_F(HostStoreTest, AnUnreadableIdentityItemIsKeptAndReported)
{
    // A folder where the item should be: it exists, but cannot be read as one.
    m_temp.write((identityItem() / "keep").lexically_relative(m_temp.path()), "precious");

    auto& store = makeStore();
    EXPECT_EQ(onMain([&] { return store.lastError(); }), "Couldn't read the host identity: Is a directory");
    EXPECT_EQ(test::readFile(identityItem() / "keep"), "precious");

    // The store still works, with an identity of its own that was never stored.
    auto& next = makeStore();
    EXPECT_NE(next.identity().id(), store.identity().id());
    EXPECT_TRUE(std::filesystem::is_directory(identityItem()));

    // No invite on a key the next start will not have; the reason is shown again even after
    // another error took its place.
    onMain([&] { store.setLastError("something else"); });
    onMain([&] { store.startPairing(); });
    EXPECT_FALSE(onMain([&] { return store.pairingToken().has_value(); }));
    EXPECT_FALSE(onMain([&] { return store.pairing().has_value(); }));
    EXPECT_EQ(onMain([&] { return store.lastError(); }), "Couldn't read the host identity: Is a directory");
}

TEST_F(HostStoreTest, ConsumingTheInviteRefusesEverythingButAMatchingProof)
{
    auto& store = makeStore();
    const Data hostKey = store.identity().publicKey();
    const Identity known = Identity::generate();
    onMain([&] { store.addDevice(known.publicKey(), "Known", "iOS"); });
    settle();
    onMain([&] { store.startPairing(); });
    const Data token = onMain([&] { return *store.pairingToken(); });

    const auto modified = [&](auto change) {
        auto hello = phoneHello(hostKey, token);
        change(hello);
        return hello;
    };
    struct Case
    {
        const char* name;
        Handshake::ClientHello hello;
    } const cases[] = {
        {"no proof", phoneHello(hostKey, std::nullopt)},
        {"a proof over another token", phoneHello(hostKey, Data(32, 7))},
        {"another host", phoneHello(Identity::generate().publicKey(), token)},
        {"version 2", modified([](auto& h) { h.v = 2; })},
        {"a short device key", modified([](auto& h) { h.deviceKey.pop_back(); })},
        {"a short ephemeral key", modified([](auto& h) { h.eph.resize(31); })},
        {"a proof with one bit changed", modified([](auto& h) { (*h.pairProof)[31] ^= 1; })},
        {"a device already paired", phoneHello(hostKey, token, known)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(onMain([&] { return store.consumeInvite(c.hello); }));
        EXPECT_EQ(onMain([&] { return store.pairingToken(); }), token);
    }
    EXPECT_EQ(onMain([&] { return store.consumeInvite(phoneHello(hostKey, token)); }), token);
    EXPECT_FALSE(onMain([&] { return store.pairing().has_value() || store.pairingExpires().has_value(); }));
    EXPECT_FALSE(onMain([&] { return store.consumeInvite(phoneHello(hostKey, token)); }));
}

TEST_F(HostStoreTest, TwoPhonesProvingOneInviteAtOnceAdmitExactlyOne)
{
    auto& store = makeStore();
    const Data hostKey = store.identity().publicKey();
    for (int round = 0; round < 50; ++round) {
        onMain([&] { store.startPairing(); });
        const Data token = onMain([&] { return *store.pairingToken(); });
        const auto helloA = phoneHello(hostKey, token);
        const auto helloB = phoneHello(hostKey, token);

        std::atomic<int> ready{0};
        std::optional<Data> resultA;
        std::optional<Data> resultB;
        const auto phone = [&](const Handshake::ClientHello& hello, std::optional<Data>& result) {
            ready.fetch_add(1);
            while (ready.load() < 2) {
                std::this_thread::yield();
            }
            result = onMain([&] { return store.consumeInvite(hello); });
        };
        std::thread a(phone, std::cref(helloA), std::ref(resultA));
        std::thread b(phone, std::cref(helloB), std::ref(resultB));
        a.join();
        b.join();
        ASSERT_NE(resultA.has_value(), resultB.has_value()) << "round " << round;
        EXPECT_EQ(resultA ? *resultA : *resultB, token);
    }
}

TEST_F(HostStoreTest, ObserversHearChangedFieldsAndEveryInPlaceChange)
{
    auto& store = makeStore();
    std::vector<HostStore::Field> heard;
    const auto id =
        onMain([&] { return store.addObserver([&](HostStore::Field field) { heard.push_back(field); }); });
    using F = HostStore::Field;

    onMain([&] {
        store.setPort(47100);
        store.setPort(47100);
        store.setLastError(std::nullopt);
        store.setLastError("Can't accept connections: Address in use");
        store.setLastError("Can't accept connections: Address in use");
        store.clearPairing(); // nothing on offer: no change
        store.startPairing();
        store.clearPairing();
        store.touch(keyOf(5)); // unknown device: nothing changes
        store.addDevice(keyOf(1), "Ann's iPhone", "iOS");
        store.renameDevice(keyOf(1), "Ann's iPhone"); // the name it has: nothing is written
    });
    settle();
    onMain([&] { store.adjustConnected("x", -1); });
    EXPECT_EQ(heard, (std::vector<F>{F::port, F::lastError, F::pairing, F::pairingExpires, F::pairing,
                                     F::pairingExpires, F::devices, F::connected}));

    onMain([&] {
        store.removeObserver(id);
        store.setPort(1);
    });
    EXPECT_EQ(heard.size(), 8u);
}

TEST_F(HostStoreTest, OpenAtLoginWritesTheAutostartEntryOrReportsWhyNot)
{
    auto& store = makeStore();
    onMain([&] { store.setOpenAtLogin(true); });
    EXPECT_TRUE(loginItemEnabled());
    onMain([&] { store.setOpenAtLogin(false); });
    EXPECT_FALSE(std::filesystem::exists(loginItemFile()));
    EXPECT_FALSE(onMain([&] { return store.lastError().has_value(); }));

    // A file where the autostart folder belongs.
    std::filesystem::remove_all(loginItemFile().parent_path());
    m_temp.write(loginItemFile().parent_path().lexically_relative(m_temp.path()), "");
    onMain([&] { store.setOpenAtLogin(true); });
    const auto error = onMain([&] { return store.lastError(); });
    ASSERT_TRUE(error.has_value());
    EXPECT_TRUE(error->starts_with("Couldn't change Open at Login: ")) << *error;
}

TEST(LanAddresses, TheRealListIsReadAndNeverOffersTheLoopback)
{
    const LanInterfaces real = readLanInterfaces();
    ASSERT_TRUE(real.interfaces.has_value());
    bool sawLoopback = false;
    for (const auto& entry : *real.interfaces) {
        sawLoopback |= entry.family == AF_INET && entry.address == "127.0.0.1";
    }
    EXPECT_TRUE(sawLoopback);
    for (const auto& address : lanAddresses(real)) {
        EXPECT_FALSE(address.starts_with("127.")) << address;
    }
    EXPECT_FALSE(computerName().empty());
}

} // namespace
} // namespace lw
