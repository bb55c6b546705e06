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


std::string MCPClientPaths::claudeConfig() {
  return environment("CLAUDE_CONFIG_DIR").value_or(platform::homeDirectory()) + "/.claude.json";
}

std::string MCPClientPaths::codexConfig() {
  return environment("CODEX_HOME").value_or(platform::homeDirectory() + "/.codex") + "/config.toml";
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
  return {platform::homeDirectory() + "/.local/bin", "/usr/local/bin", "/usr/bin"};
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


std::optional<std::string> MCPClientPaths::folderRefusal(const std::string& folder) {
  if (!folder.starts_with("/")) return "it is not an absolute folder";
  return platform::trustRefusal(folder);
}

std::optional<std::string> MCPClientPaths::toolRefusal(const std::string& path) {
  struct stat link {};
  if (::lstat(path.c_str(), &link) != 0) return "it could not be examined";
  if (S_ISLNK(link.st_mode) && !toolOwnerIsUserOrRoot(link)) return "it is a link another user owns";
  const auto real = platform::realPath(path);
  if (!real) return "it is a link that leads nowhere";
  // Every link between the name and the file, and every folder holding one.
  if (auto refused = platform::trustRefusal(path)) return refused;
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
