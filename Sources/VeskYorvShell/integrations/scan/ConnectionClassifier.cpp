/*
 * Works out what one MCP server entry would run and sorts it by how strong the signs are. classify
 * first compares the command, as written and with links resolved, with the owned and recorded
 * launcher paths. Without a match there, it takes the script, work folder and addresses from
 * execution and addresses, then weighs them: a known script inside a checkout comes first,
 * environment keys or a checkout work folder next, bare name clues last. A command line that
 * cannot be read with certainty yields no execution instead of a guess. Folder verdicts stay in
 * checkoutCache for the life of the object, which is why classify is not const.
 */
#include "ConnectionClassifier.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <array>

#include "Files.hpp"
#include "TextFields.hpp"
#include "YorvJSON.hpp"
#include "connections/MCPSafePath.hpp"

namespace shell {

namespace {

using yorv::Json;

// Serves both directions, rawValue and connectionEntryKind, so names must stay unique. A kind
// without a row here would come back from rawValue as an empty view.
constexpr std::array<std::pair<ConnectionEntryKind, std::string_view>, 6> kKindNames = {{
    {ConnectionEntryKind::ours, "ours"},
    {ConnectionEntryKind::staleOurs, "stale-ours"},
    {ConnectionEntryKind::provenLegacy, "proven-legacy"},
    {ConnectionEntryKind::possibleLegacy, "possible-legacy"},
    {ConnectionEntryKind::foreign, "foreign"},
    {ConnectionEntryKind::ignored, "ignored"},
}};

const std::set<std::string_view> kScriptNames = {"mcp_server.py", "codex_mcp.py"};
// Compared with the lowercased entry name, so a name added here must be in lower case.
const std::set<std::string_view> kViraroNames = {"viraro", "vesk-memory", "vesk_viraro", "ombrel-memory"};
// The presence of one of these keys counts, whatever its value.
const std::set<std::string_view> kVeskEnvKeys = {"VESK_VIRARO_DIR", "VESK_API_TOKEN", "VESK_TOKENS_FILE",
                                                 "VESK_HARNESS"};
// Each of these takes a value, either as the next word or after "=". An option in neither this set
// nor kUvFlags makes execution give up, because it could not tell whether the next word is a value
// or the target.
const std::set<std::string_view> kUvValueOptions = {"--directory", "--project",  "--python",   "-p",
                                                    "--with",      "--env-file", "--cache-dir", "--config-file"};
const std::set<std::string_view> kUvFlags = {"--no-project", "--frozen",   "--locked",     "--quiet",  "-q",
                                             "--no-sync",    "--isolated", "--no-env-file", "--offline",
                                             "--no-cache",   "-n",         "--verbose",    "-v",
                                             "--native-tls", "--no-config"};
const std::set<std::string_view> kPythonValueOptions = {"-W", "-X", "--check-hash-based-pycs"};
constexpr std::array<std::string_view, 3> kHomePrefixes = {"${HOME}", "$HOME", "~"};
// The IPv6 address stands without brackets because isRetiredLoopback strips them before comparing.
constexpr std::array<std::string_view, 3> kLoopbackHosts = {"127.0.0.1", "localhost", "::1"};

// Changes ASCII letters only and ignores the locale, so the bytes of other UTF-8 characters stay
// as they are.
std::string lowercase(std::string_view text) {
  std::string out(text);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string fileName(std::string_view path) {
  auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// "/x/a.py" gives "/x", "/a.py" gives "/", and a bare "a.py" gives ".".
std::string classifiedFolderOf(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

bool isAsciiLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool isAsciiDigit(char c) { return c >= '0' && c <= '9'; }

// "^[A-Za-z_][A-Za-z0-9_]*=": a name and "=" (the value may be anything).
// Plain loops: a word of a client's file may be any length.
bool isAssignment(std::string_view word) {
  // "A=" passes with an empty value; "=x" and "--a=b" fail on their first character.
  if (word.empty() || !(isAsciiLetter(word[0]) || word[0] == '_')) return false;
  for (std::size_t i = 1; i < word.size(); ++i) {
    if (word[i] == '=') return true;
    if (!(isAsciiLetter(word[i]) || isAsciiDigit(word[i]) || word[i] == '_')) return false;
  }
  return false;
}

// A regular file in the folder, looked at without following a link.
bool holdsRegularFile(const std::string& folder, const char* name) {
  struct stat st {};
  return ::lstat((folder + "/" + name).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::optional<std::string> resolvedLinks(const std::string& path) {
  auto real = platform::realPath(path);
  if (!real) return std::nullopt;
  return MCPSafePath::normalize(*real);
}

}  // namespace

std::string_view rawValue(ConnectionEntryKind kind) {
  for (const auto& [k, raw] : kKindNames)
    if (k == kind) return raw;
  return {};
}

std::optional<ConnectionEntryKind> connectionEntryKind(std::string_view raw) {
  for (const auto& [k, name] : kKindNames)
    if (name == raw) return k;
  return std::nullopt;
}

// Reads leniently: a field of the wrong type is treated as absent and does not reject the entry.
// Only a value that is not an object gives nothing.
std::optional<ConnectionLaunch> ConnectionLaunch::claude(const std::string& name, const Json& value) {
  if (!value.is_object()) return std::nullopt;
  ConnectionLaunch launch;
  launch.name = name;
  std::optional<std::string> type;
  if (auto it = value.find("type"); it != value.end() && it->is_string()) type = lowercase(it->get<std::string>());
  // A missing or non-string type counts as stdio. For another type, command, args and cwd stay
  // unset.
  if (!type || *type == "stdio") {
    if (auto it = value.find("command"); it != value.end() && it->is_string()) launch.command = it->get<std::string>();
    if (auto it = value.find("args"); it != value.end() && it->is_array()) {
      std::vector<std::string> args;
      bool allStrings = true;
      for (const auto& a : *it) {
        if (!a.is_string()) {
          allStrings = false;
          break;
        }
        args.push_back(a.get<std::string>());
      }
      // All or nothing: ["a", 1] leaves args empty instead of keeping "a", so a partial command
      // line is never judged.
      if (allStrings) launch.args = std::move(args);
    }
    if (auto it = value.find("cwd"); it != value.end() && it->is_string()) launch.cwd = it->get<std::string>();
  }
  const bool httpType = type && (*type == "http" || *type == "sse" || *type == "streamable_http");
  // An stdio entry that has a command key keeps it and its url is ignored. A launch therefore
  // never carries both a url and a command.
  if (httpType || !value.contains("command")) {
    if (auto it = value.find("url"); it != value.end() && it->is_string()) {
      launch.url = it->get<std::string>();
      launch.command.reset();
    }
  }
  if (auto it = value.find("env"); it != value.end() && it->is_object()) {
    // Only the key names are kept, so environment values such as tokens do not travel with the
    // launch; the one value read is VESK_API_URL.
    for (auto e = it->begin(); e != it->end(); ++e) launch.envKeys.insert(e.key());
    if (auto api = it->find("VESK_API_URL"); api != it->end() && api->is_string() && !api->get<std::string>().empty())
      launch.apiURL = api->get<std::string>();
  }
  return launch;
}

std::string ConnectionClassifier::expand(const std::string& path) const {
  for (auto prefix : kHomePrefixes) {
    if (path == prefix) return home;
    // The prefix must be the whole path or be followed by a slash. With home "/home/u", "~/x"
    // becomes "/home/u/x", while "~bob/x" and "$HOMES/x" stay unchanged.
    if (path.starts_with(std::string(prefix) + "/")) return home + path.substr(prefix.size());
  }
  return path;
}

// Works on the text alone, without touching the disk or following links: "/a/../b//./c" becomes
// "/b/c", and ".." at the root is dropped. The result gets a leading slash in any case, so resolve
// passes in absolute paths only.
std::string ConnectionClassifier::lexical(std::string_view path) {
  std::vector<std::string> kept;
  std::size_t start = 0;
  while (start <= path.size()) {
    auto slash = path.find('/', start);
    auto end = slash == std::string_view::npos ? path.size() : slash;
    std::string piece(path.substr(start, end - start));
    if (piece == "..") {
      if (!kept.empty()) kept.pop_back();
    } else if (!piece.empty() && piece != ".") {
      kept.push_back(piece);
    }
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  std::string joined;
  for (const auto& piece : kept) joined += "/" + piece;
  return MCPSafePath::normalize(joined);
}

// An absolute path ignores the bases. Otherwise the first base that is set and absolute after
// expansion wins: "srv/a.py" with bases {nothing, "~/p"} and home "/home/u" gives
// "/home/u/p/srv/a.py". With no such base there is no result.
std::optional<std::string> ConnectionClassifier::resolve(const std::string& path,
                                                         const std::vector<std::optional<std::string>>& bases) const {
  const std::string expanded = expand(path);
  if (expanded.starts_with("/")) return lexical(expanded);
  for (const auto& base : bases) {
    if (!base) continue;
    const std::string b = expand(*base);
    if (b.starts_with("/")) return lexical(lexical(b) + "/" + expanded);
  }
  return std::nullopt;
}

// "^python(3(\.[0-9]+)?)?$" on the file name: python, python3, python3.<digits>.
bool ConnectionClassifier::isPython(std::string_view program) {
  const std::string file = fileName(program);
  // The view points into the named string above; taken straight from the call's temporary result,
  // it would dangle.
  std::string_view name = file;
  if (!name.starts_with("python")) return false;
  name.remove_prefix(6);
  if (name.empty()) return true;
  if (name.front() != '3') return false;
  name.remove_prefix(1);
  if (name.empty()) return true;
  // "python3." has to be refused here, because all_of over no digits would return true.
  if (name.front() != '.' || name.size() == 1) return false;
  return std::all_of(name.begin() + 1, name.end(), isAsciiDigit);
}

// Walks the interpreter's options up to the first plain word: {"-X", "dev", "-u", "srv.py"} skips
// "dev" as the value of "-X", passes "-u" and returns "srv.py". Nothing comes back when the
// program is given by "-c", "-m" or standard input.
std::optional<std::string> ConnectionClassifier::pythonScript(const std::vector<std::string>& arguments) {
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string& a = arguments[i];
    if (a == "--") return i + 1 < arguments.size() ? std::optional(arguments[i + 1]) : std::nullopt;
    if (a == "-" || a == "-c" || a == "-m") return std::nullopt;
    if (kPythonValueOptions.contains(a)) {
      ++i;
      continue;
    }
    // The joined form, as in "-Wignore", carries its own value. This has to precede the search for
    // "c" and "m" below, or "-Ximporttime" would be taken for "-m".
    if (a.starts_with("-W") || a.starts_with("-X")) continue;
    // An unknown long option might take a value, so the word after it cannot be taken for the
    // script.
    if (a.starts_with("--")) return std::nullopt;
    if (!a.starts_with("-")) return a;
    // Catches grouped short options: "-Im" includes "-m" and "-uc" includes "-c", while "-u" and
    // "-B" pass.
    if (a.find_first_of("cm", 1) != std::string::npos) return std::nullopt;
  }
  return std::nullopt;
}

// Has three outcomes: nothing when the command line is not understood, a result without a script
// when Python or uv runs something else, and one with a script. classify uses the work folder and
// wrapper addresses of the second kind too, so the early returns of `out` matter.
std::optional<ConnectionExecution> ConnectionClassifier::execution(const ConnectionLaunch& launch,
                                                                   const std::optional<std::string>& scopeDir) const {
  if (!launch.command || launch.url) return std::nullopt;
  std::vector<std::string> words{*launch.command};
  words.insert(words.end(), launch.args.begin(), launch.args.end());

  ConnectionExecution out;
  std::size_t at = 0;
  if (fileName(words[0]) == "env") {
    at = 1;
    while (at < words.size() && isAssignment(words[at])) {
      constexpr std::string_view key = "VESK_API_URL=";
      if (words[at].starts_with(key)) out.wrapperAddresses.push_back(words[at].substr(key.size()));
      ++at;
    }
    // An option of env itself can change how the following words are read, so the command is given
    // up, along with the addresses gathered so far.
    if (at >= words.size() || words[at].starts_with("-")) return std::nullopt;
  }
  const std::string program = words[at];
  const std::vector<std::string> rest(words.begin() + static_cast<std::ptrdiff_t>(at) + 1, words.end());

  std::optional<std::string> cwd;
  if (launch.cwd) cwd = resolve(*launch.cwd, {scopeDir});
  out.workDir = cwd;

  std::optional<std::string> script;
  if (kScriptNames.contains(fileName(program))) {
    script = program;
  } else if (isPython(program)) {
    script = pythonScript(rest);
    if (!script) return out;
  } else if (fileName(program) == "uv") {
    bool sawRun = false;
    std::optional<std::string> directory, target;
    std::size_t i = 0;
    for (; i < rest.size(); ++i) {
      const std::string& a = rest[i];
      // Only the first "run" is the subcommand; a later one is taken as the target.
      if (a == "run" && !sawRun) {
        sawRun = true;
        continue;
      }
      if (a.starts_with("--") && a.find('=') != std::string::npos &&
          kUvValueOptions.contains(a.substr(0, a.find('=')))) {
        if (a.starts_with("--directory=")) directory = a.substr(std::string_view("--directory=").size());
        continue;
      }
      if (kUvValueOptions.contains(a)) {
        if (i + 1 >= rest.size()) return std::nullopt;
        if (a == "--directory") directory = rest[i + 1];
        ++i;
        continue;
      }
      if (kUvFlags.contains(a)) continue;
      if (a.starts_with("-")) return std::nullopt;
      // A plain word before "run" is another subcommand, as in "uv pip", which names no script.
      if (!sawRun) return std::nullopt;
      target = a;
      // Leaves `i` on the target, so that `after` below starts with the target's own arguments.
      break;
    }
    if (!target) return std::nullopt;
    // Replaces the folder taken from cwd, since uv changes to this one before it runs the target.
    if (directory) out.workDir = resolve(*directory, {launch.cwd, scopeDir});
    const std::vector<std::string> after(rest.begin() + static_cast<std::ptrdiff_t>(i) + 1, rest.end());
    // "uv run python3 s.py" needs the interpreter's options skipped, while "uv run s.py" names the
    // script itself.
    if (isPython(*target)) script = pythonScript(after);
    else if (target->ends_with(".py")) script = target;
    if (!script) return out;
  } else {
    return std::nullopt;
  }
  out.script = resolve(*script, {out.workDir, launch.cwd, scopeDir});
  return out;
}

std::vector<std::string> ConnectionClassifier::addresses(const ConnectionLaunch& launch) {
  std::vector<std::string> out;
  if (launch.url && !launch.url->empty()) out.push_back(*launch.url);
  if (launch.apiURL) out.push_back(*launch.apiURL);
  for (std::size_t i = 0; i < launch.args.size(); ++i) {
    const std::string& a = launch.args[i];
    if (a.starts_with("VESK_API_URL=")) {
      // 13 is the length of "VESK_API_URL="; an empty value is left out.
      if (a.size() > 13) out.push_back(a.substr(13));
    } else if (a.starts_with("--api-url=")) {
      out.push_back(a.substr(10));
    } else if (a == "--api-url" && i + 1 < launch.args.size()) {
      // Steps over the value so that it is not examined as an argument of its own.
      out.push_back(launch.args[++i]);
    }
  }
  return out;
}

bool ConnectionClassifier::isRetiredLoopback(std::string_view address) {
  address = platform::trimmed(address, platform::asciiWhitespace);
  // scheme "://" authority; anything else has no host.
  auto sep = address.find("://");
  if (sep == std::string_view::npos || sep == 0) return false;
  for (std::size_t i = 0; i < sep; ++i) {
    char c = address[i];
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!(letter || (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.')))) return false;
  }
  std::string_view authority = address.substr(sep + 3);
  // Cut first, because a path or query may itself contain "@" or ":".
  authority = authority.substr(0, authority.find_first_of("/?#"));
  // What precedes the last "@" is user information: in "localhost:8484@other" the host is "other".
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
  std::string_view host, port;
  // In "[::1]:8486" the colons inside the brackets belong to the host, so the port is looked for
  // only after "]".
  if (authority.starts_with("[")) {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return false;
    host = authority.substr(1, close - 1);
    auto after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return false;
      port = after.substr(1);
    }
  } else {
    auto colon = authority.rfind(':');
    host = authority.substr(0, colon);
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
  }
  for (char c : port)
    if (c < '0' || c > '9') return false;
  if (host.empty()) return false;
  const std::string lowered = lowercase(host);
  if (std::find(kLoopbackHosts.begin(), kLoopbackHosts.end(), lowered) == kLoopbackHosts.end()) return false;
  // Without an explicit port the scheme's own (443 or 80) is never retired.
  return port == "8484" || port == "8486";
}

bool ConnectionClassifier::isCheckout(const std::string& folder) {
  const std::string key = MCPSafePath::normalize(folder);
  // Negative verdicts are cached too, so a folder that changes later keeps its first answer in
  // this object.
  if (auto it = checkoutCache.find(key); it != checkoutCache.end()) return it->second;
  auto verdict = [&] {
    // Comes before the other tests, so that neither the source window folder nor a marker file can
    // accept a refused folder.
    if (MCPSafePath::localDirectoryRefusal(key, home)) return false;
    if (sourceWindowDir && !sourceWindowDir->empty())
      if (auto real = resolvedLinks(*sourceWindowDir); real && *real == key) return true;
    if (holdsRegularFile(key, ".moved-to-app")) return true;
    if (key == MCPSafePath::normalize(home + "/vesk-memory")) return true;
    // Both files are required, as either name alone could occur in an unrelated project.
    return holdsRegularFile(key, "search.py") && holdsRegularFile(key, "authz.py");
  }();
  checkoutCache[key] = verdict;
  return verdict;
}

bool ConnectionClassifier::recordedPathHoldsAnotherInstall(const std::string& command) const {
  auto real = resolvedLinks(command);
  if (!real) return false;
  struct stat st {};
  if (::stat(real->c_str(), &st) != 0 || !S_ISREG(st.st_mode) || ::access(real->c_str(), X_OK) != 0) return false;
  // Falls back to the path as text when the bundle cannot be resolved, so the comparison below
  // still has something to work with.
  const std::string bundle = resolvedLinks(bundlePath).value_or(MCPSafePath::normalize(bundlePath));
  // The added slash keeps a sibling such as "/Apps/X.app2" from counting as inside "/Apps/X.app".
  return *real != bundle && !real->starts_with(bundle + "/");
}

ConnectionClassifier::Verdict ConnectionClassifier::classify(const ConnectionLaunch& launch,
                                                             const std::optional<std::string>& scopeDir) {
  if (launch.command && !launch.url) {
    std::vector<std::string> paths{*launch.command};
    // With the resolved path added, a link that leads to a known launcher matches as well.
    if (auto real = resolvedLinks(*launch.command)) paths.push_back(*real);
    auto inOwned = std::any_of(paths.begin(), paths.end(), [&](const auto& p) { return owned.contains(p); });
    if (inOwned) {
      // Exactly one argument, equal to client, is required: with client "codex", both {} and
      // {"codex", "x"} are stale.
      if (launch.args.size() == 1 && launch.args[0] == client) return {ConnectionEntryKind::ours, "our_launcher"};
      return {ConnectionEntryKind::staleOurs, "wrong_client_arg"};
    }
    // Tested after the owned set, because a path in both must be judged as currently owned.
    if (std::any_of(paths.begin(), paths.end(), [&](const auto& p) { return recorded.contains(p); })) {
      if (recordedPathHoldsAnotherInstall(*launch.command))
        return {ConnectionEntryKind::staleOurs, "other_install_at_recorded_path"};
      return {ConnectionEntryKind::staleOurs, "recorded_launcher"};
    }
  }

  const auto run = execution(launch, scopeDir);
  std::vector<std::string> found;
  if (run) found = run->wrapperAddresses;
  for (auto& a : addresses(launch)) found.push_back(std::move(a));
  // An address set by an env wrapper is counted twice, since addresses finds it among the
  // arguments too. That does no harm: only none, some or all matter, not the number.
  const auto retired = static_cast<std::size_t>(std::count_if(found.begin(), found.end(), isRetiredLoopback));
  const bool none = found.empty();
  const bool allRetired = !found.empty() && retired == found.size();
  const bool someRetired = retired > 0;
  // One retired address beside a custom one is mixed, which lowers a proven verdict to a possible
  // one.
  const bool mixed = someRetired && !allRetired;

  const bool scriptInCheckout = run && run->script && kScriptNames.contains(fileName(*run->script)) &&
                                isCheckout(classifiedFolderOf(*run->script));
  bool evidence = std::any_of(launch.envKeys.begin(), launch.envKeys.end(),
                              [](const auto& k) { return kVeskEnvKeys.contains(k); });
  // Asked only when the environment keys gave no evidence, which spares the file checks.
  if (!evidence && run && run->workDir) evidence = isCheckout(*run->workDir);
  // Looks at the command and the arguments as written, so it also catches entries that execution
  // could not read.
  bool scriptClue = launch.command && kScriptNames.contains(fileName(*launch.command));
  for (const auto& a : launch.args) scriptClue = scriptClue || kScriptNames.contains(fileName(a));

  if (scriptInCheckout) {
    if (allRetired || none) return {ConnectionEntryKind::provenLegacy, "legacy_checkout_script"};
    if (mixed) return {ConnectionEntryKind::possibleLegacy, "conflicting_endpoint"};
    return {ConnectionEntryKind::possibleLegacy, "checkout_custom_endpoint"};
  }
  // A retired address alone proves nothing, as another program may listen on that port; it needs a
  // second sign.
  if (allRetired && evidence) return {ConnectionEntryKind::provenLegacy, "legacy_env_loopback"};
  if (mixed && evidence) return {ConnectionEntryKind::possibleLegacy, "conflicting_endpoint"};
  if (scriptClue) return {ConnectionEntryKind::possibleLegacy, "script_name_clue"};
  if (someRetired && kViraroNames.contains(lowercase(launch.name)))
    return {ConnectionEntryKind::possibleLegacy, "port_name_clue"};
  if (launch.name == "vesk-memory") return {ConnectionEntryKind::foreign, "other_program_on_our_name"};
  return {ConnectionEntryKind::ignored, ""};
}

}  // namespace shell
