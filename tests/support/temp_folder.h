#pragma once

// A private temporary folder for one test, removed with everything in it when the test ends.

#include <filesystem>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace lw::test {

class TempFolder
{
public:
    // Made with mkdtemp under $TMPDIR (or /tmp), mode 0700. Throws std::runtime_error on failure.
    TempFolder();
    ~TempFolder();
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    const std::filesystem::path& path() const { return m_path; }
    std::filesystem::path operator/(const std::filesystem::path& name) const { return m_path / name; }

    // Writes `content` to `relative` (parent folders created), replacing what was there.
    std::filesystem::path write(const std::filesystem::path& relative, std::string_view content) const;
    std::string read(const std::filesystem::path& relative) const;

private:
    std::filesystem::path m_path;
};

// Whole-file helpers for checking what code under test stored; they throw std::runtime_error on failure.
std::string readFile(const std::filesystem::path& file);
void writeFile(const std::filesystem::path& file, std::string_view bytes);
// The permission bits of `path` itself (a link's own, not its target's).
mode_t modeOf(const std::filesystem::path& path);
// Sets a file's access and modification times to `seconds` after the epoch, fractions kept.
void setMtime(const std::filesystem::path& file, double seconds);

} // namespace lw::test
