#include "integrations/MCPClientPaths.hpp"

#include "Files.hpp"
#include "System.hpp"
#include "log/AppLog.hpp"

#include "TextFields.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <expected>
#include <string_view>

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

using platform::TrustRefusal;

bool toolOwnerIsUserOrRoot(const struct stat& st) { return st.st_uid == ::getuid() || st.st_uid == 0; }

std::string toolFolderOf(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::optional<TrustRefusal> refused(std::string reason, std::string openToOthers = {}) {
  return TrustRefusal{std::move(reason), std::move(openToOthers)};
}

// The kernel reads this much of a program to find its "#!" line.
constexpr std::size_t firstLineLimit = 256;
// Programs named by first lines followed in turn (a script whose
// interpreter is a script, env naming a script, ...), as deep as the kernel
// follows interpreters.
constexpr int firstLineDepth = 4;
constexpr const char* lineBlanks = " \t";

// What a program's "#!" line names, split as the kernel splits it: the
// interpreter and at most one argument, the rest of the line.
struct FirstLine {
  std::string interpreter;
  std::optional<std::string> argument;
};

// Nothing for a program without such a line (a compiled one).
std::expected<std::optional<FirstLine>, TrustRefusal> firstLineOf(const std::string& path) {
  auto file = platform::PlainFile::open(AT_FDCWD, path, true);
  if (!file) return std::unexpected(TrustRefusal{"it could not be read", {}});
  char head[firstLineLimit];
  ssize_t n = 0;
  do n = ::read(file->descriptor(), head, sizeof head);
  while (n < 0 && errno == EINTR);
  if (n < 0) return std::unexpected(TrustRefusal{"it could not be read", {}});
  const std::string_view bytes(head, static_cast<std::size_t>(n));
  if (!bytes.starts_with("#!")) return std::nullopt;
  const auto newline = bytes.find('\n');
  std::string_view line = bytes.substr(2, newline == std::string_view::npos ? std::string_view::npos : newline - 2);
  const auto from = line.find_first_not_of(lineBlanks);
  if (from == std::string_view::npos) return std::unexpected(TrustRefusal{"its first line names no program", {}});
  line.remove_prefix(from);
  const auto end = line.find_first_of(lineBlanks);
  // Cut short inside the interpreter's name, the line names no program the
  // kernel would start.
  if (end == std::string_view::npos && newline == std::string_view::npos)
    return std::unexpected(TrustRefusal{"its first line is too long", {}});
  FirstLine out{std::string(line.substr(0, end)), std::nullopt};
  if (end != std::string_view::npos) {
    std::string_view rest = line.substr(end);
    const auto argFrom = rest.find_first_not_of(lineBlanks);
    if (argFrom != std::string_view::npos) {
      rest.remove_prefix(argFrom);
      out.argument = std::string(rest.substr(0, rest.find_last_not_of(lineBlanks) + 1));
    }
  }
  return out;
}

// The program "env ARGUMENT" starts: ARGUMENT itself, or the first word
// after "-S". Anything that could set a variable, pass env an option or
// expand text is refused: which program it starts then is not plain.
std::expected<std::string, TrustRefusal> envProgram(const std::optional<std::string>& argument) {
  const auto cannot = [&] {
    return std::unexpected(TrustRefusal{"its first line passes env " + argument.value_or("") +
                                            ", which this app cannot follow", {}});
  };
  if (!argument) return std::unexpected(TrustRefusal{"its first line names env without a program", {}});
  std::string name = *argument;
  if (name.starts_with("-S")) {
    const std::string words = name.substr(2);
    const auto from = words.find_first_not_of(lineBlanks);
    if (from == std::string::npos) return cannot();
    name = words.substr(from, words.find_first_of(lineBlanks, from) - from);
    if (name.find_first_of("\\$'\"") != std::string::npos) return cannot();
  }
  if (name.starts_with("-") || name.find('=') != std::string::npos) return cannot();
  return name;
}

// Where env finds `name` on `toolPath` (as execvp does: the first folder
// holding an executable file of that name); a relative folder before it
// depends on where the tool starts, so the search stops there.
std::expected<std::string, TrustRefusal> onToolPath(const std::string& name, const std::string& toolPath) {
  if (name.find('/') != std::string::npos) {
    if (name.starts_with("/")) return name;
    return std::unexpected(TrustRefusal{"its first line asks env for " + name + ", not a full path", {}});
  }
  for (const auto& folder : platform::split(toolPath, ':')) {
    if (!folder.starts_with("/"))
      return std::unexpected(TrustRefusal{"its PATH holds the folder \"" + folder + "\", not a full path", {}});
    const std::string candidate = folder + "/" + name;
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
      return candidate;
  }
  return std::unexpected(TrustRefusal{"its first line asks env for " + name + ", which is not on its PATH", {}});
}

// The checks of one program file, its first line aside.
std::optional<TrustRefusal> fileRefusal(const std::string& path, const platform::GroupMembers& groups) {
  struct stat link {};
  if (::lstat(path.c_str(), &link) != 0) return refused("it could not be examined");
  if (S_ISLNK(link.st_mode) && !toolOwnerIsUserOrRoot(link)) return refused("it is a link another user owns");
  const auto real = platform::realPath(path);
  if (!real) return refused("it is a link that leads nowhere");
  // Every link between the name and the file, and every folder holding one.
  if (auto refusal = platform::trustRefusal(path, groups)) return refusal;
  struct stat st {};
  if (::stat(real->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return refused("it is not a regular file");
  if (!toolOwnerIsUserOrRoot(st)) return refused("it belongs to another user");
  if (platform::othersMayWrite(st.st_mode, st.st_gid, groups)) return refused("others may change it", *real);
  if ((st.st_mode & 0111) == 0 || ::access(real->c_str(), X_OK) != 0) return refused("this app may not run it");
  for (const auto& folder : {toolFolderOf(path), toolFolderOf(*real)})
    if (auto refusal = MCPClientPaths::folderRefusal(folder, groups)) return refusal;
  return std::nullopt;
}

// The checks of a program, then of each program its first line starts.
std::optional<TrustRefusal> programRefusal(const std::string& path, const std::string& toolPath,
                                           const platform::GroupMembers& groups, int depth) {
  if (auto refusal = fileRefusal(path, groups)) return refusal;
  const auto real = platform::realPath(path);
  if (!real) return refused("it is a link that leads nowhere");
  const auto line = firstLineOf(*real);
  if (!line) return line.error();
  if (!*line) return std::nullopt;
  if (depth >= firstLineDepth) return refused("it starts programs through too many first lines");
  const auto started = [&](const std::string& program) -> std::optional<TrustRefusal> {
    auto refusal = programRefusal(program, toolPath, groups, depth + 1);
    if (refusal) refusal->reason = "it starts " + program + ": " + refusal->reason;
    return refusal;
  };
  const std::string& interpreter = (*line)->interpreter;
  if (!interpreter.starts_with("/")) return refused("its first line names " + interpreter + ", not a full path");
  if (auto refusal = started(interpreter)) return refusal;
  if (interpreter.substr(interpreter.rfind('/') + 1) != "env") return std::nullopt;
  const auto name = envProgram((*line)->argument);
  if (!name) return name.error();
  const auto program = onToolPath(*name, toolPath);
  if (!program) return program.error();
  return started(*program);
}

struct ToolLookup {
  std::optional<std::string> found;
  std::vector<MCPClientPaths::PassedOver> passedOver;
};

ToolLookup lookUp(const std::string& name) {
  ToolLookup out;
  if (name.empty()) return out;
  const std::string toolPath = MCPClientPaths::toolPath();
  for (const auto& folder : MCPClientPaths::searchPaths()) {
    std::string candidate = folder + "/" + name;
    struct stat st {};
    if (::stat(candidate.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || ::access(candidate.c_str(), X_OK) != 0)
      continue;
    if (auto refusal = MCPClientPaths::toolRefusal(candidate, toolPath)) {
      out.passedOver.push_back({candidate, std::move(*refusal)});
      continue;
    }
    out.found = std::move(candidate);
    break;
  }
  return out;
}

}  // namespace


std::optional<TrustRefusal> MCPClientPaths::folderRefusal(const std::string& folder,
                                                          const platform::GroupMembers& groups) {
  if (!folder.starts_with("/")) return refused("it is not an absolute folder");
  return platform::trustRefusal(folder, groups);
}

std::optional<TrustRefusal> MCPClientPaths::toolRefusal(const std::string& path,
                                                        const std::optional<std::string>& toolPath,
                                                        const platform::GroupMembers& groups) {
  return programRefusal(path, toolPath ? *toolPath : MCPClientPaths::toolPath(), groups, 0);
}

std::string MCPClientPaths::toolPath(std::vector<std::string>* leftOut) {
  // A tool finds its interpreter ("#!/usr/bin/env node") and whatever it
  // starts through PATH: only folders that no one but this user and root can
  // change are on it, so nothing another user planted runs as this one.
  std::vector<std::string> folders = searchPaths();
  if (const char* inherited = std::getenv("PATH")) {
    const auto pieces = platform::split(inherited, ':');
    folders.insert(folders.end(), pieces.begin(), pieces.end());
  }
  std::string path;
  std::vector<std::string> seen;
  for (const auto& folder : folders) {
    if (folder.empty() || std::find(seen.begin(), seen.end(), folder) != seen.end()) continue;
    seen.push_back(folder);
    if (auto refusal = folderRefusal(folder)) {
      struct stat st {};
      // A folder that is not there is left out without a word.
      if (folder.starts_with("/") && ::stat(folder.c_str(), &st) != 0) continue;
      if (leftOut) leftOut->push_back(folder + " (" + refusal->reason + ")");
      continue;
    }
    path += (path.empty() ? "" : ":") + folder;
  }
  return path;
}

std::optional<std::string> MCPClientPaths::executable(const std::string& name) {
  auto lookup = lookUp(name);
  for (const auto& passed : lookup.passedOver) AppLog::write("client tool " + name + ": passed over " + passed.text());
  return lookup.found;
}

std::vector<MCPClientPaths::PassedOver> MCPClientPaths::passedOver(const std::string& name) {
  return lookUp(name).passedOver;
}

std::string MCPClientPaths::tilde(const std::string& path, const std::string& home) {
  if (home.empty() || home == "/") return path;
  std::string base = home;
  if (base.ends_with('/')) base.pop_back();
  if (path == base) return "~";
  if (path.starts_with(base + "/")) return "~" + path.substr(base.size());
  return path;
}

}  // namespace shell
