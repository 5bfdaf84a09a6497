#pragma once

// A private temporary folder for one test, removed with everything in it when the test ends.

#include <filesystem>
#include <optional>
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

// A small file system of its own (tmpfs of `bytes`, rounded up to whole pages) mounted on a
// temporary folder, for tests of what happens when the disk is full. Mounting needs root (or
// CAP_SYS_ADMIN); when it fails, mountError() says why and the folder is a plain one, so the test
// skips with that reason. Unmounted (lazily) and removed when the test ends.
class SmallFileSystem
{
public:
    explicit SmallFileSystem(std::size_t bytes = 64 * 1024);
    ~SmallFileSystem();
    SmallFileSystem(const SmallFileSystem&) = delete;
    SmallFileSystem& operator=(const SmallFileSystem&) = delete;

    const std::optional<std::string>& mountError() const { return m_mountError; }
    const std::filesystem::path& path() const { return m_folder.path(); }

    // Fills every free byte with a file named `name`, so the next write that needs a new block
    // fails with ENOSPC. Returns its path; removing it frees the space again.
    std::filesystem::path fill(const std::string& name = "filler") const;

private:
    TempFolder m_folder;
    std::optional<std::string> m_mountError;
};

// Whole-file helpers for checking what code under test stored; they throw std::runtime_error on failure.
std::string readFile(const std::filesystem::path& file);
void writeFile(const std::filesystem::path& file, std::string_view bytes);
// The permission bits of `path` itself (a link's own, not its target's).
mode_t modeOf(const std::filesystem::path& path);
// Sets a file's access and modification times to `seconds` after the epoch, fractions kept.
void setMtime(const std::filesystem::path& file, double seconds);

} // namespace lw::test
