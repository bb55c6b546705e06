// The texts and the memory of the update cycle: which versions were already
// announced, and the sentence shown when the new build will not reopen itself.
#pragma once
#include <set>
#include <string>
#include <string_view>

namespace shell {

struct YorvUpdateNotice {
  std::set<std::string> announced;  // for the life of the process

  // Trimmed; empty gives false. Answers whether this version is announced now.
  bool shouldAnnounce(std::string_view version);
};

struct UpdateRelaunchNotice {
  static const std::string& title();
  static std::string refusal(std::string_view why);
};

}  // namespace shell
