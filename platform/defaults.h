#pragma once

// User defaults: the host's few settings (`onboarded`, `relayURL`, `awayAccess`,
// `approvalWaitSeconds`, `askedScreen`) as one JSON object in
// $XDG_CONFIG_HOME/Lanternwick/defaults.json.
//
// Reading never fails: a missing file, a file that isn't a JSON object, and a value of the wrong
// type all read as absent. Every read looks at the file afresh, so a change made by hand or by
// another part of the app shows at the next use. Writes replace the file atomically (mode 0600).
// A file that exists but cannot be read or parsed is never replaced silently: before the first
// write it is renamed to defaults.json.bad (see moveAside), so what it held can still be recovered.
//
// Thread-safety: every member may be called from any thread. One lock, shared by every Defaults
// object in the process, covers each read and each read-change-write, so concurrent setters of
// different keys never lose each other's value.

#include "platform/file_error.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace lw {

class Defaults
{
public:
    // The user's defaults: configFolderPath() / "defaults.json", resolved at each use.
    Defaults() = default;
    // Defaults kept in `file` (tests, tools).
    explicit Defaults(std::filesystem::path file);

    // The process-wide user defaults.
    static Defaults& standard();

    std::filesystem::path file() const;

    // The value stored under `key`, or nullopt when it is missing or of another JSON type.
    // `doubleValue` takes any JSON number (300 and 300.5 both read); booleans are not numbers.
    std::optional<bool> boolValue(std::string_view key) const;
    std::optional<double> doubleValue(std::string_view key) const;
    std::optional<std::string> stringValue(std::string_view key) const;

    // Store `value` under `key`, replacing any value of any type, and write the file (creating the
    // folder as a private folder when needed). Throw FileError when the file cannot be written or
    // an unreadable one cannot be moved aside (nothing is changed then), and std::invalid_argument
    // for a non-finite number or a key or text that is not valid UTF-8 (JSON cannot hold them).
    void setBool(std::string_view key, bool value);
    void setDouble(std::string_view key, double value);
    void setString(std::string_view key, std::string_view value);

    // Removes `key`; writes only when the key was there. Throws like the setters.
    void remove(std::string_view key);

private:
    std::optional<std::filesystem::path> m_file;
};

} // namespace lw
