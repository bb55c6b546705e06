#include "integrations/MCPClientPaths.hpp"

#include "Files.hpp"
#include "System.hpp"
#include "log/AppLog.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

namespace shell {

std::optional<std::string> MCPClientPaths::environment(const std::string& name) {
  const char* raw = std::getenv(name.c_str());
  if (!raw) return std::nullopt;
  std::string v(raw);
  const char* blanks = " \t\n\r\v\f";
  auto first = v.find_first_not_of(blanks);
  if (first == std::string::npos) return std::nullopt;
  v = v.substr(first, v.find_last_not_of(blanks) - first + 1);
  return v;
}

std::string MCPClientPaths::home() { return environment("HOME").value_or(platform::accountHomeDirectory()); }

std::string MCPClientPaths::claudeConfig() {
  return environment("CLAUDE_CONFIG_DIR").value_or(home()) + "/.claude.json";
}

std::string MCPClientPaths::codexConfig() {
  return environment("CODEX_HOME").value_or(home() + "/.codex") + "/config.toml";
}

std::string MCPClientPaths::configPath(yorv::YorvMCPClient client) {
  switch (client) {
    case yorv::YorvMCPClient::claudeCode:
      return claudeConfig();
    case yorv::YorvMCPClient::codex:
      return codexConfig();
    case yorv::YorvMCPClient::wiki:
      break;
  }
  return "";
}

std::string MCPClientPaths::cliName(yorv::YorvMCPClient client) {
  switch (client) {
    case yorv::YorvMCPClient::claudeCode:
      return "claude";
    case yorv::YorvMCPClient::codex:
      return "codex";
    case yorv::YorvMCPClient::wiki:
      break;
  }
  return "";
}

std::vector<std::string> MCPClientPaths::fixedSearchPaths() {
  return {home() + "/.local/bin", "/opt/homebrew/bin", "/usr/local/bin", "/usr/bin"};
}

std::vector<std::string> MCPClientPaths::searchPaths() {
  std::vector<std::string> out = fixedSearchPaths();
  const std::string path = environment("PATH").value_or("");
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    std::string piece = path.substr(start, end - start);
    // A relative folder would depend on wherever the tool happens to start.
    if (piece.starts_with("/") && std::find(out.begin(), out.end(), piece) == out.end()) out.push_back(piece);
    start = end + 1;
  }
  return out;
}

std::string MCPClientPaths::describeSearchPaths() {
  std::string out;
  for (const auto& folder : fixedSearchPaths()) out += (out.empty() ? "" : ", ") + folder;
  return out + ", or anywhere on PATH";
}

namespace {

bool toolOwnerIsUserOrRoot(const struct stat& st) { return st.st_uid == ::getuid() || st.st_uid == 0; }

std::string toolFolderOf(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

struct ToolLookup {
  std::optional<std::string> found;
  std::vector<std::string> passedOver;
};

ToolLookup lookUp(const std::string& name) {
  ToolLookup out;
  if (name.empty()) return out;
  for (const auto& folder : MCPClientPaths::searchPaths()) {
    std::string candidate = folder + "/" + name;
    struct stat st {};
    if (::stat(candidate.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || ::access(candidate.c_str(), X_OK) != 0)
      continue;
    if (auto refused = MCPClientPaths::toolRefusal(candidate)) {
      out.passedOver.push_back(candidate + " (" + *refused + ")");
      continue;
    }
    out.found = std::move(candidate);
    break;
  }
  return out;
}

}  // namespace

namespace {

// Links followed on one walk before it counts as a loop (as the kernel's).
constexpr int linkLimit = 40;

std::string joined(const std::string& folder, const std::string& name) {
  return folder == "/" ? "/" + name : folder + "/" + name;
}

// Walks `path` from the root the way the kernel resolves it, following every
// link on the way, and says why no one but this user and root can be trusted
// with what it leads to, or nothing: every folder passed through is theirs
// and open to group and others only with the sticky bit, which keeps an
// entry its owner's (as /tmp); every link is theirs (in a sticky folder
// another user could own it and point it anywhere); a path that ends in a
// folder ends in one closed to group and others. A path that ends in a file
// says nothing of the file itself.
std::optional<std::string> walkRefusal(const std::string& path) {
  std::vector<std::string> ahead;  // the names still to walk, the next last
  const auto push = [&ahead](const std::string& names) {
    std::vector<std::string> split;
    std::size_t start = 0;
    while (start <= names.size()) {
      std::size_t end = names.find('/', start);
      if (end == std::string::npos) end = names.size();
      if (end > start) split.push_back(names.substr(start, end - start));
      start = end + 1;
    }
    ahead.insert(ahead.end(), split.rbegin(), split.rend());
  };
  const auto folderRefused = [](const std::string& at, const struct stat& dir,
                                bool last) -> std::optional<std::string> {
    if (!toolOwnerIsUserOrRoot(dir)) return "its folder " + at + " belongs to another user";
    const bool open = (dir.st_mode & (S_IWGRP | S_IWOTH)) != 0;
    if (open && (last || (dir.st_mode & S_ISVTX) == 0)) return "others may change its folder " + at;
    return std::nullopt;
  };
  push(path);
  std::string at = "/";
  struct stat root {};
  if (::lstat("/", &root) != 0) return "its folder / could not be examined";
  if (auto refused = folderRefused("/", root, ahead.empty())) return refused;
  int links = 0;
  while (!ahead.empty()) {
    const std::string name = std::move(ahead.back());
    ahead.pop_back();
    if (name == ".") continue;
    if (name == "..") {
      // The folder above one already walked was walked before it.
      at = toolFolderOf(at);
      continue;
    }
    const std::string next = joined(at, name);
    struct stat st {};
    if (::lstat(next.c_str(), &st) != 0) return "its folder " + next + " could not be examined";
    if (S_ISLNK(st.st_mode)) {
      if (!toolOwnerIsUserOrRoot(st)) return "it leads through " + next + ", a link another user owns";
      if (++links > linkLimit) return "it leads through too many links";
      const auto target = platform::readLink(next);
      if (!target || target->empty()) return "its folder " + next + " could not be examined";
      if (target->starts_with("/")) at = "/";
      push(*target);
      continue;
    }
    if (S_ISDIR(st.st_mode)) {
      if (auto refused = folderRefused(next, st, ahead.empty())) return refused;
      at = next;
      continue;
    }
    // A file: the end of the walk, or a folder name that is none.
    if (!ahead.empty()) return "its folder " + next + " could not be examined";
    return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> MCPClientPaths::folderRefusal(const std::string& folder) {
  if (!folder.starts_with("/")) return "it is not an absolute folder";
  return walkRefusal(folder);
}

std::optional<std::string> MCPClientPaths::toolRefusal(const std::string& path) {
  struct stat link {};
  if (::lstat(path.c_str(), &link) != 0) return "it could not be examined";
  if (S_ISLNK(link.st_mode) && !toolOwnerIsUserOrRoot(link)) return "it is a link another user owns";
  const auto real = platform::realPath(path);
  if (!real) return "it is a link that leads nowhere";
  // Every link between the name and the file, and every folder holding one.
  if (auto refused = walkRefusal(path)) return refused;
  struct stat st {};
  if (::stat(real->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return "it is not a regular file";
  if (!toolOwnerIsUserOrRoot(st)) return "it belongs to another user";
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return "others may change it";
  if ((st.st_mode & 0111) == 0 || ::access(real->c_str(), X_OK) != 0) return "this app may not run it";
  for (const auto& folder : {toolFolderOf(path), toolFolderOf(*real)})
    if (auto refused = folderRefusal(folder)) return refused;
  return std::nullopt;
}

std::optional<std::string> MCPClientPaths::executable(const std::string& name) {
  auto lookup = lookUp(name);
  for (const auto& passed : lookup.passedOver) AppLog::write("client tool " + name + ": passed over " + passed);
  return lookup.found;
}

std::vector<std::string> MCPClientPaths::passedOver(const std::string& name) { return lookUp(name).passedOver; }

std::string MCPClientPaths::tilde(const std::string& path, const std::string& home) {
  if (home.empty() || home == "/") return path;
  std::string base = home;
  if (base.ends_with('/')) base.pop_back();
  if (path == base) return "~";
  if (path.starts_with(base + "/")) return "~" + path.substr(base.size());
  return path;
}

}  // namespace shell
