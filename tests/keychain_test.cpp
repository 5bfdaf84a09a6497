#include "kit/link/keychain.h"

#include "platform/keychain_store.h"
#include "tests/support/hex.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace lw {
namespace {

namespace fs = std::filesystem;

Data readFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return Data(std::istreambuf_iterator<char>(in), {});
}

void writeFile(const fs::path& path, const Data& data)
{
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

mode_t modeOf(const fs::path& path)
{
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

// A private data folder per test (XDG_DATA_HOME points into it) and the default
// service name restored afterwards.
class KeychainTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/lw-keychain-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        m_root = pattern;
        if (const char* old = std::getenv("XDG_DATA_HOME"))
            m_oldDataHome = old;
        ::setenv("XDG_DATA_HOME", (m_root / "data").c_str(), 1);
        Keychain::setService(std::string(Keychain::hostService));
    }

    void TearDown() override
    {
        if (m_oldDataHome)
            ::setenv("XDG_DATA_HOME", m_oldDataHome->c_str(), 1);
        else
            ::unsetenv("XDG_DATA_HOME");
        Keychain::setService(std::string(Keychain::defaultService));
        std::error_code ignored;
        fs::remove_all(m_root, ignored);
    }

    fs::path folder() const { return m_root / "data" / "Lanternwick" / "keychain" / std::string(Keychain::hostService); }

    fs::path m_root;
    std::optional<std::string> m_oldDataHome;
};

TEST_F(KeychainTest, IdentityIsCreatedOnceAndStoredPrivately)
{
    const Identity first = Keychain::identity("host.identity");
    const fs::path item = folder() / "host.identity";
    ASSERT_TRUE(fs::exists(item));
    const Data stored = readFile(item);
    const auto raw = first.rawRepresentation();
    EXPECT_EQ(stored, Data(raw.bytes().begin(), raw.bytes().end()));
    EXPECT_EQ(modeOf(item), 0600U);
    EXPECT_EQ(modeOf(folder()), 0700U);

    EXPECT_EQ(Keychain::identity("host.identity").publicKey(), first.publicKey());
    // What is on disk is what a new process would load.
    EXPECT_EQ(Identity::fromRawRepresentation(stored).id(), first.id());
    // No temporary file is left behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(folder()), fs::directory_iterator()), 1);
}

TEST_F(KeychainTest, AnExistingKeyIsLoadedNotReplaced)
{
    const Identity existing = Identity::generate();
    ASSERT_TRUE(Keychain::write(existing.rawRepresentation().bytes(), "host.identity"));
    EXPECT_EQ(Keychain::identity("host.identity").id(), existing.id());
}

TEST_F(KeychainTest, AnItemOfTheWrongLengthIsKeptAsideAndReplaced)
{
    const Data damaged(31, 0x5A);
    ASSERT_TRUE(Keychain::write(damaged, "host.identity"));
    const Identity made = Keychain::identity("host.identity");
    const auto raw = made.rawRepresentation();
    EXPECT_EQ(readFile(folder() / "host.identity"), Data(raw.bytes().begin(), raw.bytes().end()));
    EXPECT_EQ(readFile(folder() / "host.identity.bad"), damaged);
}

// A read error must never be taken for "no item": minting a new key would change
// the host's id and unpair every phone.
TEST_F(KeychainTest, AnItemThatCannotBeReadIsAnErrorAndNothingIsReplaced)
{
    fs::create_directories(folder());
    const fs::path target = m_root / "elsewhere";
    writeFile(target, Data(32, 0x11));

    struct Case {
        const char* name;
        std::function<void(const fs::path&)> plant;
    };
    const Case cases[] = {
        {"a folder", [](const fs::path& item) { fs::create_directory(item); }},
        {"a symbolic link", [&](const fs::path& item) { fs::create_symlink(target, item); }},
        {"a FIFO", [](const fs::path& item) { ASSERT_EQ(::mkfifo(item.c_str(), 0600), 0); }},
        {"a file too big to be an item",
            [](const fs::path& item) { writeFile(item, Data(KeychainStore::maxItemSize + 1, 1)); }},
    };
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string account = "identity-" + std::to_string(index++);
        const fs::path item = folder() / account;
        c.plant(item);
        const auto status = fs::symlink_status(item).type();

        EXPECT_THROW((void)Keychain::read(account), KeychainError);
        EXPECT_THROW((void)Keychain::identity(account), KeychainError);
        EXPECT_THROW((void)Keychain::identity(account), KeychainError); // not remembered
        EXPECT_EQ(fs::symlink_status(item).type(), status);
        EXPECT_FALSE(fs::exists(folder() / (account + ".bad")));
    }
    EXPECT_EQ(readFile(target), Data(32, 0x11)); // the link's target is untouched
}

TEST_F(KeychainTest, AFolderInTheWayIsAnError)
{
    // The service folder itself is a symbolic link: not followed, not "no item".
    fs::create_directories(folder().parent_path());
    fs::create_directory(m_root / "other");
    fs::create_symlink(m_root / "other", folder());
    EXPECT_THROW((void)Keychain::read("host.identity"), KeychainError);
    EXPECT_THROW((void)Keychain::identity("host.identity"), KeychainError);
    EXPECT_FALSE(Keychain::write(Data(4, 1), "relay.token"));
    EXPECT_TRUE(fs::is_empty(m_root / "other"));
}

TEST_F(KeychainTest, WriteReadAndRemove)
{
    EXPECT_FALSE(Keychain::read("relay.token").has_value());
    ASSERT_TRUE(Keychain::write(test::bytesOf("first"), "relay.token"));
    EXPECT_EQ(Keychain::read("relay.token"), test::bytesOf("first"));
    ASSERT_TRUE(Keychain::write(test::bytesOf("second, longer"), "relay.token"));
    EXPECT_EQ(Keychain::read("relay.token"), test::bytesOf("second, longer"));
    ASSERT_TRUE(Keychain::write(Data{}, "relay.token"));
    EXPECT_EQ(Keychain::read("relay.token"), Data{});

    Keychain::remove("relay.token");
    EXPECT_FALSE(Keychain::read("relay.token").has_value());
    Keychain::remove("relay.token"); // no item: nothing happens
}

TEST_F(KeychainTest, ItemsAreVisibleOnlyUnderTheirService)
{
    ASSERT_TRUE(Keychain::write(test::bytesOf("token"), "relay.token"));
    const Identity host = Keychain::identity("host.identity");
    Keychain::setService("com.marrowby.lanternwick.other");
    EXPECT_FALSE(Keychain::read("relay.token").has_value());
    EXPECT_NE(Keychain::identity("host.identity").id(), host.id());
    Keychain::setService(std::string(Keychain::hostService));
    EXPECT_EQ(Keychain::read("relay.token"), test::bytesOf("token"));
}

TEST_F(KeychainTest, ModesHoldWhateverTheUmaskAndFolderStartedAs)
{
    fs::create_directories(folder());
    fs::permissions(folder(), fs::perms(0755));
    const mode_t oldMask = ::umask(0);
    const bool written = Keychain::write(test::bytesOf("x"), "relay.token");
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
    }
    EXPECT_THROW(KeychainStore(m_root, "../x"), std::invalid_argument);
}

// The process dies after the temporary file is synced and before the rename:
// the item keeps its old content, and the next write succeeds and clears the
// leftover copy of the secret.
TEST_F(KeychainTest, ACrashBetweenWriteAndRenameKeepsTheOldItem)
{
    // Forked without re-running the test, so the child writes into this test's folder.
    GTEST_FLAG_SET(death_test_style, "fast");
    const KeychainStore store(KeychainStore::defaultRoot(), Keychain::hostService);
    store.write(test::bytesOf("old"), "relay.token");

    const KeychainStore crashing(KeychainStore::defaultRoot(), Keychain::hostService, [] { std::_Exit(3); });
    EXPECT_EXIT(crashing.write(test::bytesOf("new"), "relay.token"), ::testing::ExitedWithCode(3), "");

    EXPECT_EQ(store.read("relay.token"), test::bytesOf("old"));
    int leftovers = 0;
    for (const auto& entry : fs::directory_iterator(folder())) {
        if (entry.path().filename().string().starts_with(".relay.token.tmp-")) {
            ++leftovers;
            EXPECT_EQ(readFile(entry.path()), test::bytesOf("new")); // synced before the crash
            EXPECT_EQ(modeOf(entry.path()), 0600U);
        }
    }
    EXPECT_EQ(leftovers, 1);

    store.write(test::bytesOf("newer"), "relay.token");
    EXPECT_EQ(store.read("relay.token"), test::bytesOf("newer"));
    EXPECT_EQ(std::distance(fs::directory_iterator(folder()), fs::directory_iterator()), 1);
}

TEST(KeychainStoreRoot, FollowsXdgDataHome)
{
    const char* old = std::getenv("XDG_DATA_HOME");
    const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
    ::setenv("XDG_DATA_HOME", "/srv/data", 1);
    EXPECT_EQ(KeychainStore::defaultRoot(), fs::path("/srv/data/Lanternwick/keychain"));
    ::setenv("XDG_DATA_HOME", "relative", 1); // not absolute: ignored
    EXPECT_EQ(KeychainStore::defaultRoot(), fs::path(std::getenv("HOME")) / ".local/share/Lanternwick/keychain");
    if (saved)
        ::setenv("XDG_DATA_HOME", saved->c_str(), 1);
    else
        ::unsetenv("XDG_DATA_HOME");
}

} // namespace
} // namespace lw
