// Words the recovery texts share: the role names of their sentences (the
// shared catalogue has other words) and an upper-cased first letter.
#pragma once
#include <string>

namespace yorv {
enum class YorvRole;
}

namespace shell {

// "your library", "reading new sessions", "search", "background updates".
std::string roleName(yorv::YorvRole role);
// The text with its first character upper-cased ("Your library").
std::string upperFirst(const std::string& text);

}  // namespace shell
