#include "host/app/updater/updater.h"

#include "host/app/updater/relaunch.h"
#include "host/app/updater/update_archive.h"
#include "host/app/updater/update_failure.h"
#include "host/server/relay_transport.h"
#include "platform/dispatch.h"
#include "platform/file_error.h"
#include "platform/paths.h"
#include "platform/unique_fd.h"

#include <boost/asio/io_context.hpp>
#include <cerrno>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace lw {

namespace {

// A download on its way to disk: written and hashed piece by piece on one strand.
struct DownloadSink
{
    explicit DownloadSink(int fd) : file(fd) {}
    UniqueFd file;
    crypto::Sha256Hasher hasher;

    std::error_code write(std::string_view piece)
    {
        hasher.update(crypto::bytesOf(piece));
        while (!piece.empty()) {
            const ssize_t written = ::write(file.get(), piece.data(), piece.size());
            if (written < 0) {
                if (errno == EINTR) {
                    continue;
                }
                return {errno, std::generic_category()};
            }
            piece.remove_prefix(static_cast<std::size_t>(written));
        }
        return {};
    }
};

std::string lowercase(std::string text)
{
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return text;
}

// The work folder, empty and private: whatever an earlier attempt left there is removed
// first (remove_all follows no link). Empty on success, else the reason.
std::optional<std::string> prepareWorkFolder(const std::filesystem::path& work)
{
    std::error_code error;
    std::filesystem::remove_all(work, error);
    if (!error && ::mkdir(work.c_str(), 0700) != 0) {
        error = {errno, std::generic_category()};
    }
    if (!error && ::chmod(work.c_str(), 0700) != 0) {
        error = {errno, std::generic_category()};
    }
    if (error) {
        return "Couldn't prepare the folder " + work.string() + ": " + error.message() + ".";
    }
    return std::nullopt;
}

// The new app must be a real executable file, not a link to one somewhere else.
bool holdsApp(const std::filesystem::path& work)
{
    struct stat info = {};
    const auto app = work / "Lanternwick.app" / "Lanternwick";
    return ::lstat(app.c_str(), &info) == 0 && S_ISREG(info.st_mode) && (info.st_mode & S_IXUSR) != 0;
}

} // namespace

struct Updater::Install
{
    Release release;
    Finished finished;
    std::filesystem::path archive;
    std::filesystem::path work;
    std::string digest; // lowercase hex of the download
};

std::shared_ptr<Updater> Updater::make(Setup setup)
{
    return std::shared_ptr<Updater>(new Updater(std::move(setup)));
}

Updater::Updater(Setup setup) : m_setup(std::move(setup)) {}

HttpsFetcher& Updater::fetcher()
{
    // Made at the first request: loading the trust store takes a tenth of a second, which the
    // app's start would otherwise pay before its tray icon shows.
    if (!m_fetcher) {
        m_fetcher = std::make_unique<HttpsFetcher>(ioContext().get_executor(), m_setup.extraTrustedCaFile);
    }
    return *m_fetcher;
}

Updater::~Updater() = default;

std::filesystem::path Updater::runningBundle()
{
    std::error_code error;
    const auto executable = std::filesystem::canonical("/proc/self/exe", error);
    if (error) {
        return {};
    }
    return executable.parent_path();
}

void Updater::notify()
{
    if (m_observer) {
        m_observer();
    }
}

void Updater::start()
{
    check(true);
    if (!m_timer) {
        std::weak_ptr<Updater> weak = weak_from_this();
        m_timer = std::make_unique<Timer>(Queue::main(), checkInterval, [weak] {
            if (auto self = weak.lock()) {
                self->check(true);
            }
        });
    }
}

void Updater::check(bool automatic, Finished finished)
{
    m_lastError.reset();
    m_upToDate = false;
    notify();
    // The body grows on the request's strand; the done function, the last thing run there,
    // hands it over to the main queue.
    auto body = std::make_shared<std::string>();
    std::weak_ptr<Updater> weak = weak_from_this();
    auto done = [weak, body, automatic, finished](std::error_code error, unsigned status) {
        Queue::main().async([weak, body, automatic, finished, error, status] {
            if (auto self = weak.lock()) {
                self->checked(automatic, error, status, *body);
            }
            if (finished) {
                finished();
            }
        });
    };
    HttpsFetcher::Limits limits;
    limits.total = feedTimeout;
    limits.maxBody = maxFeedSize;
    const bool started = fetcher().get(
        m_setup.baseUrl + feedPath, limits,
        [body](std::string_view piece) {
            body->append(piece);
            return std::error_code{};
        },
        done);
    if (!started) {
        done(std::make_error_code(std::errc::invalid_argument), 0);
    }
}

void Updater::checked(bool automatic, std::error_code error, unsigned status, const std::string& body)
{
    std::optional<std::string> failure;
    if (error) {
        if (!automatic) {
            m_lastError = checkFailureText(error);
            notify();
        }
        return;
    } else if (status != 200) {
        return;
    } else {
        auto decoded = decodeRelease(body);
        if (auto* problem = std::get_if<FeedError>(&decoded)) {
            failure = problem->description;
        } else {
            auto& release = std::get<Release>(decoded);
            if (release.build > m_setup.build) {
                m_available = std::move(release);
            } else {
                m_available.reset();
                m_upToDate = true;
            }
            notify();
        }
    }
    if (failure) {
        if (!automatic) {
            m_lastError = updateText::checkFailed + *failure;
            notify();
        }
        return;
    }
    // Only an app installed where the system keeps its applications updates by itself; no
    // Linux install lives there, so here the update waits in the menu.
    if (automatic && m_available && m_setup.nobodyConnected && m_setup.nobodyConnected() &&
        m_setup.bundle.string().starts_with("/Applications/")) {
        install();
    }
}

void Updater::install(Finished finished)
{
    if (!m_available || m_busy || !parseWebUrl(m_available->url, UrlScheme::web)) {
        if (finished) {
            finished();
        }
        return;
    }
    m_busy = true;
    notify();
    auto job = std::make_shared<Install>();
    job->release = *m_available;
    job->finished = std::move(finished);

    // Moving a folder of another name away (a build tree, /usr/bin) would wreck it.
    if (m_setup.bundle.empty() || m_setup.bundle.filename() != "Lanternwick.app") {
        fail(job, updateText::notInBundle);
        return;
    }
    std::filesystem::path cache;
    try {
        cache = m_setup.cacheFolder;
        if (cache.empty()) {
            cache = cacheFolder();
        } else {
            ensurePrivateFolder(cache);
        }
    } catch (const FileError& error) {
        fail(job, error.what());
        return;
    }
    const std::string stem = "lwk-update-" + std::to_string(job->release.build);
    job->archive = cache / (stem + ".zip");
    job->work = cache / stem;

    const int fd = ::open(job->archive.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        fail(job, "Couldn't save the download: " + std::error_code(errno, std::generic_category()).message() + ".");
        return;
    }
    auto sink = std::make_shared<DownloadSink>(fd);
    std::weak_ptr<Updater> weak = weak_from_this();
    HttpsFetcher::Limits limits;
    limits.idle = downloadIdleTimeout;
    limits.total = m_setup.archiveTime;
    limits.maxBody = m_setup.maxArchive;
    fetcher().get(
        job->release.url, limits, [sink](std::string_view piece) { return sink->write(piece); },
        [weak, job, sink](std::error_code error, unsigned) {
            std::string digest;
            if (!error) {
                digest = sha256Hex(sink->hasher.finish());
            }
            Queue::main().async([weak, job, error, digest] {
                if (auto self = weak.lock()) {
                    self->downloaded(job, error, digest);
                }
            });
        });
}

void Updater::downloaded(std::shared_ptr<Install> job, std::error_code error, std::string digestHex)
{
    if (error) {
        fail(job, updateText::downloadFailed + error.message() + ".");
        return;
    }
    if (digestHex != lowercase(job->release.sha256)) {
        fail(job, updateText::mismatch);
        return;
    }
    job->digest = std::move(digestHex);
    if (!m_setup.publicKey) {
        fail(job, updateText::notSigned);
        return;
    }
    // The signature is 64 bytes; anything much longer is not one.
    auto signature = std::make_shared<std::string>();
    std::weak_ptr<Updater> weak = weak_from_this();
    HttpsFetcher::Limits limits;
    limits.idle = downloadIdleTimeout;
    limits.total = m_setup.signatureTime;
    limits.maxBody = 4096;
    const bool started = fetcher().get(
        job->release.url + ".sig", limits,
        [signature](std::string_view piece) {
            signature->append(piece);
            return std::error_code{};
        },
        [weak, job, signature](std::error_code fetchError, unsigned status) {
            Queue::main().async([weak, job, signature, fetchError, status] {
                if (auto self = weak.lock()) {
                    self->signatureFetched(job, fetchError, status, *signature);
                }
            });
        });
    if (!started) {
        fail(job, updateText::notSigned);
    }
}

void Updater::signatureFetched(std::shared_ptr<Install> job, std::error_code error, unsigned status,
                               std::string signature)
{
    if (error || status != 200 || signature.size() != 64) {
        fail(job, updateText::notSigned);
        return;
    }
    std::weak_ptr<Updater> weak = weak_from_this();
    const auto key = *m_setup.publicKey;
    Queue::global().async([weak, job, key, signature = std::move(signature)] {
        std::optional<std::string> failure;
        const std::string text = signedUpdateText(job->release.build, job->digest);
        std::string problem;
        if (!crypto::ed25519Verify(key, crypto::bytesOf(text), crypto::bytesOf(signature))) {
            failure = updateText::notSigned;
        } else if (auto folderProblem = prepareWorkFolder(job->work)) {
            failure = std::move(folderProblem);
        } else if (!unpackUpdate(job->archive, job->work, problem)) {
            failure = updateText::unpackFailed;
        } else if (!holdsApp(job->work)) {
            failure = updateText::notSigned;
        }
        Queue::main().async([weak, job, failure] {
            if (auto self = weak.lock()) {
                self->unpacked(job, failure);
            }
        });
    });
}

void Updater::unpacked(std::shared_ptr<Install> job, std::optional<std::string> failure)
{
    if (failure) {
        fail(job, *failure);
        return;
    }
    if (auto error = startDetachedScript(relaunchScript(::getpid(), m_setup.bundle, job->work))) {
        fail(job, "Couldn't start the update: " + error.message() + ".");
        return;
    }
    // Unpacked: the archive is not needed any more.
    std::error_code ignored;
    std::filesystem::remove(job->archive, ignored);
    if (m_setup.audit) {
        m_setup.audit->audit("update", "Mac", "installing build " + std::to_string(job->release.build));
    }
    if (m_setup.exitProcess) {
        m_setup.exitProcess();
    } else {
        _exit(0);
    }
    // Only a test's exit returns.
    m_busy = false;
    notify();
    if (job->finished) {
        job->finished();
    }
}

void Updater::fail(const std::shared_ptr<Install>& job, std::string message)
{
    // A partial or refused download and a half-unpacked work folder would only take space: the
    // next install starts both afresh.
    std::error_code ignored;
    if (!job->archive.empty()) {
        std::filesystem::remove(job->archive, ignored);
    }
    if (!job->work.empty()) {
        std::filesystem::remove_all(job->work, ignored);
    }
    m_lastError = std::move(message);
    m_busy = false;
    notify();
    if (job->finished) {
        job->finished();
    }
}

} // namespace lw
