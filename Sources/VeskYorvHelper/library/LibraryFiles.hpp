// File-system steps the library's copies and records share: making owner-only
// folders, lexical path standardisation and a rename that never replaces.
#pragma once
#include "core/YorvError.hpp"

#include <string>
#include <string_view>
#include <sys/types.h>

namespace helper::libraryfiles {

// Creates the folder and any missing parents with `mode`; an existing folder
// is left as it is.
YorvResult<> makeFolders(const std::string& path, mode_t mode);

// The absolute path with "." and ".." segments and repeated separators
// removed, without touching the file system.
std::string standardized(std::string_view path);

// Moves `from` to `to` only when nothing is at `to` (platform::renameNoReplace);
// the error carries the error number (EEXIST when the name is taken).
YorvResult<> moveNoReplace(const std::string& from, const std::string& to);

}  // namespace helper::libraryfiles
