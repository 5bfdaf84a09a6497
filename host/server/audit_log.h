#pragma once

// The host's audit log: one line per action a device takes on this computer, per answer
// at the pairing prompt, per device paired or removed, and for an installed update.
// File `audit.log` in the app folder, UTF-8, one entry per line:
//
//   <UTC time, whole seconds, "2025-03-01T09:05:07Z">\t<device>\t<action>[\t<detail>]\n
//
// Every line is appended with a single write() on a descriptor opened with O_APPEND, so
// lines from several threads (and processes) never interleave, and the file is never
// truncated, rotated or recreated. CR, LF and TAB inside the fields become spaces: a
// device picks its own name when it asks to pair, and a name holding a line feed and a
// tab would otherwise forge whole entries. Bytes that are not valid UTF-8 become U+FFFD,
// and the reader skips any line that is not valid UTF-8 (one cut short by a full disk).
// When the file does not end with a line feed (a write cut short), the next entry begins
// with one, so it starts on a line of its own.
//
// A line that can't be written is lost, and the caller goes on; that writing has started to fail
// is said once (the failure report, which the host turns into its last error), and that it works
// again once a line is written again.
//
// Thread-safety: an AuditLog holds its path, its clock and the failure report shared by its
// copies; any number of threads may call audit() and recentAudit() at once. The injected clock
// and the report must be safe to call from any thread.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace lw {

class AuditLog
{
public:
    using Clock = std::function<std::chrono::system_clock::time_point()>;
    // Told once when a line can't be written after the last one was (the sentence:
    // writeFailed and the reason), and once when a line is written again (nothing). Called on
    // the writing thread, in the order of the changes, never twice in a row with a sentence.
    using FailureReport = std::function<void(std::optional<std::string> sentence)>;

    // The sentence of a failed write; the reason follows ("No space left on device.").
    static constexpr std::string_view writeFailed = "Couldn't write the activity log: ";

    // `folder` is the app folder; it is not created here (the host state creates it at
    // start), so a missing folder is an error, not a new empty log somewhere else.
    explicit AuditLog(
        std::filesystem::path folder, Clock clock = [] { return std::chrono::system_clock::now(); });

    // Appends one line. Callers may ignore the result (a line that cannot be written is
    // lost and the caller goes on); it is the open or write error, empty on success.
    // An empty detail still adds its tab; an absent one adds none.
    std::error_code audit(std::string_view action, std::string_view device,
                          std::optional<std::string_view> detail = std::nullopt) const;

    // The last `count` non-empty lines, newest first, without their line feeds. Empty
    // when the file is missing or unreadable; a line that is not valid UTF-8 is skipped. Reads
    // the whole file.
    std::vector<std::string> recentAudit(std::size_t count) const;

    const std::filesystem::path& path() const { return m_path; }

    // Sets where failures are said, for this log and every copy of it. Any thread.
    void setFailureReport(FailureReport report) const;

private:
    struct Failures;
    std::error_code appendLine(std::string_view action, std::string_view device,
                               std::optional<std::string_view> detail) const;

    std::filesystem::path m_path;
    Clock m_clock;
    std::shared_ptr<Failures> m_failures;
};

// "2025-03-01T09:05:07Z": UTC, fractions of a second dropped.
std::string auditTimeText(std::chrono::system_clock::time_point time);

} // namespace lw
