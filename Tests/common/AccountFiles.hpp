// Accounts of a test's own: passwd and group files in a scratch folder, read
// through platform::GroupMembers::files, so a trust table never depends on
// the machine's accounts; and a trust refusal as a failure prints it.
#pragma once
#include "Accounts.hpp"
#include "Files.hpp"
#include "TestScratch.hpp"

#include <sys/types.h>

#include <ostream>
#include <string>
#include <vector>

namespace platform {

inline void PrintTo(const TrustRefusal& refusal, std::ostream* out) {
  *out << "{\"" << refusal.reason << "\", \"" << refusal.openToOthers << "\"}";
}

}  // namespace platform

namespace testsupport {

class AccountFiles {
 public:
  // A view of the given passwd and group lines.
  platform::GroupMembers view(const std::vector<std::string>& passwd, const std::vector<std::string>& group) {
    const std::string name = std::to_string(count_++);
    std::string p, g;
    for (const auto& line : passwd) p += line + "\n";
    for (const auto& line : group) g += line + "\n";
    writeFile(dir_ / ("passwd-" + name), p);
    writeFile(dir_ / ("group-" + name), g);
    return platform::GroupMembers::files(dir_ / ("passwd-" + name), dir_ / ("group-" + name));
  }
  std::string path(const std::string& rest) const { return dir_ / rest; }

  // A passwd line and a group line ("team", listing `members`, comma-separated).
  static std::string account(const std::string& name, uid_t uid, gid_t gid) {
    return name + ":x:" + std::to_string(uid) + ":" + std::to_string(gid) + "::/nonexistent:/bin/sh";
  }
  static std::string group(gid_t gid, const std::string& members) {
    return "team:x:" + std::to_string(gid) + ":" + members;
  }

 private:
  ScratchDir dir_;
  int count_ = 0;
};

}  // namespace testsupport
