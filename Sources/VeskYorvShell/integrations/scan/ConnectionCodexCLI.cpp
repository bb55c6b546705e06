/*
 * Decides whether a path may be run as the Codex tool, and prepares the search path, environment
 * and throw-away folder for a run, without starting the tool. verify goes from checks on the text
 * to checks on the disk and returns either a ConnectionVerifiedCLI or the reason for refusal. That
 * record then feeds searchPath and environment, so the tool is run with the same PATH its checks
 * used. ConnectionCodexSandbox holds just a folder name, and its user must call remove after the
 * run.
 */
#include "ConnectionCodexCLI.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "Crypto.hpp"
#include "FileTree.hpp"
#include "Files.hpp"
#include "YorvSafeWrite.hpp"
#include "integrations/MCPClientPaths.hpp"

namespace shell {

namespace {

// Expects an absolute path: "/usr/local/bin/codex" gives "/usr/local/bin" and "/codex" gives "/".
std::string codexFolderOf(const std::string& normalized) {
  auto slash = normalized.rfind('/');
  return slash == 0 ? "/" : normalized.substr(0, slash);
}

bool ownedByUserOrRoot(const struct stat& st) { return st.st_uid == ::getuid() || st.st_uid == 0; }

}  // namespace

std::vector<std::string> ConnectionCodexCLI::knownDirectories(const std::string& home) {
  const std::string h = MCPSafePath::normalize(home);
  return {h + "/.local/bin", "/usr/local/bin", h + "/.npm-global/bin"};
}

std::variant<ConnectionVerifiedCLI, ConnectionScanCode> ConnectionCodexCLI::verify(
    const std::string& path, const std::string& home, const std::optional<std::string>& connectResolved,
    const std::string& startFolder) {
  constexpr auto unverified = ConnectionScanCode::cliUnverified;
  if (!path.starts_with("/")) return unverified;
  // Looks at the path as given, before normalizing could fold such pieces away. Only whole pieces
  // count: "/a/../codex" is refused, "/a..b/codex" is not.
  for (std::size_t start = 1; start <= path.size();) {
    auto slash = path.find('/', start);
    auto piece = path.substr(start, (slash == std::string::npos ? path.size() : slash) - start);
    if (piece == "." || piece == "..") return unverified;
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  const std::string normalized = MCPSafePath::normalize(path);
  auto known = knownDirectories(home);
  // The folder must be equal to a known one; a tool in a subfolder of it does not qualify.
  const bool inKnown = std::find(known.begin(), known.end(), codexFolderOf(normalized)) != known.end();
  // Admits exactly the file Connect found, not its neighbours in the same folder.
  const bool isConnects = connectResolved && MCPSafePath::normalize(*connectResolved) == normalized;
  if (!inKnown && !isConnects) return unverified;

  struct stat link {};
  // Only a file that does not exist is reported as missing; other errors, such as denied access,
  // leave it unverified.
  if (::lstat(normalized.c_str(), &link) != 0)
    return errno == ENOENT ? ConnectionScanCode::cliMissing : unverified;
  // lstat describes the link itself, whose owner could point it at another program later.
  if (S_ISLNK(link.st_mode) && !ownedByUserOrRoot(link)) return unverified;
  auto resolved = platform::realPath(normalized);
  if (!resolved) return ConnectionScanCode::cliMissing;
  const std::string real = MCPSafePath::normalize(*resolved);
  // Judged on the real path, because a link in a known folder may lead to an external place.
  if (MCPSafePath::isExternalOrCloud(real, home)) return unverified;

  if (startFolder.empty()) return unverified;
  // Built before the last check because that check needs searchPath; it is returned only once the
  // check has passed.
  ConnectionVerifiedCLI cli{normalized, real, {codexFolderOf(normalized)}, startFolder};
  if (codexFolderOf(real) != codexFolderOf(normalized)) cli.directories.push_back(codexFolderOf(real));
  // The owner and mode checks every client tool the shell runs passes, its
  // interpreter looked up on the PATH the scan gives it, what it names
  // judged in the folder it starts in.
  if (MCPClientPaths::toolRefusal(normalized, searchPath(cli), platform::GroupMembers::system(), startFolder))
    return unverified;
  return cli;
}

std::string ConnectionCodexCLI::searchPath(const ConnectionVerifiedCLI& cli) {
  std::vector<std::string> folders;
  for (const auto& f : cli.directories) folders.push_back(f);
  folders.push_back("/usr/bin");
  folders.push_back("/bin");
  std::string path;
  std::vector<std::string> seen;
  for (const auto& f : folders) {
    // Keeps the first occurrence, and with it the order of lookup: {"/usr/local/bin", "/usr/bin"}
    // gives "/usr/local/bin:/usr/bin:/bin".
    if (std::find(seen.begin(), seen.end(), f) != seen.end()) continue;
    seen.push_back(f);
    path += (path.empty() ? "" : ":") + f;
  }
  return path;
}

std::map<std::string, std::string> ConnectionCodexCLI::environment(const ConnectionVerifiedCLI& cli,
                                                                   const std::string& home,
                                                                   const std::string& codexHome,
                                                                   const std::string& tmp) {
  return {{"PATH", searchPath(cli)}, {"HOME", home}, {"TMPDIR", tmp}, {"CODEX_HOME", codexHome}};
}

std::optional<ConnectionCodexSandbox> ConnectionCodexSandbox::make(const std::string& under,
                                                                   const std::string& config) {
  // mkdtemp fills six places; two more random ones make the eight of the name.
  static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::string extra;
  // sizeof counts the closing null, hence the minus one, which leaves 62 letters: byte 200 gives
  // index 14, an "o".
  for (unsigned char b : platform::randomBytes(2)) extra += kLetters[b % (sizeof kLetters - 1)];
  std::string pattern = MCPSafePath::normalize(under) + "/vesk-codex-" + extra + "XXXXXX";
  // mkdtemp writes the chosen name into pattern, so from here on it holds the real folder. Every
  // later failure removes that folder before returning nothing.
  if (!::mkdtemp(pattern.data())) return std::nullopt;
  ConnectionCodexSandbox sandbox{pattern};
  for (const char* sub : {"home", "user", "tmp"}) {
    if (::mkdir((sandbox.folder + "/" + sub).c_str(), 0700) != 0) {
      sandbox.remove();
      return std::nullopt;
    }
  }
  // O_EXCL makes the call fail if the file already exists, and mode 0600 keeps the copied
  // configuration readable by the user only.
  yorv::YorvDescriptor file(::open((sandbox.folder + "/home/config.toml").c_str(),
                                   O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!file.valid() || (!config.empty() && !platform::writeAll(file.get(), config))) {
    sandbox.remove();
    return std::nullopt;
  }
  return sandbox;
}

// The struct has no destructor that would do this, and copies of it name the same folder.
void ConnectionCodexSandbox::remove() const { (void)platform::removeTree(folder); }

}  // namespace shell
