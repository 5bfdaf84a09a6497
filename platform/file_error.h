#pragma once

// The error the file helpers of the platform layer throw.

#include <cerrno>
#include <stdexcept>
#include <string>
#include <system_error>

namespace lw {

// A file or folder operation that failed. `what()` is one plain sentence naming the path and the
// reason ("Couldn't write /home/ann/.config/Lanternwick/defaults.json: No space left on device.");
// `code()` is the system error behind it, for callers that branch on the cause or want the reason
// alone (`code().message()`).
class FileError : public std::runtime_error
{
public:
    FileError(const std::string& sentence, std::error_code code) : std::runtime_error(sentence), m_code(code)
    {
    }

    std::error_code code() const noexcept { return m_code; }

private:
    std::error_code m_code;
};

// The error of the system call that has just failed (errno).
inline std::error_code lastError()
{
    return {errno, std::generic_category()};
}

} // namespace lw
