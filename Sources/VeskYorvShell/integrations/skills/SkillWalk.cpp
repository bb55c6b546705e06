/*
 * Walks a tree depth first through directory descriptors: each folder is opened relative to its
 * parent's descriptor, its names are read and sorted, and the visitor decides whether to go
 * deeper. The relative path and the text flag pass down the recursion, the listing result passes
 * back up.
 */
#include "integrations/skills/SkillWalk.hpp"

#include "Text.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

namespace shell {

namespace {

bool walkBelow(int parent, const std::string& name, const std::string& prefix, bool prefixText,
               const std::function<bool(const SkillWalk::Entry&)>& visit) {
  // O_NOFOLLOW makes the open fail when the entry was replaced by a link after its type was read.
  int fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  // On success the stream owns fd and closedir releases both; only on failure must fd be closed by
  // hand.
  DIR* dir = ::fdopendir(fd);
  if (!dir) {
    ::close(fd);
    return false;
  }
  std::vector<std::string> names;
  while (dirent* e = ::readdir(dir)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(std::move(n));
  }
  // readdir promises no order, so sorting by bytes makes repeated walks visit alike.
  std::sort(names.begin(), names.end());
  bool whole = true;
  for (const auto& n : names) {
    SkillWalk::Entry entry;
    entry.relative = prefix.empty() ? n : prefix + "/" + n;
    entry.text = prefixText && platform::isValidUTF8(n);
    struct stat st {};
    // If the status cannot be read the type stays other: the entry is still visited but not
    // entered.
    if (::fstatat(::dirfd(dir), n.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
      entry.type = S_ISREG(st.st_mode)   ? SkillWalk::Type::file
                   : S_ISDIR(st.st_mode) ? SkillWalk::Type::folder
                   : S_ISLNK(st.st_mode) ? SkillWalk::Type::link
                                         : SkillWalk::Type::other;
    const bool descend = visit(entry);
    // The recursive call stands before "&& whole", so one unlistable folder does not keep its
    // later siblings from being walked.
    if (descend && entry.type == SkillWalk::Type::folder)
      whole = walkBelow(::dirfd(dir), n, entry.relative, entry.text, visit) && whole;
  }
  ::closedir(dir);
  return whole;
}

}  // namespace

bool SkillWalk::walk(const std::string& folder, const std::function<bool(const Entry&)>& visit) {
  return walkBelow(AT_FDCWD, folder, "", true, visit);
}

std::vector<std::string> SkillWalk::pieces(std::string_view path) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= path.size()) {
    auto end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    if (end > start) out.emplace_back(path.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

}  // namespace shell
