// Where the agent clients keep their configuration files, where their
// command-line tools are searched, and where such a tool is. Every answer is
// worked out afresh from the process environment at the call.
#pragma once
#include "Files.hpp"
#include "YorvMCPClient.hpp"

#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace shell {

struct MCPClientPaths {
  // The entry name of this app's MCP server in a client's configuration.
  static constexpr const char* entryName = "vesk-memory";

  // The named environment value trimmed of white space and line breaks;
  // nothing when unset or empty.
  static std::optional<std::string> environment(const std::string& name);
  // The path with the home folder at its start written "~", as a sentence
  // shows it; any other path as it is.
  static std::string tilde(const std::string& path, const std::string& home);
  // $CLAUDE_CONFIG_DIR (else platform::homeDirectory()) + "/.claude.json".
  static std::string claudeConfig();
  // $CODEX_HOME (else platform::homeDirectory() + "/.codex") + "/config.toml".
  static std::string codexConfig();
  // The client's configuration file; empty for the wiki command.
  static std::string configPath(yorv::YorvMCPClient client);
  // "claude", "codex"; empty for the wiki command.
  static std::string cliName(yorv::YorvMCPClient client);

  // <home>/.local/bin, /usr/local/bin, /usr/bin.
  static std::vector<std::string> fixedSearchPaths();
  // The fixed folders, then the absolute folders of $PATH not already listed.
  static std::vector<std::string> searchPaths();
  // The absolute folders of $PATH, each once, in order.
  static std::vector<std::string> pathFolders();
  // The fixed folders joined by ", " and ", or anywhere on PATH".
  static std::string describeSearchPaths();
  // Why the tool at `path` is not one this app runs, or nothing when it is:
  // a link that another user owns anywhere on the way to the file, a folder
  // on that way that others may change, a file that is not a regular file
  // owned by this user or root that this process may execute, a file that
  // others may write (platform::othersMayWrite), or a folder (the link's, the
  // file's) that folderRefusal refuses. Its first line ("#!"), read as the
  // kernel reads it, hands on programs and files that must pass the same
  // checks, their own first lines too: the interpreter; when that is env
  // (the system's env under any name, or a program named env) the program
  // it starts, found on `toolPath` (the PATH it runs with; toolPath() when
  // not given), and the other words after "-S"; otherwise every word of the
  // argument, and the argument whole, that names a file: as a full path, an
  // option's value (in a bundle of short options, what follows any of its
  // letters), a file in `startFolder` (the folder the tool starts in;
  // toolStartFolder() when not given, and a tool with no folder it may
  // start in is refused) or a readable file or program on `toolPath`. A
  // relative path as a word is refused; as an option's value it is judged
  // from `startFolder`, as the interpreter opens it. In a start folder
  // others may change (folderRefusal), a first line that names anything by
  // a bare name or a relative path is refused: an interpreter looks names up
  // there in more ways than the line shows (python3 -bbm NAME reads NAME.py).
  // A file: address is judged as the path it names. A tool that loads node
  // modules or runs packages by name (npm, npx, pnpm, yarn and bun whatever
  // they are asked, node running one of them or preloading a module by
  // name) passes moduleSearchRefusal too. For every tool, whatever its first
  // line (a script's body may start node or python), NODE_OPTIONS is read
  // from the environment as node reads it and each module its preloading
  // options name is judged as on its command line (by name: the search
  // above; a path: from `startFolder`), and each folder of NODE_PATH and of
  // PYTHONPATH (for python an empty entry is the start folder); the same for
  // NODE_OPTIONS and NODE_PATH in an env file node is given (--env-file). A
  // relative entry is judged from the start folder; a folder that is not
  // there by the nearest one above it. Such a refusal names the variable
  // and the folder. Every tool then passes projectFilesRefusal from the
  // start folder, the home and the real folder of each program and file it
  // follows. Every walk climbs the real path of the start folder. A first
  // line the kernel would not run or that cannot be followed so far is
  // refused. Whatever its form, no tool starts where another user could
  // add to the folder it starts in or a folder above it, sticky or not
  // (platform::placeRefusal; toolStartFolder for the home), nor where the
  // real folder of the tool or of a program or file its first line names,
  // or a folder above one, is such a folder: what it starts looks for its
  // settings and modules there by names no list holds.
  static std::optional<platform::TrustRefusal> toolRefusal(
      const std::string& path, const std::optional<std::string>& toolPath = std::nullopt,
      const platform::GroupMembers& groups = platform::GroupMembers::system(),
      const std::optional<std::string>& startFolder = std::nullopt);
  // Why a program of the desktop's own (no client tool) is not one this
  // app starts, or nothing when it is: judged by its own file and the
  // folders holding it, and what its first line hands on, as toolRefusal
  // judges them, started in the home; never by the client tools' climb of
  // the places they start from (placeRefusal, projectFilesRefusal, the
  // environment's modules).
  static std::optional<platform::TrustRefusal> desktopProgramRefusal(
      const std::string& path, const std::optional<std::string>& toolPath = std::nullopt,
      const platform::GroupMembers& groups = platform::GroupMembers::system());
  // Why a folder is not one whose programs this app runs, or nothing when it
  // is: walked from the root as the system resolves it, every folder passed
  // through and every link followed belongs to this user or root, a folder
  // passed through is open to others only with the sticky bit, and the
  // folder reached is closed to them. toolRefusal applies it to a tool's
  // folders, and a tool's PATH holds only folders it accepts.
  static std::optional<platform::TrustRefusal> folderRefusal(
      const std::string& folder, const platform::GroupMembers& groups = platform::GroupMembers::system());
  // Why node could load another user's module for a tool that loads
  // modules by name (node -r NAME, --import NAME, npx NAME, npm exec NAME,
  // npm run SCRIPT) and starts in `startFolder`, or nothing: node looks for
  // NAME in node_modules of that folder (its real path, wherever a link to
  // it lies) and of each folder above it up to /, and npm takes its project
  // from the first of them holding node_modules or package.json, so each of
  // those folders,
  // and each node_modules there is, must pass folderRefusal. The refusal
  // names the nearest that does not; its fix is not offered for a folder
  // with the sticky bit (shared by all, as /tmp). toolRefusal applies it to
  // such a tool.
  static std::optional<platform::TrustRefusal> moduleSearchRefusal(
      const std::string& startFolder, const platform::GroupMembers& groups = platform::GroupMembers::system());
  // Why node or npm, started in `folder` or running a program that lies
  // there, could take another user's files as their own, or nothing: node
  // looks for modules in node_modules of that folder (its real path) and of
  // each folder above it up to /, and npm takes its project and settings
  // from the first of them holding node_modules or package.json, and
  // .npmrc. Each of those there is must be this user's or root's and closed
  // to others, along with every link and folder on the way to it. The
  // refusal names the nearest that is not, after projectFilesWords.
  // toolRefusal applies it to every tool, from the folder it starts in, the
  // home and the real folder of each program and file it follows. What is
  // put there between the check and the start is not seen.
  static std::optional<platform::TrustRefusal> projectFilesRefusal(
      const std::string& folder, const platform::GroupMembers& groups = platform::GroupMembers::system());
  // How a refusal of projectFilesRefusal begins.
  static constexpr const char* projectFilesWords = "node and npm take ";
  // The folder every client tool starts in: the home folder, which only
  // this user may change (folderRefusal), below folders no other user may
  // add to (platform::placeRefusal). An interpreter loads modules and
  // files by name from the folder it starts in (python3 -m, node -r, npx,
  // perl -Ilib) in more ways than a first line shows, so a tool never
  // starts anywhere else; without such a home, why it may not start.
  static std::expected<std::string, platform::TrustRefusal> toolStartFolder();
  // The PATH a client's tool runs with: searchPaths(), then the inherited
  // PATH, each folder once and only when folderRefusal accepts it. Each
  // folder left out that is there goes into `leftOut` as
  // "<folder> (<reason>)".
  static std::string toolPath(std::vector<std::string>* leftOut = nullptr);

  // A candidate executable() passed over, and why.
  struct PassedOver {
    std::string path;
    platform::TrustRefusal refusal;
    // "<path> (<reason>)"
    std::string text() const { return path + " (" + refusal.reason + ")"; }
  };
  // The first "<folder>/<name>" over searchPaths() that is a regular file this
  // process may execute and toolRefusal accepts; each candidate passed over is
  // logged. Nothing for an empty name.
  static std::optional<std::string> executable(const std::string& name);
  // The same over pathFolders() alone, for a program of the desktop's own
  // that is no client tool (xdg-open, the desktop's settings), judged by
  // desktopProgramRefusal. The candidates passed over go into
  // `passedOver`, not the log.
  static std::optional<std::string> executableOnPath(const std::string& name,
                                                     std::vector<PassedOver>* passedOver = nullptr);
  // Every candidate executable() passes over before the one it answers (all
  // of them when it answers nothing).
  static std::vector<PassedOver> passedOver(const std::string& name);
};

}  // namespace shell
