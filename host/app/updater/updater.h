#pragma once
// Keeps the app up to date from the update service. A check reads the feed
// ("<base>/mac/latest.json") and offers a newer build; an install downloads its archive
// while hashing it, checks the digest against the feed and an Ed25519 signature over the
// build and digest, unpacks it into a private work folder, starts the relaunch script
// (relaunch.h) that swaps the app folders once this process has ended, writes the audit
// line and ends the process.
//
// Nothing unsigned is ever unpacked: without a signing key compiled in every install is
// refused. Every fetch has a total time limit and the archive a largest size; a download
// that fails or is refused is removed, with the work folder, so nothing is left in the cache. The app replaces itself only when it runs from a folder named
// `Lanternwick.app` (its executable at `Lanternwick.app/Lanternwick`), so a build tree or
// a system folder is never moved away.
//
// Thread-safety: the state lives on the main queue; call every member there. The network
// waits run on the I/O pool and the signature check and unpacking on the blocking pool,
// each posting its result back to the main queue. Made with make(); the work in flight
// holds the updater weakly.

#include "host/app/updater/update_feed.h"
#include "host/server/audit_log.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace lw {

class HttpsFetcher;
class Timer;

class Updater : public std::enable_shared_from_this<Updater>
{
public:
    static constexpr const char* defaultBaseUrl = "https://updates.lanternwick.app";
    static constexpr const char* feedPath = "/mac/latest.json";
    static constexpr std::chrono::seconds checkInterval{21600};
    static constexpr std::chrono::seconds feedTimeout{20};
    static constexpr std::size_t maxFeedSize = 1024 * 1024;
    // The longest pause in a download before it is given up.
    static constexpr std::chrono::seconds downloadIdleTimeout{60};
    // Past these an archive download is given up, whatever the server sends: a real archive is
    // a few tens of megabytes and arrives in minutes, while a server streaming without end
    // would fill the disk, and one sending a byte now and then would keep the install busy for
    // days.
    static constexpr std::size_t maxArchiveSize = 1024ull * 1024 * 1024;
    static constexpr std::chrono::minutes archiveTimeout{30};
    // The signature is 64 bytes; a fetch of it ends within this, pauses or not.
    static constexpr std::chrono::seconds signatureTimeout{60};

    struct Setup
    {
        std::string baseUrl = defaultBaseUrl;
        // The key update signatures must verify under.
        std::optional<std::array<std::uint8_t, 32>> publicKey = compiledUpdateKey();
        // A PEM file of certificate authorities trusted on top of the system's (tests).
        std::string extraTrustedCaFile;
        std::int64_t build = currentBuild();
        // The folder holding the running executable; empty when it cannot be found.
        std::filesystem::path bundle = runningBundle();
        // Where downloads and work folders go; empty for cacheFolder().
        std::filesystem::path cacheFolder;
        // Where the "installing build" line goes; none, no line.
        std::shared_ptr<const AuditLog> audit;
        // Whether no phone is connected, for the install an automatic check may start.
        std::function<bool()> nobodyConnected;
        // Ends the process once the relaunch script runs; `_exit(0)` when empty.
        std::function<void()> exitProcess;
        // The download limits; tests make them small.
        std::size_t maxArchive = maxArchiveSize;
        std::chrono::milliseconds archiveTime = archiveTimeout;
        std::chrono::milliseconds signatureTime = signatureTimeout;
    };

    using Finished = std::function<void()>;

    static std::shared_ptr<Updater> make(Setup setup);
    ~Updater();
    Updater(const Updater&) = delete;
    Updater& operator=(const Updater&) = delete;

    // One automatic check now, then one every checkInterval, for the life of the updater.
    void start();

    // Reads the feed and updates `available`. `finished`, when given, runs on the main
    // queue once the check is over, whatever its outcome.
    void check(bool automatic, Finished finished = {});

    // Installs the release on offer now. Returns at once when nothing is on offer, an
    // install is already running or the release's url is not an http(s) URL. On success the
    // process ends; `finished` runs (on the main queue) only when it does not.
    void install(Finished finished = {});

    const std::optional<Release>& available() const { return m_available; }
    bool busy() const { return m_busy; }
    const std::optional<std::string>& lastError() const { return m_lastError; }
    // The last check read the feed and found no build above this one; false from the start
    // of the next check.
    bool upToDate() const { return m_upToDate; }

    // Runs on the main queue after `available`, `busy` or `lastError` changed (the menu).
    void setObserver(std::function<void()> observer) { m_observer = std::move(observer); }

    // The folder holding this process's executable (links resolved), or empty.
    static std::filesystem::path runningBundle();

private:
    struct Install;

    explicit Updater(Setup setup);

    void notify();
    HttpsFetcher& fetcher();
    void checked(bool automatic, std::error_code error, unsigned status, const std::string& body);
    void downloaded(std::shared_ptr<Install> job, std::error_code error, std::string digestHex);
    void signatureFetched(std::shared_ptr<Install> job, std::error_code error, unsigned status,
                          std::string signature);
    void unpacked(std::shared_ptr<Install> job, std::optional<std::string> failure);
    void fail(const std::shared_ptr<Install>& job, std::string message);

    const Setup m_setup;
    std::unique_ptr<HttpsFetcher> m_fetcher;
    std::unique_ptr<Timer> m_timer;
    std::function<void()> m_observer;
    std::optional<Release> m_available;
    bool m_busy = false;
    std::optional<std::string> m_lastError;
    bool m_upToDate = false;
};

// The sentences a check or an install can end with.
namespace updateText {
inline constexpr const char* checkFailed = "Couldn't check for updates: ";
// What the menu says after a check the user asked for found nothing newer.
inline constexpr const char* upToDate = "Lanternwick is up to date.";
inline constexpr const char* downloadFailed = "Couldn't download the update: ";
inline constexpr const char* notInBundle =
    "Lanternwick isn't running from its Lanternwick.app folder, so it can't replace itself.";
inline constexpr const char* mismatch = "The download didn't match. Try again later.";
inline constexpr const char* unpackFailed = "Couldn't unpack the update.";
inline constexpr const char* notSigned = "The update isn't signed by Lanternwick's developer.";
} // namespace updateText

} // namespace lw
