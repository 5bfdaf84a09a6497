#include "host/app/updater/update_archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <vector>

namespace lw {

namespace {

struct ReaderDeleter
{
    void operator()(archive* reader) const noexcept { archive_read_free(reader); }
};
struct WriterDeleter
{
    void operator()(archive* writer) const noexcept { archive_write_free(writer); }
};

// The components of a slash-separated name, empty ones and "." dropped.
std::vector<std::string_view> components(std::string_view name)
{
    std::vector<std::string_view> parts;
    while (!name.empty()) {
        const auto slash = name.find('/');
        const auto part = name.substr(0, slash);
        if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        if (slash == std::string_view::npos) {
            break;
        }
        name.remove_prefix(slash + 1);
    }
    return parts;
}

// "/"-joined components: one spelling for each path from the top of the tree.
std::string joined(const std::vector<std::string_view>& parts)
{
    std::string path;
    for (const auto part : parts) {
        if (!path.empty()) {
            path += '/';
        }
        path += part;
    }
    return path;
}

// The links unpacked so far, and every path their targets pass through on the way to their last
// component. Each target is checked as text from its own folder, which holds only while no step
// but the last is itself a link: "a/up" -> ".." and "b" -> "a/up/.." each stay inside as text,
// and together "b" names the folder above the tree. (A last component that is a link is
// resolved by that link's own check.)
class LinkSteps
{
public:
    // Whether a link `name` -> `target` (already found inside as text) passes through no link,
    // and no earlier target passes through it. Records it when so.
    bool admit(std::string_view name, std::string_view target)
    {
        const auto nameParts = components(name);
        if (m_passed.contains(joined(nameParts))) {
            return false;
        }
        std::vector<std::string_view> at(nameParts.begin(), nameParts.end() - 1);
        const auto steps = components(target);
        std::vector<std::string> passed;
        for (std::size_t i = 0; i + 1 < steps.size(); ++i) {
            if (steps[i] == "..") {
                at.pop_back(); // never below the top: isInsideLink held
                continue;
            }
            at.push_back(steps[i]);
            passed.push_back(joined(at));
            if (m_links.contains(passed.back())) {
                return false;
            }
        }
        m_links.insert(joined(nameParts));
        m_passed.insert(passed.begin(), passed.end());
        return true;
    }

private:
    std::set<std::string> m_links;
    std::set<std::string> m_passed;
};

std::string errorOf(archive* handle)
{
    const char* text = archive_error_string(handle);
    return text != nullptr ? text : "unknown archive error";
}

} // namespace

bool isInsideName(std::string_view name)
{
    if (name.empty() || name.front() == '/' || name.find('\0') != std::string_view::npos) {
        return false;
    }
    const auto parts = components(name);
    if (parts.empty()) {
        return false;
    }
    for (const auto part : parts) {
        if (part == "..") {
            return false;
        }
    }
    return true;
}

bool isInsideLink(std::string_view name, std::string_view target)
{
    if (!isInsideName(name) || target.empty() || target.front() == '/') {
        return false;
    }
    // The link's own folder, then its target's steps from there.
    auto depth = static_cast<long>(components(name).size()) - 1;
    for (const auto part : components(target)) {
        depth += part == ".." ? -1 : 1;
        if (depth < 0) {
            return false;
        }
    }
    return true;
}

bool unpackUpdate(const std::filesystem::path& archivePath, const std::filesystem::path& folder,
                  std::string& problem)
{
    // Entries get the folder's real path in front: libarchive resolves names against the
    // process's working folder otherwise, and changing that would move it for every thread.
    // With no link among the folder's ancestors, the symbolic-link check below only ever
    // meets links the archive itself made.
    std::error_code error;
    const auto root = std::filesystem::canonical(folder, error);
    if (error) {
        problem = "the work folder: " + error.message();
        return false;
    }
    std::unique_ptr<archive, ReaderDeleter> reader(archive_read_new());
    std::unique_ptr<archive, WriterDeleter> writer(archive_write_disk_new());
    if (!reader || !writer) {
        problem = "out of memory";
        return false;
    }
    // The central directory holds the modes; a zip read without it (streamed from its local
    // headers) would unpack an app that has lost its executable bit, or a cut-off archive.
    archive_read_support_format_zip_seekable(reader.get());
    archive_write_disk_set_options(writer.get(), ARCHIVE_EXTRACT_SECURE_NODOTDOT | ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                                     ARCHIVE_EXTRACT_PERM);
    if (archive_read_open_filename(reader.get(), archivePath.c_str(), 64 * 1024) != ARCHIVE_OK) {
        problem = errorOf(reader.get());
        return false;
    }
    LinkSteps links;
    for (;;) {
        archive_entry* entry = nullptr;
        const int status = archive_read_next_header(reader.get(), &entry);
        if (status == ARCHIVE_EOF) {
            break;
        }
        if (status < ARCHIVE_WARN) {
            problem = errorOf(reader.get());
            return false;
        }
        const char* rawName = archive_entry_pathname(entry);
        const std::string name = rawName != nullptr ? rawName : "";
        if (!isInsideName(name)) {
            problem = "a name outside the folder: " + name;
            return false;
        }
        if (archive_entry_hardlink(entry) != nullptr) {
            problem = "a hard link: " + name;
            return false;
        }
        const auto type = archive_entry_filetype(entry);
        if (type == AE_IFLNK) {
            const char* target = archive_entry_symlink(entry);
            if (target == nullptr || !isInsideLink(name, target)) {
                problem = "a link out of the folder: " + name;
                return false;
            }
            if (!links.admit(name, target)) {
                problem = "a link through another link: " + name;
                return false;
            }
        } else if (type != AE_IFREG && type != AE_IFDIR) {
            problem = "neither a file, a folder nor a link: " + name;
            return false;
        }
        archive_entry_set_perm(entry, archive_entry_perm(entry) & 0777);
        archive_entry_set_pathname(entry, (root / name).c_str());
        if (archive_write_header(writer.get(), entry) < ARCHIVE_WARN) {
            problem = errorOf(writer.get());
            return false;
        }
        if (type == AE_IFREG) {
            for (;;) {
                const void* block = nullptr;
                std::size_t size = 0;
                la_int64_t offset = 0;
                const int read = archive_read_data_block(reader.get(), &block, &size, &offset);
                if (read == ARCHIVE_EOF) {
                    break;
                }
                if (read < ARCHIVE_WARN) {
                    problem = errorOf(reader.get());
                    return false;
                }
                if (archive_write_data_block(writer.get(), block, size, offset) < ARCHIVE_WARN) {
                    problem = errorOf(writer.get());
                    return false;
                }
            }
        }
        if (archive_write_finish_entry(writer.get()) < ARCHIVE_WARN) {
            problem = errorOf(writer.get());
            return false;
        }
    }
    if (archive_write_close(writer.get()) < ARCHIVE_WARN) {
        problem = errorOf(writer.get());
        return false;
    }
    return true;
}

} // namespace lw
