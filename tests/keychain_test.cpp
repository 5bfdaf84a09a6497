#include "kit/link/keychain.h"
#include "platform/keychain_store.h"
#include "platform/paths.h"
#include "tests/support/hex.h"
#include "tests/support/temp_folder.h"

#include <csignal>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <set>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace lw {
namespace {

namespace fs = std::filesystem;

using test::bytesOf;

Data readBytes(const fs::path& path)
{
    return bytesOf(test::readFile(path));
}

void writeBytes(const fs::path& path, const Data& data)
{
    test::writeFile(path, std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
}

using test::modeOf;

Data rawOf(const Identity& identity)
{
    const auto raw = identity.rawRepresentation();
    return Data(raw.bytes().begin(), raw.bytes().end());
}

// A private data folder per test and the host's service name, the default service
// name restored afterwards.
class KeychainTest : public ::testing::Test
{
protected:
    KeychainTest() { Keychain::setService(std::string(Keychain::hostService)); }
    ~KeychainTest() override { Keychain::setService(std::string(Keychain::defaultService)); }

    fs::path folder() const
    {
        return m_temp / "data" / "Lanternwick" / "keychain" / std::string(Keychain::hostService);
    }

    test::TempFolder m_temp;
    PathsOverride m_paths{m_temp / "data", m_temp / "config"};
};

TEST_F(KeychainTest, IdentityIsCreatedOnceAndStoredPrivately)
{
    const Identity first = Keychain::identity("host.identity");
    const fs::path item = folder() / "host.identity";
    ASSERT_TRUE(fs::exists(item));
    EXPECT_EQ(readBytes(item), rawOf(first));
    EXPECT_EQ(modeOf(item), 0600U);
    EXPECT_EQ(modeOf(folder()), 0700U);
    EXPECT_EQ(modeOf(folder().parent_path()), 0700U);

    EXPECT_EQ(Keychain::identity("host.identity").publicKey(), first.publicKey());
    // What is on disk is what the next start loads.
    EXPECT_EQ(KeychainStore(KeychainStore::defaultRoot(), Keychain::hostService).read("host.identity"),
              rawOf(first));
    EXPECT_EQ(std::distance(fs::directory_iterator(folder()), fs::directory_iterator()), 1);
}

TEST_F(KeychainTest, AnExistingKeyIsLoadedNotReplaced)
{
    const Identity existing = Identity::generate();
    ASSERT_TRUE(Keychain::write(rawOf(existing), "host.identity"));
    EXPECT_EQ(Keychain::identity("host.identity").id(), existing.id());
    EXPECT_EQ(readBytes(folder() / "host.identity"), rawOf(existing));
}

TEST_F(KeychainTest, FirstCallersOnSeveralThreadsGetOneIdentity)
{
    std::vector<std::string> ids(8);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < ids.size(); ++i) {
        threads.emplace_back([&ids, i] { ids[i] = Keychain::identity("host.identity").id(); });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), 1U);
    EXPECT_EQ(Identity::fromRawRepresentation(readBytes(folder() / "host.identity")).id(), ids[0]);
}

// A damaged item cannot be a key; it is kept aside for inspection and replaced.
TEST_F(KeychainTest, AnItemOfTheWrongLengthIsKeptAsideAndReplaced)
{
    const Data cases[] = {Data{}, Data(31, 0x5A), Data(33, 0x5A)};
    int index = 0;
    for (const Data& damaged : cases) {
        SCOPED_TRACE(damaged.size());
        const std::string account = "identity-" + std::to_string(index++);
        ASSERT_TRUE(Keychain::write(damaged, account));
        const Identity made = Keychain::identity(account);
        EXPECT_EQ(readBytes(folder() / account), rawOf(made));
        EXPECT_EQ(readBytes(folder() / (account + ".bad")), damaged);
    }
}

// A read error must never be taken for "no item": a new key would change the
// host's id and unpair every phone.
TEST_F(KeychainTest, AnItemThatCannotBeReadIsAnErrorAndNothingIsReplaced)
{
    fs::create_directories(folder());
    const fs::path target = m_temp / "elsewhere";
    writeBytes(target, Data(32, 0x11));

    struct Case
    {
        const char* name;
        std::function<void(const fs::path&)> plant;
        std::errc error;
    };
    const Case cases[] = {
        {"a folder", [](const fs::path& item) { fs::create_directory(item); }, std::errc::is_a_directory},
        {"a symbolic link to a valid key", [&](const fs::path& item) { fs::create_symlink(target, item); },
         std::errc::too_many_symbolic_link_levels},
        {"a FIFO", [](const fs::path& item) { ASSERT_EQ(::mkfifo(item.c_str(), 0600), 0); },
         std::errc::invalid_argument},
        {"a file too big to be an item",
         [](const fs::path& item) { writeBytes(item, Data(KeychainStore::maxItemSize + 1, 1)); },
         std::errc::file_too_large},
    };
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string account = "identity-" + std::to_string(index++);
        const fs::path item = folder() / account;
        c.plant(item);
        const auto type = fs::symlink_status(item).type();

        try {
            (void)Keychain::read(account);
            ADD_FAILURE() << "read";
        } catch (const FileError& error) {
            EXPECT_EQ(error.code(), std::make_error_code(c.error));
            EXPECT_NE(std::string(error.what()).find(item.string()), std::string::npos) << error.what();
        }
        EXPECT_THROW((void)Keychain::identity(account), FileError);
        EXPECT_THROW((void)Keychain::identity(account), FileError); // a failure is not remembered
        EXPECT_EQ(fs::symlink_status(item).type(), type);
        EXPECT_FALSE(fs::exists(folder() / (account + ".bad")));
    }
    EXPECT_EQ(readBytes(target), Data(32, 0x11)); // the link's target is untouched
}

TEST_F(KeychainTest, WriteReadAndRemove)
{
    EXPECT_FALSE(Keychain::read("relay.token").has_value());
    ASSERT_TRUE(Keychain::write(bytesOf("first"), "relay.token"));
    EXPECT_EQ(Keychain::read("relay.token"), bytesOf("first"));
    ASSERT_TRUE(Keychain::write(bytesOf("second, longer"), "relay.token"));
    EXPECT_EQ(Keychain::read("relay.token"), bytesOf("second, longer"));
    ASSERT_TRUE(Keychain::write(Data{}, "relay.token"));
    EXPECT_EQ(Keychain::read("relay.token"), Data{});

    Keychain::remove("relay.token");
    EXPECT_FALSE(Keychain::read("relay.token").has_value());
    Keychain::remove("relay.token"); // no item: nothing happens

    const Identity before = Keychain::identity("host.identity");
    Keychain::remove("host.identity");
    EXPECT_FALSE(fs::exists(folder() / "host.identity"));
    EXPECT_NE(Keychain::identity("host.identity").id(), before.id());

    // A folder in the item's place is neither replaced nor taken for the item.
    fs::create_directory(folder() / "blocked");
    EXPECT_FALSE(Keychain::write(bytesOf("x"), "blocked"));
    EXPECT_TRUE(fs::is_directory(folder() / "blocked"));
    EXPECT_FALSE(Keychain::write(Data(KeychainStore::maxItemSize + 1, 0), "relay.token"));
}

TEST_F(KeychainTest, ItemsAreVisibleOnlyUnderTheirService)
{
    ASSERT_TRUE(Keychain::write(bytesOf("token"), "relay.token"));
    const Identity host = Keychain::identity("host.identity");
    Keychain::setService("com.marrowby.lanternwick.other");
    EXPECT_FALSE(Keychain::read("relay.token").has_value());
    EXPECT_NE(Keychain::identity("host.identity").id(), host.id());
    Keychain::setService(std::string(Keychain::hostService));
    EXPECT_EQ(Keychain::read("relay.token"), bytesOf("token"));
    EXPECT_EQ(Keychain::identity("host.identity").id(), host.id());
}

TEST_F(KeychainTest, ModesHoldWhateverTheUmaskAndTheFolderStartedAs)
{
    fs::create_directories(folder());
    fs::permissions(folder(), fs::perms(0755));
    const mode_t oldMask = ::umask(0);
    const bool written = Keychain::write(bytesOf("x"), "relay.token");
    ::umask(oldMask);
    ASSERT_TRUE(written);
    EXPECT_EQ(modeOf(folder()), 0700U);
    EXPECT_EQ(modeOf(folder() / "relay.token"), 0600U);
}

TEST_F(KeychainTest, RefusesNamesThatAreNotPlainFileNames)
{
    for (const char* account : {"", ".", "..", "../escape", "a/b", ".hidden"}) {
        SCOPED_TRACE(account);
        EXPECT_THROW((void)Keychain::read(account), std::invalid_argument);
        EXPECT_THROW((void)Keychain::write(bytesOf("x"), account), std::invalid_argument);
    }
    EXPECT_THROW(KeychainStore(m_temp.path(), "../x"), std::invalid_argument);
    EXPECT_FALSE(fs::exists(m_temp / "x"));
}

// A process killed at any point while it rewrites the item, including between
// writing the new file and renaming it into place, leaves a whole item: the old
// value or the new one, and a store that still reads and writes.
TEST_F(KeychainTest, AProcessKilledWhileWritingLeavesAWholeItem)
{
    const KeychainStore store(KeychainStore::defaultRoot(), Keychain::hostService);
    const Data a(32, 0xAA);
    const Data b(32, 0xBB);
    store.write(a, "host.identity");

    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(pipeFds[0]);
        for (int i = 0;; ++i) {
            store.write(i % 2 == 0 ? b : a, "host.identity");
            if (::write(pipeFds[1], "w", 1) != 1) {
                std::_Exit(1);
            }
        }
    }
    ::close(pipeFds[1]);
    // Whatever happens below, the child does not outlive the test.
    struct Reaper
    {
        pid_t child;
        int readEnd;
        int status = 0;
        void reap()
        {
            if (child > 0) {
                ::kill(child, SIGKILL);
                ::waitpid(child, &status, 0);
                ::close(readEnd);
                child = 0;
            }
        }
        ~Reaper() { reap(); }
    } reaper{child, pipeFds[0]};

    // Let it finish some writes, so the kill lands in the middle of a later one.
    char done = 0;
    for (int i = 0; i < 25; ++i) {
        ASSERT_EQ(::read(pipeFds[0], &done, 1), 1);
    }
    reaper.reap();
    EXPECT_TRUE(WIFSIGNALED(reaper.status));

    const auto item = store.read("host.identity");
    ASSERT_TRUE(item.has_value());
    EXPECT_TRUE(*item == a || *item == b) << item->size() << " bytes";
    EXPECT_EQ(rawOf(Keychain::identity("host.identity")), *item);

    // A leftover temporary file of a write that never reached its rename changes
    // nothing either.
    writeBytes(folder() / ".host.identity.tmp-Ab12Cd", Data(32, 0xCC));
    EXPECT_EQ(store.read("host.identity"), item);
    store.write(a, "host.identity");
    EXPECT_EQ(store.read("host.identity"), a);
}

TEST(KeychainStoreRoot, IsInsideTheAppFolder)
{
    test::TempFolder temp;
    PathsOverride paths(temp / "data", temp / "config");
    EXPECT_EQ(KeychainStore::defaultRoot(), temp / "data" / "Lanternwick" / "keychain");
}

} // namespace
} // namespace lw
