#include "integrations/MCPClientPaths.hpp"

#include "Files.hpp"
#include "System.hpp"
#include "log/AppLog.hpp"

#include "TextFields.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <expected>
#include <string_view>

namespace shell {

std::optional<std::string> MCPClientPaths::environment(const std::string& name) {
  const char* raw = std::getenv(name.c_str());
  if (!raw) return std::nullopt;
  const auto value = platform::trimmed(raw, platform::asciiWhitespace);
  if (value.empty()) return std::nullopt;
  return std::string(value);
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
  for (auto& folder : pathFolders())
    if (std::find(out.begin(), out.end(), folder) == out.end()) out.push_back(std::move(folder));
  return out;
}

std::vector<std::string> MCPClientPaths::pathFolders() {
  std::vector<std::string> out;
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

// How the kernel reads a script's "#!" line: it reads the first 256 bytes
// of the file (less when the file is shorter, the rest zeros) and looks for
// a line break among them, stopping at a NUL. With one, the line is what
// comes before it. Without one, it runs the file only when the
// interpreter's name ends inside those bytes (a space, tab or NUL follows
// it: a name cut short is never run) and then takes bytes 2 to 254, the
// last byte dropped, so a long argument is cut there (the interpreter reads
// the rest itself). Spaces and tabs at the line's end are dropped; the
// interpreter's name is the first run of bytes after "#!" and its blanks up
// to a space, tab or NUL; the argument, if any, is the rest after the
// blanks that follow, passed as one string however many words it has, up
// to a NUL.
constexpr std::size_t firstLineBuffer = 256;
// Programs named by first lines followed in turn (a script whose
// interpreter is a script, env naming a script, ...), fewer than the
// kernel follows.
constexpr int firstLineDepth = 4;
constexpr const char* lineBlanks = " \t";

// What a program's "#!" line hands the kernel: the interpreter and at most
// one argument.
struct FirstLine {
  std::string interpreter;
  std::optional<std::string> argument;
};

bool spaceOrTab(char c) { return c == ' ' || c == '\t'; }

// Nothing for a program without such a line (a compiled one); a refusal
// for a line the kernel would not run.
std::expected<std::optional<FirstLine>, TrustRefusal> firstLineOf(const std::string& path) {
  auto file = platform::PlainFile::open(AT_FDCWD, path, true);
  if (!file) return std::unexpected(TrustRefusal{"it could not be read", {}});
  char buf[firstLineBuffer] = {};
  std::size_t got = 0;
  while (got < sizeof buf) {
    const ssize_t n = ::read(file->descriptor(), buf + got, sizeof buf - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(TrustRefusal{"it could not be read", {}});
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got < 2 || buf[0] != '#' || buf[1] != '!') return std::nullopt;
  const auto namesNone = [] { return std::unexpected(TrustRefusal{"its first line names no program", {}}); };
  const std::size_t last = sizeof buf - 1;
  std::size_t end = 0;  // where the line ends
  for (std::size_t i = 0; i < sizeof buf && buf[i] != '\0'; ++i)
    if (buf[i] == '\n') {
      end = i;
      break;
    }
  if (end == 0) {
    std::size_t i = 2;
    while (i <= last && spaceOrTab(buf[i])) ++i;
    if (i > last) return namesNone();
    while (i <= last && !spaceOrTab(buf[i]) && buf[i] != '\0') ++i;
    if (i > last) return std::unexpected(TrustRefusal{"its first line is too long", {}});
    end = last;
  }
  while (spaceOrTab(buf[end - 1])) --end;
  std::size_t name = 2;
  while (name < end && spaceOrTab(buf[name])) ++name;
  if (name >= end) return namesNone();
  std::size_t sep = name;
  while (sep < end && !spaceOrTab(buf[sep]) && buf[sep] != '\0') ++sep;
  // "#!" and nothing else: the kernel would look for a program without a
  // name.
  if (sep == name) return namesNone();
  FirstLine out{std::string(buf + name, sep - name), std::nullopt};
  if (sep < end && buf[sep] != '\0') {
    std::size_t arg = sep;
    while (arg < end && spaceOrTab(buf[arg])) ++arg;
    if (arg < end) {
      const std::string_view rest(buf + arg, end - arg);
      out.argument = std::string(rest.substr(0, rest.find('\0')));
    }
  }
  return out;
}

// Blank-separated words; a word of nothing but blanks is none.
std::vector<std::string> wordsOf(std::string_view text, const char* blanks) {
  std::vector<std::string> out;
  for (std::size_t at = text.find_first_not_of(blanks); at != std::string_view::npos;
       at = text.find_first_not_of(blanks, at)) {
    const std::size_t stop = std::min(text.find_first_of(blanks, at), text.size());
    out.emplace_back(text.substr(at, stop - at));
    at = stop;
  }
  return out;
}

// What "env ARGUMENT" runs: the program ARGUMENT itself, or after "-S" the
// words of the rest, the program first. Anything that could set a
// variable, pass env an option, or quote, escape or expand text is
// refused: which program it starts and with what is not plain then.
std::expected<std::vector<std::string>, TrustRefusal> envCommand(const std::optional<std::string>& argument) {
  const auto cannot = [&] {
    return std::unexpected(TrustRefusal{"its first line passes env " + argument.value_or("") +
                                            ", which this app cannot follow", {}});
  };
  if (!argument) return std::unexpected(TrustRefusal{"its first line names env without a program", {}});
  std::vector<std::string> command{*argument};
  if (argument->starts_with("-S")) {
    const std::string words = argument->substr(2);
    // env splits these words itself, at more than spaces and tabs.
    if (words.find_first_of("\\$'\"\n\r\v\f") != std::string::npos) return cannot();
    command = wordsOf(words, lineBlanks);
    if (command.empty()) return cannot();
  }
  const std::string& program = command.front();
  if (program.starts_with("-") || program.find('=') != std::string::npos) return cannot();
  return command;
}

// What a search of the tool's PATH looks for: a program as execvp finds
// it, or a file as bash finds its script (any readable file, when the
// folder it starts in holds none of that name).
enum class Sought { program, readable };

// Where `name` is found on `toolPath` (the first folder holding what is
// sought), or nothing; a relative folder before it depends on where the
// tool starts, so the search stops there.
std::expected<std::optional<std::string>, TrustRefusal> findOnToolPath(const std::string& name,
                                                                        const std::string& toolPath,
                                                                        Sought sought = Sought::program) {
  for (const auto& folder : platform::split(toolPath, ':')) {
    if (!folder.starts_with("/"))
      return std::unexpected(TrustRefusal{"its PATH holds the folder \"" + folder + "\", not a full path", {}});
    const std::string candidate = folder + "/" + name;
    struct stat st {};
    if (::stat(candidate.c_str(), &st) != 0) continue;
    // A folder of that name is passed over here, so the file after it is
    // judged whichever of the two a search takes.
    const bool found = sought == Sought::program
                           ? S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0
                           : !S_ISDIR(st.st_mode) && ::access(candidate.c_str(), R_OK) == 0;
    if (found) return candidate;
  }
  return std::nullopt;
}

// The program env starts for `name`: a full path as it is, else the one
// found on `toolPath`.
std::expected<std::string, TrustRefusal> envProgramPath(const std::string& name, const std::string& toolPath) {
  if (name.find('/') != std::string::npos) {
    if (name.starts_with("/")) return name;
    return std::unexpected(TrustRefusal{"its first line asks env for " + name + ", not a full path", {}});
  }
  const auto found = findOnToolPath(name, toolPath);
  if (!found) return std::unexpected(found.error());
  if (!*found)
    return std::unexpected(TrustRefusal{"its first line asks env for " + name + ", which is not on its PATH", {}});
  return **found;
}

// Whether `path` names the system's env: that very file (a link of any name
// to it, a second name for it), or a program named env (a program of many
// names acts as the one it is started by).
bool isEnv(const std::string& path, const std::string& toolPath) {
  if (path.substr(path.rfind('/') + 1) == "env") return true;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  std::vector<std::string> systems = {"/usr/bin/env", "/bin/env"};
  if (const auto onPath = findOnToolPath("env", toolPath); onPath && *onPath) systems.push_back(**onPath);
  for (const auto& system : systems) {
    struct stat env {};
    if (::stat(system.c_str(), &env) == 0 && env.st_dev == st.st_dev && env.st_ino == st.st_ino) return true;
  }
  return false;
}

// The checks of one program file, its first line aside; a file the program
// only reads (`runs` false) need not be executable.
std::optional<TrustRefusal> fileRefusal(const std::string& path, const platform::GroupMembers& groups,
                                        bool runs = true) {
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
  if (platform::othersMayWrite(*real, st, groups)) return refused("others may change it", *real);
  if (runs && ((st.st_mode & 0111) == 0 || ::access(real->c_str(), X_OK) != 0))
    return refused("this app may not run it");
  for (const auto& folder : {toolFolderOf(path), toolFolderOf(*real)})
    if (auto refusal = MCPClientPaths::folderRefusal(folder, groups)) return refusal;
  return std::nullopt;
}

// What a first line's programs meet when the tool runs: the PATH they
// search, the folder the tool starts in (empty when it cannot be told), why
// others may change that folder (nothing when they may not), and who counts
// as this user.
struct Walk {
  const std::string& toolPath;
  const std::string& startFolder;
  const std::optional<TrustRefusal>& startOpen;
  const platform::GroupMembers& groups;
  // The real folders of the programs and files followed so far: node climbs
  // from a script's own folder for what it requires, npm from its own.
  std::vector<std::string>& climbsFrom;
};

// Notes the real folder of the file at `path` as one a search climbs from.
void climbsFromFolderOf(const std::string& path, const Walk& walk) {
  const std::string folder = toolFolderOf(platform::realPath(path).value_or(path));
  if (std::find(walk.climbsFrom.begin(), walk.climbsFrom.end(), folder) == walk.climbsFrom.end())
    walk.climbsFrom.push_back(folder);
}

std::optional<TrustRefusal> programRefusal(const std::string& path, const Walk& walk, int depth);

// A program a first line starts, checked as the tool is.
std::optional<TrustRefusal> startedRefusal(const std::string& path, const Walk& walk, int depth) {
  auto refusal = programRefusal(path, walk, depth + 1);
  if (refusal) refusal->reason = "it starts " + path + ": " + refusal->reason;
  return refusal;
}

// The file at the full path `path`, checked as the tool is: a folder must
// be closed to others, a program passes the program's checks, another file
// the file's. With `mayBeNone`, a path to nothing names nothing.
std::optional<TrustRefusal> pathRefusal(const std::string& path, const Walk& walk, int depth, bool mayBeNone) {
  const auto named = [&](std::optional<TrustRefusal> refusal) {
    if (refusal) refusal->reason = "its first line names " + path + ": " + refusal->reason;
    return refusal;
  };
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0)
    return mayBeNone ? std::nullopt : named(refused("it could not be examined"));
  if (S_ISDIR(st.st_mode)) return named(MCPClientPaths::folderRefusal(path, walk.groups));
  if (S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0 && ::access(path.c_str(), X_OK) == 0)
    return startedRefusal(path, walk, depth);
  if (auto refusal = named(fileRefusal(path, walk.groups, false))) return refusal;
  climbsFromFolderOf(path, walk);
  return std::nullopt;
}

// Any name a first line gives, in a folder others may change: an
// interpreter looks a name up there in more ways than the name shows
// (python3 -m NAME reads NAME.py, NAME/ and more), and which of an option
// bundle's letters takes a value only the interpreter knows, so nothing
// is named there at all.
std::optional<TrustRefusal> namedInOpenStart(const Walk& walk) {
  return refused("it would start in " + walk.startFolder + ", and its first line looks names up there: " +
                     walk.startOpen->reason,
                 walk.startOpen->openToOthers);
}

// The entry `name` of the folder the tool starts in, checked as the tool
// is when there is one: an interpreter reads a name without a slash from
// there. Nothing when there is none.
std::optional<TrustRefusal> startFolderRefusal(const std::string& name, const Walk& walk, int depth) {
  if (name.empty()) return std::nullopt;
  if (walk.startFolder.empty()) {
    struct stat st {};
    if (::lstat(name.c_str(), &st) != 0) return std::nullopt;
    return refused("its first line names " + name + " in the folder it starts in, which cannot be found");
  }
  if (walk.startOpen) return namedInOpenStart(walk);
  const std::string path = (walk.startFolder == "/" ? "" : walk.startFolder) + "/" + name;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return pathRefusal(path, walk, depth, false);
}

// A relative path an interpreter opens from the folder it starts in, each
// step of it that is there checked as the tool is. A step that is not
// there ends it: the folder above it is closed to others, so no one else
// may put it there.
std::optional<TrustRefusal> relativeRefusal(const std::string& value, const Walk& walk, int depth) {
  if (walk.startFolder.empty()) return refused("its first line names " + value + ", not a full path");
  if (walk.startOpen) return namedInOpenStart(walk);
  std::string path = walk.startFolder == "/" ? "" : walk.startFolder;
  const auto steps = wordsOf(value, "/");
  for (std::size_t i = 0; i < steps.size(); ++i) {
    path += "/" + steps[i];
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    if (i + 1 == steps.size()) return pathRefusal(path, walk, depth, false);
    if (!S_ISDIR(st.st_mode)) return std::nullopt;
    if (auto refusal = pathRefusal(path, walk, depth, false)) return refusal;
  }
  return std::nullopt;
}

// `path` with "." and ".." steps taken out as the text reads, the way node
// and python make a relative folder whole.
std::string lexicallyWhole(const std::string& path) {
  std::vector<std::string> steps;
  for (auto& step : wordsOf(path, "/")) {
    if (step == ".") continue;
    if (step == "..") {
      if (!steps.empty()) steps.pop_back();
      continue;
    }
    steps.push_back(std::move(step));
  }
  std::string out;
  for (const auto& step : steps) out += "/" + step;
  return out.empty() ? "/" : out;
}

bool startsWithIgnoringCase(std::string_view text, std::string_view start) {
  if (text.size() < start.size()) return false;
  for (std::size_t i = 0; i < start.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(text[i])) != start[i]) return false;
  return true;
}

// The path a file: address names, as node opens it: "file:", then after
// "//" an empty host or "localhost", then the path with its escapes
// decoded and its "." and ".." steps taken out; a query or fragment is no
// part of it. Nothing when `value` is no file: address; an error for one
// that names no full path or that could be read more than one way (a
// backslash, an escaped slash or NUL, a control character, a bad escape).
std::expected<std::optional<std::string>, std::string> fileAddressPath(const std::string& value) {
  if (!startsWithIgnoringCase(value, "file:")) return std::nullopt;
  const auto cannot = [&] { return std::unexpected(value + ", a file address this app cannot follow"); };
  std::string rest = value.substr(5);
  rest.resize(std::min(rest.find_first_of("?#"), rest.size()));
  if (rest.starts_with("//")) {
    const std::size_t slash = std::min(rest.find('/', 2), rest.size());
    const std::string host = rest.substr(2, slash - 2);
    if (!host.empty() && !(host.size() == 9 && startsWithIgnoringCase(host, "localhost"))) return cannot();
    rest.erase(0, slash);
  }
  if (!rest.starts_with("/")) return cannot();
  std::string path;
  for (std::size_t i = 0; i < rest.size(); ++i) {
    char c = rest[i];
    if (c == '%') {
      const int high = i + 2 < rest.size() ? platform::hexDigitValue(rest[i + 1]) : -1;
      const int low = high < 0 ? -1 : platform::hexDigitValue(rest[i + 2]);
      if (low < 0) return cannot();
      c = static_cast<char>(high * 16 + low);
      if (c == '/' || c == '\\' || c == '\0') return cannot();
      i += 2;
    } else if (c == '\\' || static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      return cannot();
    }
    path += c;
  }
  return lexicallyWhole(path);
}

// An option's value, judged as the interpreter reads it: a full path as
// it is, a bare name as the entry of the folder the tool starts in, a
// relative path from that folder. In a bundle of short options a value may
// begin after any letter ("-wI/abs" is "-w -I/abs"), so what follows a
// letter that takes none is judged as a relative path, which names
// nothing there unless the folder holds it.
std::optional<TrustRefusal> valueRefusal(const std::string& value, const Walk& walk, int depth, bool mayBeNone) {
  const auto address = fileAddressPath(value);
  if (!address) return refused("its first line names " + address.error());
  if (*address) return pathRefusal(**address, walk, depth, mayBeNone);
  if (value.find('/') == std::string::npos) return startFolderRefusal(value, walk, depth);
  if (!value.starts_with("/")) return relativeRefusal(value, walk, depth);
  return pathRefusal(value, walk, depth, mayBeNone);
}

// The file a word of a first line names, checked as the tool is. A word
// with a slash is a path, and only a full one is followed. A bare word is
// what the tool would take for it: the entry of that name in the folder it
// starts in (a shell reads its script from there), the first readable file
// of that name on its PATH (bash looks there when the folder holds none),
// and the first program of that name there (nice, setsid, nohup and their
// kind run it). An option's value is judged whole, as the interpreter
// reads it: "--name=VALUE" and "-xVALUE". Short options come bundled
// ("-wIlib" is "-w -Ilib"), and which of their letters take a value only
// the interpreter knows, so what follows each letter is judged as a value
// (up to an "=", whose value is judged as well). With `mayBeNone`, a path
// to nothing names nothing.
std::optional<TrustRefusal> wordRefusal(const std::string& word, const Walk& walk, int depth, bool mayBeNone) {
  const auto notFull = [](const std::string& path) {
    return refused("its first line names " + path + ", not a full path");
  };
  if (word.starts_with("-")) {
    const auto equals = word.find('=');
    const bool longName = word.starts_with("--");
    const std::string value = equals != std::string::npos ? word.substr(equals + 1)
                                                          : word.substr(std::min<std::size_t>(2, word.size()));
    if (value.find('/') == std::string::npos && !startsWithIgnoringCase(value, "file:")) {
      // A slash among the option's own letters ("-/x") leaves no telling
      // where its value starts.
      if (word.find('/') != std::string::npos) return notFull(word);
      // A long option without "=" is a name alone.
      if (!longName || equals != std::string::npos)
        if (auto refusal = startFolderRefusal(value, walk, depth)) return refusal;
    } else if (auto refusal = valueRefusal(value, walk, depth, mayBeNone)) {
      return refusal;
    }
    if (longName) return std::nullopt;
    // The letters end where a path or an "=" begins.
    const std::size_t letters = std::min(word.find_first_of("/=", 1), word.size());
    for (std::size_t letter = 1; letter < letters; ++letter) {
      const std::size_t from = letter + 1;
      const std::string rest =
          word.substr(from, equals == std::string::npos ? std::string::npos : equals - std::min(from, equals));
      if (rest == value) continue;
      if (auto refusal = valueRefusal(rest, walk, depth, mayBeNone)) return refusal;
    }
    return std::nullopt;
  }
  if (word.find('/') != std::string::npos) {
    if (startsWithIgnoringCase(word, "file:")) return valueRefusal(word, walk, depth, mayBeNone);
    if (!word.starts_with("/")) return notFull(word);
    return pathRefusal(word, walk, depth, mayBeNone);
  }
  if (auto refusal = startFolderRefusal(word, walk, depth)) return refusal;
  std::vector<std::string> found;
  for (const Sought sought : {Sought::readable, Sought::program}) {
    const auto onPath = findOnToolPath(word, walk.toolPath, sought);
    if (!onPath) return onPath.error();
    if (*onPath && std::find(found.begin(), found.end(), **onPath) == found.end()) found.push_back(**onPath);
  }
  for (const auto& path : found)
    if (auto refusal = pathRefusal(path, walk, depth, false)) return refusal;
  return std::nullopt;
}

std::string baseName(const std::string& path) { return path.substr(path.rfind('/') + 1); }

// Whether the program at `path` is one of `names`, by the name it is
// started by or the file it is.
bool programNamed(const std::string& path, std::initializer_list<std::string_view> names) {
  const auto real = platform::realPath(path);
  for (const auto name : names)
    if (baseName(path) == name || (real && baseName(*real) == name)) return true;
  return false;
}

// The values `words` give node's options that load a module before the
// program: -r, --require, --import, --loader and --experimental-loader,
// followed by the value or joined to it by "=" (-r also directly).
std::vector<std::string> nodePreloads(const std::vector<std::string>& words) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& word = words[i];
    for (const std::string option : {"-r", "--require", "--import", "--loader", "--experimental-loader"}) {
      if (word == option) {
        if (i + 1 < words.size()) out.push_back(words[i + 1]);
      } else if (word.starts_with(option + "=")) {
        out.push_back(word.substr(option.size() + 1));
      } else if (option == "-r" && word.starts_with("-r")) {
        out.push_back(word.substr(2));
      }
    }
  }
  return out;
}

// A module named neither by a path nor by an address (node:fs, file:...).
bool moduleByName(const std::string& module) {
  return !module.empty() && !module.starts_with("/") && !module.starts_with(".") &&
         module.find(':') == std::string::npos;
}

// npm and the package managers of its kind, by their programs' names and
// the scripts node runs for them: each runs packages and scripts by name
// (npx, npm exec, pnpm dlx, yarn dlx, bunx, corepack and the package
// managers it starts) and takes its project from the folders above the one
// it starts in.
bool isPackageRunner(const std::string& program) {
  return programNamed(program, {"npm", "npx", "npm-cli.js", "npx-cli.js", "corepack", "corepack.js", "pnpm", "pnpx",
                                "pnpm.cjs", "pnpx.cjs", "pnpm.js", "yarn", "yarnpkg", "yarn.js", "yarn.cjs", "bun",
                                "bunx"});
}

bool isNode(const std::string& program) { return programNamed(program, {"node", "nodejs"}); }

// Whether `program` started with `words` loads node modules or runs
// packages by name: npm, npx and their kind whatever they are asked (npm takes its
// project, its settings, its scripts and the programs it runs from the
// first folder above the one it starts in that holds node_modules or
// package.json), node when it runs one of them or when one of its
// preloading options names a module by name.
bool loadsNodeModulesByName(const std::string& program, const std::vector<std::string>& words) {
  if (isPackageRunner(program)) return true;
  if (!isNode(program)) return false;
  for (const auto& word : words)
    if (word.starts_with("/") && isPackageRunner(word)) return true;
  const auto preloads = nodePreloads(words);
  return std::any_of(preloads.begin(), preloads.end(), moduleByName);
}

// node looks for a module named without a path in node_modules of the
// folder it starts in and of every folder above it: each of them, and each
// such node_modules there is, must be closed to others.
std::optional<TrustRefusal> nodeSearchRefusal(const Walk& walk) {
  if (walk.startFolder.empty())
    return refused("it loads node modules by name from the folder it starts in, which cannot be found");
  return MCPClientPaths::moduleSearchRefusal(walk.startFolder, walk.groups);
}

// What an entry of an environment variable names: a full path as it is,
// anything else from the folder the tool starts in; nothing when that
// folder cannot be found.
std::optional<std::string> fromStartFolder(const std::string& entry, const Walk& walk) {
  if (entry.starts_with("/")) return lexicallyWhole(entry);
  if (walk.startFolder.empty()) return std::nullopt;
  return lexicallyWhole(walk.startFolder + "/" + entry);
}

// Why another user could change the file or folder at the whole path
// `path`, or put one there: what is there is judged as a file a program
// reads, or as a folder; for what is not there, the nearest folder above
// it that is.
std::optional<TrustRefusal> readFromRefusal(const std::string& path, const Walk& walk) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return MCPClientPaths::folderRefusal(path, walk.groups);
    if (auto refusal = fileRefusal(path, walk.groups, false)) return refusal;
    climbsFromFolderOf(path, walk);
    return std::nullopt;
  }
  std::string folder = path;
  do {
    folder = toolFolderOf(folder);
  } while (folder != "/" && ::stat(folder.c_str(), &st) != 0);
  return MCPClientPaths::folderRefusal(folder, walk.groups);
}

// The words of NODE_OPTIONS as node splits them: at spaces, where a pair of
// double quotes keeps spaces together and a backslash inside them takes the
// next character as it is. A quote that does not end leaves node unstarted:
// no words.
std::vector<std::string> nodeOptionWords(const std::string& value) {
  std::vector<std::string> out;
  std::string word;
  bool quoted = false, any = false;
  for (std::size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    if (quoted && c == '\\' && i + 1 < value.size()) {
      word += value[++i];
    } else if (c == '"') {
      quoted = !quoted;
      any = true;
    } else if (c == ' ' && !quoted) {
      if (any || !word.empty()) out.push_back(std::move(word));
      word.clear();
      any = false;
    } else {
      word += c;
    }
  }
  if (quoted) return {};
  if (any || !word.empty()) out.push_back(std::move(word));
  return out;
}

// The entries of a search-path variable set to `value` (`variable` says
// which, and where it is set); relative ones are judged from the folder
// the tool starts in, and an empty one is that folder itself when
// `emptyIsStart` (python), else nothing (node).
std::optional<TrustRefusal> searchVariableRefusal(const std::string& variable, const std::string& value,
                                                  const std::string& who, bool emptyIsStart, const Walk& walk) {
  if (value.empty()) return std::nullopt;
  for (const auto& entry : platform::split(value, ':')) {
    if (entry.empty() && !emptyIsStart) continue;
    const std::string held = variable + " holds \"" + entry + "\", ";
    const auto folder = fromStartFolder(entry, walk);
    if (!folder)
      return refused(held + "a folder " + who + " looks for modules in from the folder it starts in, which cannot be "
                                                "found");
    if (auto refusal = readFromRefusal(*folder, walk)) {
      refusal->reason = held + "a folder " + who + " looks for modules in (" + *folder + "), and " + refusal->reason;
      return refusal;
    }
  }
  return std::nullopt;
}

// The modules NODE_OPTIONS set to `value` asks node to load before any
// program, judged as on its command line: by name, node's search; a path
// or a file: address, the file (`variable` says where it is set).
std::optional<TrustRefusal> nodeOptionsRefusal(const std::string& variable, const std::string& value,
                                               const Walk& walk) {
  for (const auto& module : nodePreloads(nodeOptionWords(value))) {
    const std::string loads = variable + " asks node to load " + module;
    if (moduleByName(module)) {
      if (auto refusal = nodeSearchRefusal(walk)) {
        refusal->reason = loads + " by name, and " + refusal->reason;
        return refusal;
      }
      continue;
    }
    const auto address = fileAddressPath(module);
    if (!address) return refused(variable + " asks node to load " + address.error());
    // Any other address (node:fs, data:) names no file.
    if (!*address && module.find(':') != std::string::npos) continue;
    const auto path = *address ? *address : fromStartFolder(module, walk);
    if (!path) return refused(loads + " from the folder it starts in, which cannot be found");
    if (auto refusal = readFromRefusal(*path, walk)) {
      refusal->reason = loads + " (" + *path + "), and " + refusal->reason;
      return refusal;
    }
  }
  return std::nullopt;
}

// What the tool's environment hands whatever it starts, judged for every
// tool whatever its first line (a shell script may start node or python in
// its body): NODE_OPTIONS, the folders of NODE_PATH and those of
// PYTHONPATH.
std::optional<TrustRefusal> environmentRefusal(const Walk& walk) {
  const auto value = [](const char* name) {
    const char* raw = std::getenv(name);
    return std::string(raw ? raw : "");
  };
  if (auto refusal = nodeOptionsRefusal("NODE_OPTIONS", value("NODE_OPTIONS"), walk)) return refusal;
  if (auto refusal = searchVariableRefusal("NODE_PATH", value("NODE_PATH"), "node", false, walk)) return refusal;
  return searchVariableRefusal("PYTHONPATH", value("PYTHONPATH"), "python", true, walk);
}

// The files `words` hand node as env files (--env-file and
// --env-file-if-exists, followed by the file or joined to it by "=").
std::vector<std::string> nodeEnvFiles(const std::vector<std::string>& words) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < words.size(); ++i)
    for (const std::string option : {"--env-file", "--env-file-if-exists"}) {
      if (words[i] == option && i + 1 < words.size()) out.push_back(words[i + 1]);
      if (words[i].starts_with(option + "=")) out.push_back(words[i].substr(option.size() + 1));
    }
  return out;
}

// An env file node reads is the person's environment for what it sets:
// NODE_OPTIONS and NODE_PATH there are judged as the tool's own. node reads
// "NAME=VALUE" lines ("export " before the name allowed, "#" starting a
// comment), a value in quotes up to the closing quote, over line breaks,
// any other up to a "#" and without the blanks around it. Each line is
// read as a line as well, inside a quoted value too, so a reading of the
// quotes that differs from node's hides nothing. A line that names either
// variable in any other way is refused: what node takes from it is not
// plain then.
constexpr std::size_t envFileLimit = 1 << 20;

bool plainVariableName(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.' || c == '-';
  });
}

std::optional<TrustRefusal> envFileRefusal(const std::string& given, const Walk& walk) {
  const std::string sets = "node reads the env file " + given;
  const auto path = fromStartFolder(given, walk);
  if (!path) return refused(sets + " from the folder it starts in, which cannot be found");
  const auto text = platform::readPlainFile(*path, envFileLimit, true);
  if (!text) {
    // node starts without a file that is not there, or not at all.
    if (text.error() == platform::ReadRefusal::missing) return std::nullopt;
    return refused(sets + ", which " + std::string(platform::describe(text.error())));
  }
  const std::string where = " in " + *path;
  const std::string_view blanks = " \t\r";
  for (std::size_t at = 0; at < text->size();) {
    const std::size_t end = std::min(text->find('\n', at), text->size());
    std::string_view line = platform::trimmed(std::string_view(*text).substr(at, end - at), blanks);
    const std::size_t next = end + 1;
    if (line.find("NODE_OPTIONS") == std::string_view::npos && line.find("NODE_PATH") == std::string_view::npos) {
      at = next;
      continue;
    }
    if (line.starts_with("#")) {
      at = next;
      continue;
    }
    if (line.starts_with("export ")) line = platform::trimmed(line.substr(7), blanks);
    const std::size_t equals = line.find('=');
    const std::string_view name =
        platform::trimmed(line.substr(0, std::min(equals, line.size())), blanks);
    if (equals == std::string_view::npos || !plainVariableName(name))
      return refused(sets + ", whose line \"" + std::string(line) + "\" this app cannot follow");
    if (name != "NODE_OPTIONS" && name != "NODE_PATH") {
      at = next;
      continue;
    }
    const std::size_t from = static_cast<std::size_t>(line.data() - text->data()) + equals + 1;
    const std::size_t first = std::min(text->find_first_not_of(" \t", from), text->size());
    const char quote = first < text->size() ? (*text)[first] : '\0';
    std::string value;
    if (quote == '"' || quote == '\'' || quote == '`') {
      const std::size_t close = text->find(quote, first + 1);
      if (close == std::string::npos) return refused(sets + ", whose " + std::string(name) + " has no closing quote");
      value = text->substr(first + 1, close - first - 1);
      std::replace_if(value.begin(), value.end(), [](char c) { return c == '\n' || c == '\r'; }, ' ');
    } else {
      std::string_view rest = std::string_view(*text).substr(first, end - std::min(first, end));
      value = std::string(platform::trimmed(rest.substr(0, std::min(rest.find('#'), rest.size())), blanks));
    }
    auto refusal = name == "NODE_OPTIONS" ? nodeOptionsRefusal("NODE_OPTIONS" + where, value, walk)
                                          : searchVariableRefusal("NODE_PATH" + where, value, "node", false, walk);
    if (refusal) return refusal;
    at = next;
  }
  return std::nullopt;
}

// What node started with `words` takes beyond them: the modules it loads by
// name, and what its env files set.
std::optional<TrustRefusal> nodeCommandRefusal(const std::string& program, const std::vector<std::string>& words,
                                               const Walk& walk) {
  if (loadsNodeModulesByName(program, words))
    if (auto refusal = nodeSearchRefusal(walk)) return refusal;
  if (!isNode(program)) return std::nullopt;
  for (const auto& file : nodeEnvFiles(words))
    if (auto refusal = envFileRefusal(file, walk)) return refusal;
  return std::nullopt;
}

// The checks of a program, then of each program and file its first line
// hands the kernel or env.
std::optional<TrustRefusal> programRefusal(const std::string& path, const Walk& walk, int depth) {
  if (auto refusal = fileRefusal(path, walk.groups)) return refusal;
  const auto real = platform::realPath(path);
  if (!real) return refused("it is a link that leads nowhere");
  climbsFromFolderOf(*real, walk);
  const auto line = firstLineOf(*real);
  if (!line) return line.error();
  if (!*line) return std::nullopt;
  if (depth >= firstLineDepth) return refused("it starts programs through too many first lines");
  const std::string& interpreter = (*line)->interpreter;
  const auto& argument = (*line)->argument;
  if (!interpreter.starts_with("/")) return refused("its first line names " + interpreter + ", not a full path");
  if (auto refusal = startedRefusal(interpreter, walk, depth)) return refusal;
  if (isEnv(interpreter, walk.toolPath)) {
    const auto command = envCommand(argument);
    if (!command) return command.error();
    const auto program = envProgramPath(command->front(), walk.toolPath);
    if (!program) return program.error();
    if (auto refusal = startedRefusal(*program, walk, depth)) return refusal;
    if (auto refusal = nodeCommandRefusal(*program, {command->begin() + 1, command->end()}, walk)) return refusal;
    for (std::size_t i = 1; i < command->size(); ++i)
      if (auto refusal = wordRefusal((*command)[i], walk, depth, false)) return refusal;
    return std::nullopt;
  }
  if (!argument) return std::nullopt;
  // The kernel hands the argument over as one string: a program that
  // splits it reads it word by word, one that does not may take it whole,
  // blanks and all, as a file's name.
  const auto words = wordsOf(*argument, lineBlanks);
  if (auto refusal = nodeCommandRefusal(interpreter, words, walk)) return refusal;
  if (words.size() > 1)
    if (auto refusal = wordRefusal(*argument, walk, depth, true)) return refusal;
  for (const auto& word : words)
    if (auto refusal = wordRefusal(word, walk, depth, false)) return refusal;
  return std::nullopt;
}

// Why node or npm could take another user's node_modules, package.json or
// .npmrc as their own: what stands at that name is judged as a path this
// user alone may change (every link and folder on the way, a folder closed
// to others), and a file as one this user or root owns and no one else may
// write. Nothing there is nothing to judge.
std::optional<TrustRefusal> projectFileRefusal(const std::string& entry, const platform::GroupMembers& groups) {
  struct stat st {};
  if (::lstat(entry.c_str(), &st) != 0) return std::nullopt;
  if (auto refusal = platform::trustRefusal(entry, groups)) return refusal;
  if (::stat(entry.c_str(), &st) != 0) return refused("it could not be examined");
  if (S_ISDIR(st.st_mode)) return std::nullopt;
  if (!toolOwnerIsUserOrRoot(st)) return refused("it belongs to another user");
  const std::string real = platform::realPath(entry).value_or(entry);
  if (platform::othersMayWrite(real, st, groups)) return refused("others may change it", real);
  return std::nullopt;
}

// projectFilesRefusal from `folder`, past the folders in `judged` (each
// folder judged is added there).
std::optional<TrustRefusal> projectFilesFrom(const std::string& from, const platform::GroupMembers& groups,
                                             std::vector<std::string>& judged) {
  if (!from.starts_with("/")) return std::nullopt;
  const std::string real = platform::realPath(from).value_or(from);
  for (std::string folder = real;; folder = toolFolderOf(folder)) {
    if (std::find(judged.begin(), judged.end(), folder) == judged.end()) {
      judged.push_back(folder);
      for (const char* name : {"node_modules", "package.json", ".npmrc"}) {
        const std::string entry = (folder == "/" ? "" : folder) + "/" + name;
        if (auto refusal = projectFileRefusal(entry, groups)) {
          refusal->reason = MCPClientPaths::projectFilesWords + entry + " as the tool's own, and " + refusal->reason;
          return refusal;
        }
      }
    }
    if (folder == "/") return std::nullopt;
  }
}

// Why no tool may start in `start` (a real path): another user could add
// to it or to a folder above it, and a tool or what it starts looks there
// for its settings and modules by names no list holds (a package manager's
// own files, a script's). One sentence naming the folder.
std::optional<TrustRefusal> startPlaceRefusal(const std::string& start, const platform::GroupMembers& groups) {
  auto refusal = platform::placeRefusal(start, groups);
  if (refusal)
    refusal->reason = "it would start in " + start + ", where it and what it starts look for their settings and "
                      "modules in every folder above, and " + refusal->reason;
  return refusal;
}

struct ToolLookup {
  std::optional<std::string> found;
  std::vector<MCPClientPaths::PassedOver> passedOver;
};

// What a program is judged by: a client tool's whole rule, or a desktop
// program's own (its file and the folders holding it, and what its first
// line starts).
enum class Judged { asClientTool, asDesktopProgram };

ToolLookup lookUp(const std::string& name, const std::vector<std::string>& folders, Judged judged) {
  ToolLookup out;
  if (name.empty()) return out;
  const std::string toolPath = MCPClientPaths::toolPath();
  for (const auto& folder : folders) {
    std::string candidate = folder + "/" + name;
    struct stat st {};
    if (::stat(candidate.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || ::access(candidate.c_str(), X_OK) != 0)
      continue;
    if (auto refusal = judged == Judged::asClientTool ? MCPClientPaths::toolRefusal(candidate, toolPath)
                                                      : MCPClientPaths::desktopProgramRefusal(candidate, toolPath)) {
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
                                                        const platform::GroupMembers& groups,
                                                        const std::optional<std::string>& startFolder) {
  const std::string searched = toolPath ? *toolPath : MCPClientPaths::toolPath();
  std::string start;
  if (startFolder) {
    start = *startFolder;
  } else {
    auto home = toolStartFolder();
    if (!home) return home.error();
    start = std::move(*home);
  }
  // Interpreters climb from the folder they really start in, wherever a
  // link to it lies.
  if (!start.empty())
    if (auto real = platform::realPath(start)) start = std::move(*real);
  // Whatever the tool is, it and what it starts (a package manager, an
  // interpreter) look for settings, modules and projects in the folder it
  // starts in and every folder above it, by names no list holds: where
  // another user could add to one of them, no tool starts there.
  if (startFolder && !start.empty())
    if (auto refusal = startPlaceRefusal(start, groups)) return refusal;
  const std::optional<TrustRefusal> open = start.empty() ? std::nullopt : folderRefusal(start, groups);
  std::vector<std::string> climbsFrom;
  const Walk walk{searched, start, open, groups, climbsFrom};
  if (auto refusal = programRefusal(path, walk, 0)) return refusal;
  if (auto refusal = environmentRefusal(walk)) return refusal;
  // The same climb from the real folder of the tool and of each program
  // and file its first line names (node from a script's own folder, a
  // package manager from its own).
  for (const auto& folder : climbsFrom)
    if (auto refusal = platform::placeRefusal(folder, groups)) {
      refusal->reason = "what it starts looks for its settings and modules in " + folder +
                        " and every folder above it, and " + refusal->reason;
      return refusal;
    }
  // A tool may start node or npm in ways its first line does not show (a
  // shell script's body, a program's own requires): wherever they start and
  // whatever they run, what they find above it is taken as the tool's own.
  std::vector<std::string> from;
  if (!start.empty()) from.push_back(start);
  const std::string home = platform::homeDirectory();
  if (home.starts_with("/")) from.push_back(platform::realPath(home).value_or(home));
  from.insert(from.end(), climbsFrom.begin(), climbsFrom.end());
  std::vector<std::string> judged;
  for (const auto& folder : from)
    if (auto refusal = projectFilesFrom(folder, groups, judged)) return refusal;
  return std::nullopt;
}

std::optional<TrustRefusal> MCPClientPaths::projectFilesRefusal(const std::string& folder,
                                                                const platform::GroupMembers& groups) {
  std::vector<std::string> judged;
  return projectFilesFrom(folder, groups, judged);
}

std::optional<TrustRefusal> MCPClientPaths::moduleSearchRefusal(const std::string& startFolder,
                                                                const platform::GroupMembers& groups) {
  // node climbs from the folder it really starts in, wherever a link to it
  // lies.
  const std::string real = platform::realPath(startFolder).value_or(startFolder);
  for (std::string folder = real;; folder = toolFolderOf(folder)) {
    const std::string modules = (folder == "/" ? "" : folder) + "/node_modules";
    auto refusal = folderRefusal(folder, groups);
    struct stat st {};
    if (!refusal && ::lstat(modules.c_str(), &st) == 0) refusal = folderRefusal(modules, groups);
    if (refusal) {
      // Taking the write permission away from a folder all share (as /tmp)
      // would break it for everyone: no fix to offer.
      struct stat dir {};
      if (::stat(folder.c_str(), &dir) != 0 || (dir.st_mode & S_ISVTX) != 0) refusal->openToOthers.clear();
      refusal->reason = "node looks for the modules it loads by name in " + modules + " as well, and " +
                        refusal->reason;
      return refusal;
    }
    if (folder == "/" || !folder.starts_with("/")) return std::nullopt;
  }
}

std::expected<std::string, TrustRefusal> MCPClientPaths::toolStartFolder() {
  const std::string home = platform::homeDirectory();
  const auto wouldStart = [&](std::string why, std::string openToOthers = {}) {
    return std::unexpected(
        TrustRefusal{"it would start in your home folder " + home + ", " + std::move(why), std::move(openToOthers)});
  };
  if (!home.starts_with("/")) return wouldStart("which is not a full path");
  if (auto refusal = folderRefusal(home)) return wouldStart("and " + refusal->reason, refusal->openToOthers);
  if (auto refusal = startPlaceRefusal(platform::realPath(home).value_or(home), platform::GroupMembers::system()))
    return std::unexpected(std::move(*refusal));
  return home;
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

std::optional<TrustRefusal> MCPClientPaths::desktopProgramRefusal(const std::string& path,
                                                                   const std::optional<std::string>& toolPath,
                                                                   const platform::GroupMembers& groups) {
  const std::string searched = toolPath ? *toolPath : MCPClientPaths::toolPath();
  // Started in the home whatever others may do there or above it: the
  // client tools' condition on the places they climb is theirs alone. A
  // first line that looks names up in a home others may change is refused
  // all the same.
  std::string start = platform::homeDirectory();
  if (!start.starts_with("/")) start.clear();
  else if (auto real = platform::realPath(start)) start = std::move(*real);
  const std::optional<TrustRefusal> open = start.empty() ? std::nullopt : folderRefusal(start, groups);
  std::vector<std::string> climbsFrom;
  return programRefusal(path, Walk{searched, start, open, groups, climbsFrom}, 0);
}

std::optional<std::string> MCPClientPaths::executable(const std::string& name) {
  auto lookup = lookUp(name, searchPaths(), Judged::asClientTool);
  for (const auto& passed : lookup.passedOver) AppLog::write("client tool " + name + ": passed over " + passed.text());
  return lookup.found;
}

std::optional<std::string> MCPClientPaths::executableOnPath(const std::string& name,
                                                             std::vector<PassedOver>* passedOver) {
  auto lookup = lookUp(name, pathFolders(), Judged::asDesktopProgram);
  if (passedOver) *passedOver = std::move(lookup.passedOver);
  return lookup.found;
}

std::vector<MCPClientPaths::PassedOver> MCPClientPaths::passedOver(const std::string& name) {
  return lookUp(name, searchPaths(), Judged::asClientTool).passedOver;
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
