// Accounts of a test's own: passwd and group files in a scratch folder, read
// through platform::GroupMembers::files, so a trust table never depends on
// the machine's accounts; access ACLs set on a test's files; and a trust
// refusal as a failure prints it.
#pragma once
#include "Accounts.hpp"
#include "Files.hpp"
#include "TestScratch.hpp"

#include <sys/types.h>
#include <sys/xattr.h>

#include <cerrno>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

namespace platform {

inline void PrintTo(const TrustRefusal& refusal, std::ostream* out) {
  *out << "{\"" << refusal.reason << "\", \"" << refusal.openToOthers << "\"}";
}

}  // namespace platform

namespace testsupport {

// One entry of a POSIX access ACL as the kernel takes it: a tag,
// permission bits (read 4, write 2, run 1) and, for a named user or group,
// its number.
struct AclEntry {
  static constexpr std::uint16_t userObj = 0x01, user = 0x02, groupObj = 0x04, group = 0x08, mask = 0x10,
                                 other = 0x20;
  std::uint16_t tag;
  std::uint16_t perm;
  std::uint32_t id = 0xffffffff;
};

// Sets the access ACL of `path` (entries in the kernel's order: owner, named
// users, owning group, named groups, mask, others); the errno when it could
// not, ENOTSUP where the file system keeps no ACLs.
inline int setAccessAcl(const std::string& path, const std::vector<AclEntry>& entries) {
  std::string bytes;
  const auto put = [&bytes](std::uint32_t value, int size) {
    for (int i = 0; i < size; ++i) bytes.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
  };
  put(2, 4);  // the format's version
  for (const auto& e : entries) {
    put(e.tag, 2);
    put(e.perm, 2);
    put(e.id, 4);
  }
  return ::setxattr(path.c_str(), "system.posix_acl_access", bytes.data(), bytes.size(), 0) == 0 ? 0 : errno;
}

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
