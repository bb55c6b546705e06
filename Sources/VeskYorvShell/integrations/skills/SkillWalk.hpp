// Walks a folder tree without following links: every entry's path relative
// to the top, its type as found (a link is a link), and whether its name is
// text (UTF-8) at all.
#pragma once
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace shell {

struct SkillWalk {
  enum class Type { file, folder, link, other };
  struct Entry {
    std::string relative;  // components joined by "/"
    Type type = Type::other;
    bool text = true;      // every component is well-formed UTF-8
  };
  // Calls `visit` for every entry below `folder`, parents before children,
  // descending into a folder only when `visit` answers true for it. False
  // when `folder` or a folder below it could not be listed.
  static bool walk(const std::string& folder, const std::function<bool(const Entry&)>& visit);
  // The non-empty "/"-separated components.
  static std::vector<std::string> pieces(std::string_view path);
};

}  // namespace shell
