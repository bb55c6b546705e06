// Words the recovery texts share: the role names of their sentences (the
// shared catalogue has other words), changes of letter case, and whether a
// status is of an attached library.
#pragma once
#include <string>

namespace yorv {
enum class YorvRole;
struct YorvStatus;
}  // namespace yorv

namespace shell {

// "your library", "reading new sessions", "search", "background updates".
std::string roleName(yorv::YorvRole role);
// The text with its first character upper-cased ("Your library").
std::string upperFirst(const std::string& text);
// The library mode is known and "existing": an attached library the app
// only reads.
bool existingMode(const yorv::YorvStatus& status);
// The text in lower case (ASCII letters), for finding words in any case.
std::string lowerCased(std::string text);

}  // namespace shell
