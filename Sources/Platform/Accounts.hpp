// Who besides this user may write through a group: the accounts whose
// primary group it is and the names its entry lists, as the system's name
// service tells them (or, for tests, files in the formats of /etc/passwd and
// /etc/group).
#pragma once
#include <sys/types.h>

#include <string>
#include <utility>

namespace platform {

class GroupMembers {
 public:
  // The name service (passwd and group databases, whatever serves them).
  static GroupMembers system();
  // Files in the passwd and group formats, read at each question.
  static GroupMembers files(std::string passwdFile, std::string groupFile);

  // True when `group` is the private group of the account `uid`: that
  // account is a member (its primary group, or listed), no other account
  // has it as its primary group, and no entry of that number (its own, or a
  // second name for it) lists another name. A group with no member at all
  // (as those of setgid programs), one not found, or an account without a
  // name is not private.
  bool privateTo(gid_t group, uid_t uid) const;

 private:
  GroupMembers(std::string passwdFile, std::string groupFile)
      : passwdFile_(std::move(passwdFile)), groupFile_(std::move(groupFile)) {}

  std::string passwdFile_;  // empty: the name service
  std::string groupFile_;
};

}  // namespace platform
