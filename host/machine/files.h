#pragma once

// The phone's file browser: list a folder, read the start of a file, replace a file.
//
// Every path goes through expandPath() first. Every call refuses a path inside the key folder
// (KeychainStore::defaultRoot()): on this host the host's private key is a plain file there,
// and any paired device, read-only ones included, could otherwise read it.
//
// Thread-safety: no state but the key folder's path, fixed when made; any thread, many at once.

#include "host/machine/machine_services.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

namespace lw {

// The refusal of every path inside the key folder.
inline constexpr std::string_view keyFolderRefusal =
    "That file holds Lanternwick's keys and can't be read or written from a phone.";

class LocalFiles final : public FileAccess
{
public:
    // The largest read: its Base64 form, with room for the message around it, fits one frame
    // of the link (3 bytes become 4; 1,024 bytes are left for the envelope).
    static const std::int64_t maxReadBytes;

    // `keyFolder` absent: KeychainStore::defaultRoot() (when there is a home folder).
    explicit LocalFiles(std::optional<std::filesystem::path> keyFolder = std::nullopt);

    Reply listFiles(const std::string& path) override;
    Reply readFile(const std::string& path, std::int64_t maxBytes) override;
    Reply writeFile(const std::string& path, const Data& data) override;

private:
    bool insideKeyFolder(const std::string& expanded) const;

    std::optional<std::filesystem::path> m_keyFolder;
};

} // namespace lw
