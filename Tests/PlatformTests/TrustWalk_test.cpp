// Whose folders and files the trust walk accepts as the person's alone: a
// folder or file their own private group may write (Debian's and Ubuntu's
// user private groups, umask 002) counts as closed; a group anyone else is
// in, as its primary group or listed, does not. The accounts come from
// passwd and group files of the test's own.
#include <gtest/gtest.h>

#include "AccountFiles.hpp"
#include "Files.hpp"
#include "PathWalk.hpp"
#include "TestScratch.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ostream>
#include <string>
#include <vector>

namespace {

using platform::GroupMembers;
using platform::TrustRefusal;

using testsupport::AccountFiles;

std::string account(const std::string& name, uid_t uid, gid_t gid) { return AccountFiles::account(name, uid, gid); }
std::string groupLine(gid_t gid, const std::string& members) { return AccountFiles::group(gid, members); }

// The rows every table below shares: who else is in group `g` of the
// person (this process's account, "person" in the files).
struct Membership {
  const char* name;
  std::vector<std::string> passwd;
  std::vector<std::string> group;
  bool isPrivate;
};

std::vector<Membership> memberships(uid_t me, gid_t g) {
  const uid_t someone = me + 1000;
  return {
      {"the person's primary group, listing no one", {account("person", me, g)}, {groupLine(g, "")}, true},
      {"listing only the person", {account("person", me, 100)}, {groupLine(g, "person")}, true},
      {"primary and listed", {account("person", me, g)}, {groupLine(g, "person")}, true},
      {"another name of the same account", {account("person", me, g), account("alias", me, g)}, {groupLine(g, "")},
       true},
      {"a second member listed", {account("person", me, g)}, {groupLine(g, "person,guest")}, false},
      {"only another member listed", {account("person", me, 100)}, {groupLine(g, "guest")}, false},
      {"another account's primary group",
       {account("person", me, g), account("other", someone, g)},
       {groupLine(g, "")},
       false},
      {"a group with no member (as a setgid program's)", {account("person", me, 100)}, {groupLine(g, "")}, false},
      {"a group not in the list", {account("person", me, g)}, {groupLine(g + 1, "")}, false},
      // "groupadd -o": a second name for the same number gives its members
      // the group as much as the first.
      {"a second name for it listing another account",
       {account("person", me, g)},
       {groupLine(g, ""), "alias:x:" + std::to_string(g) + ":guest"},
       false},
      {"a second name for it listing only the person",
       {account("person", me, g)},
       {groupLine(g, ""), "alias:x:" + std::to_string(g) + ":person"},
       true},
      {"the person not in the accounts", {account("other", someone, g)}, {groupLine(g, "")}, false},
  };
}

TEST(GroupMembersTest, AGroupIsPrivateOnlyWhenThePersonIsItsOneMember) {
  AccountFiles files;
  const uid_t me = ::getuid();
  const gid_t g = 4711;
  for (const auto& row : memberships(me, g)) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(files.view(row.passwd, row.group).privateTo(g, me), row.isPrivate);
  }
  // Files that cannot be read leave nothing private.
  EXPECT_FALSE(GroupMembers::files(files.path("none"), files.path("none")).privateTo(g, me));
  EXPECT_FALSE(files.view({account("person", me, g)}, {}).privateTo(g, me));
}

// Folders of the person's group, made group-writable as umask 002 leaves
// them, with a tool in the innermost: accepted exactly when the group is
// private; a folder that everyone may write never is.
TEST(TrustWalkTest, FoldersAndAFileThePersonsPrivateGroupMayWriteAreTheirsAlone) {
  AccountFiles files;
  testsupport::ScratchDir scratch;
  const uid_t me = ::getuid();
  const gid_t g = ::getgid();
  const std::string outer = scratch / "home", inner = outer + "/.local", tool = inner + "/tool";
  testsupport::makeDirs(inner);
  testsupport::writeFile(tool, "#!/bin/sh\n", 0775);
  for (const auto& path : {outer, inner, tool}) {
    ASSERT_EQ(::chown(path.c_str(), static_cast<uid_t>(-1), g), 0) << path;
    ASSERT_EQ(::chmod(path.c_str(), 0775), 0) << path;
  }
  struct stat st {};
  ASSERT_EQ(::stat(tool.c_str(), &st), 0);
  for (const auto& row : memberships(me, g)) {
    SCOPED_TRACE(row.name);
    const auto view = files.view(row.passwd, row.group);
    const auto refusal = platform::trustRefusal(inner, view);
    if (row.isPrivate) {
      EXPECT_EQ(refusal, std::nullopt) << refusal->reason;
    } else {
      // The first folder the group may write, and what ends it.
      EXPECT_EQ(refusal, (TrustRefusal{"others may change its folder " + outer, outer}));
    }
    EXPECT_EQ(platform::trustRefusal(tool, view), refusal);
    EXPECT_EQ(platform::othersMayWrite(st.st_mode, st.st_gid, view), !row.isPrivate);
  }

  // Write permission for everyone is never the person's alone, whatever the
  // group; the sticky bit keeps only a folder passed through.
  const auto alone = files.view({account("person", me, g)}, {groupLine(g, "")});
  EXPECT_TRUE(platform::othersMayWrite(0777, g, alone));
  EXPECT_TRUE(platform::othersMayWrite(0757, g, alone));
  EXPECT_FALSE(platform::othersMayWrite(0755, g + 1, files.view({}, {})));
  ASSERT_EQ(::chmod(outer.c_str(), 01777), 0);
  EXPECT_EQ(platform::trustRefusal(inner, alone), std::nullopt);
  EXPECT_EQ(platform::trustRefusal(outer, alone), (TrustRefusal{"others may change its folder " + outer, outer}));
}

// A folder of another user's is refused with nothing the person's mode
// change could end, though its mode lets no one else write.
TEST(TrustWalkTest, AFolderOfAnotherUsersIsRefusedWhateverItsMode) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a folder to another user needs root; that case is not covered in this run";
  AccountFiles files;
  testsupport::ScratchDir scratch;
  const uid_t me = ::getuid();
  const gid_t g = ::getgid();
  const std::string outer = scratch / "home", inner = outer + "/.local";
  testsupport::makeDirs(inner);
  for (const auto& path : {outer, inner}) ASSERT_EQ(::chmod(path.c_str(), 0755), 0) << path;
  ASSERT_EQ(::chown(outer.c_str(), 4242, static_cast<gid_t>(-1)), 0);
  const auto alone = files.view({account("person", me, g)}, {groupLine(g, "")});
  EXPECT_EQ(platform::trustRefusal(inner, alone), (TrustRefusal{"its folder " + outer + " belongs to another user", ""}));
}

using testsupport::AclEntry;
using testsupport::setAccessAcl;
constexpr auto userObj = AclEntry::userObj, namedUser = AclEntry::user, groupObj = AclEntry::groupObj,
               namedGroup = AclEntry::group, mask = AclEntry::mask, other = AclEntry::other;

// With an access ACL the mode's group bits are the ACL's mask: a folder or
// tool 0775 in the person's private group may still let another user write
// through a named entry. Each row puts one ACL on the innermost folder and
// on the tool; what the walk judges is what each entry grants within the
// mask, the owning group's entry by the private-group rule.
TEST(TrustWalkTest, AnAccessAclsWritersAreJudgedEntryByEntry) {
  AccountFiles files;
  testsupport::ScratchDir scratch;
  const uid_t me = ::getuid(), someone = me + 1000;
  const gid_t g = ::getgid(), theirs = g + 1000;
  // The person's own group is private; `theirs` lists another account.
  const auto alone = files.view({account("person", me, g)}, {groupLine(g, ""), groupLine(theirs, "guest")});
  const auto shared = files.view({account("person", me, g)}, {groupLine(g, "person,guest"), groupLine(theirs, "guest")});
  struct Row {
    const char* name;
    std::vector<AclEntry> acl;
    bool sharedGroup;  // the owning group has another member
    bool othersWrite;
  };
  const std::vector<Row> rows = {
      {"another user named with write",
       {{userObj, 7}, {namedUser, 7, someone}, {groupObj, 7}, {mask, 7}, {other, 5}}, false, true},
      {"another group named with write",
       {{userObj, 7}, {groupObj, 5}, {namedGroup, 7, theirs}, {mask, 7}, {other, 5}}, false, true},
      {"another user named to read only",
       {{userObj, 7}, {namedUser, 5, someone}, {groupObj, 7}, {mask, 7}, {other, 5}}, false, false},
      {"another group named to read only",
       {{userObj, 7}, {groupObj, 7}, {namedGroup, 5, theirs}, {mask, 7}, {other, 5}}, false, false},
      {"another user's write the mask takes away",
       {{userObj, 7}, {namedUser, 7, someone}, {groupObj, 7}, {mask, 5}, {other, 5}}, false, false},
      {"the person named with write",
       {{userObj, 7}, {namedUser, 7, me}, {groupObj, 7}, {mask, 7}, {other, 5}}, false, false},
      {"root named with write",
       {{userObj, 7}, {namedUser, 7, 0}, {groupObj, 7}, {mask, 7}, {other, 5}}, false, false},
      {"the person's private group named with write",
       {{userObj, 7}, {groupObj, 7}, {namedGroup, 7, g}, {mask, 7}, {other, 5}}, false, false},
      // The mask is no one's write: a shared owning group that may only
      // read is closed, though the mode reads 0775.
      {"a shared owning group that may only read",
       {{userObj, 7}, {namedUser, 5, someone}, {groupObj, 5}, {mask, 7}, {other, 5}}, true, false},
      {"a shared owning group with write",
       {{userObj, 7}, {namedUser, 5, someone}, {groupObj, 7}, {mask, 7}, {other, 5}}, true, true},
  };
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string home = scratch / ("home-" + std::to_string(n++)), inner = home + "/.local",
                      tool = inner + "/tool";
    testsupport::makeDirs(inner);
    testsupport::writeFile(tool, "#!/bin/sh\n", 0775);
    for (const auto& path : {home, inner, tool}) {
      ASSERT_EQ(::chown(path.c_str(), static_cast<uid_t>(-1), g), 0) << path;
      ASSERT_EQ(::chmod(path.c_str(), 0775), 0) << path;
    }
    for (const auto& path : {inner, tool}) {
      const int err = setAccessAcl(path, row.acl);
      if (err == ENOTSUP) GTEST_SKIP() << "the scratch folder's file system keeps no ACLs";
      ASSERT_EQ(err, 0) << path;
      // The mode's group bits show the mask.
      for (const auto& e : row.acl)
        if (e.tag == mask) {
          ASSERT_EQ(testsupport::modeOf(path), 0705u | (e.perm << 3)) << path;
        }
    }
    const auto& view = row.sharedGroup ? shared : alone;
    if (row.sharedGroup) {
      ASSERT_EQ(::chmod(home.c_str(), 0755), 0);  // only the ACL's folder is judged
    }
    const auto refusal = platform::trustRefusal(tool, view);
    if (row.othersWrite) {
      EXPECT_EQ(refusal, (TrustRefusal{"others may change its folder " + inner, inner}));
    } else {
      EXPECT_EQ(refusal, std::nullopt) << refusal->reason;
    }
    struct stat st {};
    ASSERT_EQ(::lstat(tool.c_str(), &st), 0);
    EXPECT_EQ(platform::othersMayWrite(tool, st, view), row.othersWrite);
  }
}

// The system's own accounts: the group of the account "nobody" is that
// account's primary group, so it is no one else's private group, and a
// folder it may write is open to others.
TEST(TrustWalkTest, TheSystemsAccountsAreAskedWhenNoFilesAreGiven) {
  const passwd* nobody = ::getpwnam("nobody");
  if (!nobody || nobody->pw_uid == ::getuid()) GTEST_SKIP() << "no account \"nobody\" apart from this one";
  const gid_t shared = nobody->pw_gid;
  EXPECT_FALSE(GroupMembers::system().privateTo(shared, ::getuid()));
  EXPECT_TRUE(platform::othersMayWrite(0775, shared, GroupMembers::system()));
}

// A folder that group may write, asked of the system's accounts.
TEST(TrustWalkTest, AFolderTheSystemsSharedGroupMayWriteIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a folder the group of \"nobody\" needs root; that case is not covered in this run";
  const passwd* nobody = ::getpwnam("nobody");
  if (!nobody || nobody->pw_uid == ::getuid()) GTEST_SKIP() << "no account \"nobody\" apart from this one";
  const gid_t shared = nobody->pw_gid;
  testsupport::ScratchDir scratch;
  const std::string folder = scratch / "shared";
  testsupport::makeDirs(folder);
  ASSERT_EQ(::chown(folder.c_str(), static_cast<uid_t>(-1), shared), 0);
  ASSERT_EQ(::chmod(folder.c_str(), 0775), 0);
  EXPECT_EQ(platform::trustRefusal(folder), (TrustRefusal{"others may change its folder " + folder, folder}));
}

// The place rule judges every folder above a place, sticky or not: a folder
// all may add to (as /tmp) is passed through by the trust walk, but what
// climbs from below it could find what anyone put there. Its fix is offered
// only where taking the write permission away harms no one else.
TEST(TrustWalkTest, ThePlaceRuleRefusesEveryFolderOthersMayAddToAboveThePlace) {
  testsupport::ScratchDir scratch;
  const std::string sticky = scratch / "sticky", open = scratch / "open";
  for (const auto& path : {sticky + "/home", open + "/home"}) testsupport::makeDirs(path);
  ASSERT_EQ(::chmod(scratch.path().c_str(), 0700), 0);
  ASSERT_EQ(::chmod(sticky.c_str(), 01777), 0);
  ASSERT_EQ(::chmod(open.c_str(), 0777), 0);
  for (const auto& home : {sticky + "/home", open + "/home"}) ASSERT_EQ(::chmod(home.c_str(), 0700), 0);
  const auto alone = GroupMembers::system();
  EXPECT_EQ(platform::trustRefusal(sticky + "/home", alone), std::nullopt);
  EXPECT_EQ(platform::placeRefusal(sticky + "/home", alone), (TrustRefusal{"others may add to " + sticky, ""}));
  // A file names the folders holding it.
  testsupport::writeFile(sticky + "/home/tool", "#!/bin/sh\n", 0755);
  EXPECT_EQ(platform::placeRefusal(sticky + "/home/tool", alone), (TrustRefusal{"others may add to " + sticky, ""}));
  // The trust walk refuses the open folder already, with its fix.
  EXPECT_EQ(platform::placeRefusal(open + "/home", alone), (TrustRefusal{"others may change its folder " + open, open}));
  // Every folder above counts: the scratch folder lies in /tmp.
  ASSERT_EQ(::chmod(sticky.c_str(), 0755), 0);
  const auto tmp = platform::placeRefusal(sticky + "/home", alone);
  ASSERT_TRUE(tmp.has_value());
  EXPECT_EQ(tmp->reason, "others may add to /tmp");
  EXPECT_EQ(tmp->openToOthers, "");
  EXPECT_EQ(platform::placeRefusal("/", alone), std::nullopt);
  EXPECT_EQ(platform::placeRefusal("/usr/bin", alone), std::nullopt);
}

// A folder another user made is refused by the place rule whatever its mode.
TEST(TrustWalkTest, ThePlaceRuleRefusesAFolderAnotherUserMade) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a folder to another user needs root; that case is not covered in this run";
  testsupport::ScratchDir scratch;
  const std::string theirs = scratch / "theirs";
  testsupport::makeDirs(theirs);
  ASSERT_EQ(::chmod(theirs.c_str(), 0755), 0);
  ASSERT_EQ(::chown(theirs.c_str(), 4242, 4242), 0);
  auto walked = platform::walkPath(theirs);
  ASSERT_TRUE(walked.has_value());
  EXPECT_EQ(platform::placeRefusal(walked->folders.back()), (TrustRefusal{"another user made " + theirs, ""}));
}

}  // namespace
