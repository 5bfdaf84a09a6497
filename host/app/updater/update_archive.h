#pragma once
// Unpacking a downloaded update (a zip archive) into its work folder, without ever writing
// outside it. Only regular files, folders and symbolic links whose target stays inside the
// tree are accepted; a name that is absolute or climbs with "..", a link out of the tree, a
// link whose target passes through another link of the archive (whichever comes first), a hard
// link or a device node fails the whole unpacking, and nothing is written through a symbolic
// link. Modes are kept (without set-id and sticky bits), owners never.
//
// Thread-safety: blocking; call it from the blocking pool. Different folders may be
// unpacked at once.

#include <filesystem>
#include <string>

namespace lw {

// Unpacks `archive` into `folder`, which must exist and should be empty. False, with the
// reason in `problem` (for logs and tests, not for the user), on any error; what was
// unpacked before the error stays in the folder.
bool unpackUpdate(const std::filesystem::path& archive, const std::filesystem::path& folder,
                  std::string& problem);

// Whether an archive entry's name and, for a symbolic link, its target keep it inside the
// folder it is unpacked into: a relative name without ".." components, and a relative
// target that, taken from the entry's own folder, never climbs above the top.
bool isInsideName(std::string_view name);
bool isInsideLink(std::string_view name, std::string_view target);

} // namespace lw
