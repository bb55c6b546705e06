#include "Accounts.hpp"

#include <grp.h>
#include <pwd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

namespace platform {

namespace {

// An entry longer than this (a group listing thousands of names) is taken
// as unreadable, and a group read from it as not private.
constexpr std::size_t entryLimit = 1 << 20;

// Calls `get` with ever larger buffers while it answers ERANGE; false when
// it failed otherwise, or the entry outgrew the limit. The buffer goes on
// return: `get` copies what it needs of the entry.
bool withBuffer(const std::function<int(char*, std::size_t)>& get) {
  std::vector<char> buffer(4096);
  for (;;) {
    const int err = get(buffer.data(), buffer.size());
    if (err != ERANGE) return err == 0;
    if (buffer.size() >= entryLimit) return false;
    buffer.resize(buffer.size() * 2);
  }
}

struct Account {
  std::string name;
  uid_t uid;
  gid_t gid;
};

struct Group {
  std::string name;
  std::vector<std::string> members;
};

Account accountOf(const passwd& pw) { return {pw.pw_name ? pw.pw_name : "", pw.pw_uid, pw.pw_gid}; }

Group groupOf(const group& gr) {
  Group out{gr.gr_name ? gr.gr_name : "", {}};
  for (char** m = gr.gr_mem; m && *m; ++m) out.members.emplace_back(*m);
  return out;
}

// The passwd database is enumerated through one process-wide cursor.
std::mutex& enumeration() {
  static std::mutex lock;
  return lock;
}

// The group database has a cursor of its own.
std::mutex& groupEnumeration() {
  static std::mutex lock;
  return lock;
}

// Every account `next` (getpwent_r or fgetpwent_r) reads, or nothing when
// the list could not be read to its end.
template <typename Next>
std::optional<std::vector<Account>> readAccounts(Next next) {
  std::vector<Account> out;
  for (;;) {
    passwd pw{};
    passwd* got = nullptr;
    int err = 0;
    // The entry's texts live in the buffer: copied before it goes.
    const bool read = withBuffer([&](char* buffer, std::size_t size) {
      err = next(&pw, buffer, size, &got);
      if (err == 0 && got) out.push_back(accountOf(*got));
      return err;
    });
    if (read && got) continue;
    if (err != ENOENT) return std::nullopt;  // ENOENT: the end of the list
    return out;
  }
}

std::optional<std::vector<Account>> accounts(const std::string& file) {
  if (file.empty()) {
    std::lock_guard guard(enumeration());
    ::setpwent();
    auto out = readAccounts([](passwd* pw, char* buffer, std::size_t size, passwd** got) {
      return ::getpwent_r(pw, buffer, size, got);
    });
    ::endpwent();
    return out;
  }
  std::FILE* stream = std::fopen(file.c_str(), "re");
  if (!stream) return std::nullopt;
  auto out = readAccounts([stream](passwd* pw, char* buffer, std::size_t size, passwd** got) {
    return ::fgetpwent_r(stream, pw, buffer, size, got);
  });
  std::fclose(stream);
  return out;
}

// Every group `next` (getgrent_r or fgetgrent_r) reads whose number is
// `gid`, or nothing when the list could not be read to its end.
template <typename Next>
std::optional<std::vector<Group>> readGroups(gid_t gid, Next next) {
  std::vector<Group> out;
  for (;;) {
    group gr{};
    group* got = nullptr;
    int err = 0;
    const bool read = withBuffer([&](char* buffer, std::size_t size) {
      err = next(&gr, buffer, size, &got);
      if (err == 0 && got && got->gr_gid == gid) out.push_back(groupOf(*got));
      return err;
    });
    if (read && got) continue;
    if (err != ENOENT) return std::nullopt;  // ENOENT: the end of the list
    return out;
  }
}

// Every entry of the group `gid`: a second name for the same number (made
// with "groupadd -o") gives its members that group as much as the first.
std::optional<std::vector<Group>> groupEntries(const std::string& file, gid_t gid) {
  if (file.empty()) {
    std::optional<std::vector<Group>> out;
    {
      std::lock_guard guard(groupEnumeration());
      ::setgrent();
      out = readGroups(gid, [](group* gr, char* buffer, std::size_t size, group** got) {
        return ::getgrent_r(gr, buffer, size, got);
      });
      ::endgrent();
    }
    if (!out) return std::nullopt;
    // A name service that does not list its groups still answers for one
    // number.
    group gr{};
    group* got = nullptr;
    std::optional<Group> direct;
    withBuffer([&](char* buffer, std::size_t size) {
      const int err = ::getgrgid_r(gid, &gr, buffer, size, &got);
      if (err == 0 && got) direct = groupOf(*got);
      return err;
    });
    if (direct && std::none_of(out->begin(), out->end(), [&](const Group& g) { return g.name == direct->name; }))
      out->push_back(std::move(*direct));
    return out;
  }
  std::FILE* stream = std::fopen(file.c_str(), "re");
  if (!stream) return std::nullopt;
  auto out = readGroups(gid, [stream](group* gr, char* buffer, std::size_t size, group** got) {
    return ::fgetgrent_r(stream, gr, buffer, size, got);
  });
  std::fclose(stream);
  return out;
}

}  // namespace

GroupMembers GroupMembers::system() { return GroupMembers("", ""); }

GroupMembers GroupMembers::files(std::string passwdFile, std::string groupFile) {
  return GroupMembers(std::move(passwdFile), std::move(groupFile));
}

bool GroupMembers::privateTo(gid_t gid, uid_t uid) const {
  const auto all = accounts(passwdFile_);
  if (!all) return false;
  std::optional<std::string> name;
  bool member = false;
  for (const auto& account : *all) {
    if (account.uid == uid && !name) name = account.name;
    if (account.gid != gid) continue;
    // Another account whose primary group it is writes through it too.
    if (account.uid != uid) return false;
    member = true;
  }
  if (!name || name->empty()) return false;
  const auto entries = groupEntries(groupFile_, gid);
  if (!entries || entries->empty()) return false;
  for (const auto& entry : *entries) {
    for (const auto& listed : entry.members) {
      if (listed != *name) return false;
      member = true;
    }
  }
  return member;
}

}  // namespace platform
