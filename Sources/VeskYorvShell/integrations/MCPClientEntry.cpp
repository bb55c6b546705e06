// Backups of a client's configuration, the Claude Code merge, the clients'
// command lines, the undo of a connect and the texts for doing it by hand.
#include "integrations/MCPRegistrationModel.hpp"

#include "Crypto.hpp"
#include "Files.hpp"
#include "YorvNames.hpp"
#include "integrations/MCPClientPaths.hpp"
#include "integrations/SecretRemoval.hpp"
#include "product/AppHomePath.hpp"
#include "log/AppLog.hpp"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <ctime>

namespace shell {

namespace {

using nlohmann::json;
using yorv::YorvMCPClient;

std::string entryDisplayName(YorvMCPClient client) { return yorv::YorvMCPClients::display(client); }

// mkdir -p with the default mode; a folder reached through a link counts,
// since a client's configuration folder may well be one.
std::expected<void, std::string> makeFolders(const std::string& path) {
  // Makes each leading part in turn: "/a/b" gives "/a", then "/a/b". Starting at 1 skips the
  // leading slash, which would otherwise give an empty part.
  for (std::size_t i = 1; i <= path.size(); ++i) {
    i = path.find('/', i);
    if (i == std::string::npos) i = path.size();
    const std::string part = path.substr(0, i);
    if (::mkdir(part.c_str(), 0777) != 0 && errno != EEXIST) return std::unexpected(platform::errnoText(errno));
  }
  // EEXIST also comes back for a plain file, so the end result is checked here. stat follows
  // links, which is what lets a linked folder count.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(platform::errnoText(errno));
  if (!S_ISDIR(st.st_mode)) return std::unexpected(platform::errnoText(ENOTDIR));
  return {};
}

}  // namespace

// ---------------------------------------------------------------- backups

std::string MCPRegistrationModel::backupStamp(double now) {
  // Rounded down to the second and written in UTC without colons, so 0.9 gives
  // "1970-01-01T000000Z".
  std::time_t t = static_cast<std::time_t>(std::floor(now));
  std::tm utc{};
  ::gmtime_r(&t, &utc);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H%M%SZ", &utc);
  return buf;
}

std::expected<std::string, std::string> MCPRegistrationModel::makeBackup(const std::string& path) {
  // The ordinary form, with the real clock and random source; the overload below takes both as
  // arguments, so its names can be made predictable.
  return makeBackup(path, static_cast<double>(std::time(nullptr)), platform::randomBytes);
}

std::expected<std::string, std::string> MCPRegistrationModel::makeBackup(const std::string& path, double now,
                                                                          const RandomBytes& random) {
  // Reads the file whole, then writes the bytes to a new file beside it and returns that file's
  // path. Nothing here changes the original, so on an error the caller can stop with the
  // configuration as it was.
  const std::string stamp = backupStamp(now);
  // "x.json" gives "." and "/x.json" gives "/", so the folder is never an empty string.
  const auto slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  if (auto made = makeFolders(folder); !made) return std::unexpected(made.error());

  auto read = MCPConfigFile::read(path);
  if (std::holds_alternative<MCPConfigFile::Unreadable>(read))
    return std::unexpected(path +
                           " could not be read as a bounded regular file, so no copy of it could be taken and "
                           "nothing was written");
  // A file that is not there gives an empty backup. putBack() relies on this when no mode was
  // recorded: it takes an empty copy to mean there was no file.
  const std::string bytes = std::holds_alternative<std::string>(read) ? std::get<std::string>(read) : "";

  // Four random bytes make eight hex digits after the stamp, so two backups within one second get
  // different names. Only a name already in use leads to another try; other errors end the loop at
  // once.
  for (int attempt = 0; attempt < 8; ++attempt) {
    const std::string r = random(4);
    if (r.size() != 4) return std::unexpected("no randomness for a backup name");
    const std::string backup =
        path + ".vesk-backup-" + stamp + "-" + platform::hexLower(reinterpret_cast<const std::uint8_t*>(r.data()), 4);
    // O_EXCL makes the call fail if the name exists, so an earlier backup is not overwritten. Mode
    // 0600 keeps the copy to its owner, as the configuration may hold credentials.
    int fd = ::open(backup.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return std::unexpected("cannot create " + backup + ": " + platform::errnoText(errno));
    }
    // The path is returned only once the bytes have been written and fsync has succeeded, because
    // undoConnect() may later have nothing else to restore from.
    const bool written = platform::writeAll(fd, bytes) && ::fsync(fd) == 0;
    if (!written) {
      ::close(fd);
      return std::unexpected("could not write " + backup);
    }
    MCPAtomicWrite::syncFolder(folder, backup);
    ::close(fd);
    return backup;
  }
  return std::unexpected("could not find an unused backup name beside " + path);
}

// ---------------------------------------------------------------- entries

std::expected<void, std::string> MCPRegistrationModel::mergeClaudeJSON(const std::string& launcher) {
  // Reads the file, changes one entry in memory and publishes the whole text again. Every refusal
  // comes before the publish, so up to then the file is untouched.
  const std::string path = MCPClientPaths::claudeConfig();
  const std::string unreadable = path +
                                 " could not be read as a bounded regular file — it is over 16 MiB, not a regular "
                                 "file, or a symbolic link. It has not been touched — copy the setup instructions "
                                 "and add the entry yourself.";
  const std::string notObject = path + " is not a JSON object this app can merge into — refusing to guess at its shape.";
  // The snapshot comes first: whatever the client writes after it makes the
  // publish below refuse.
  auto snapshot = MCPFileSnapshot::take(path);
  auto read = MCPConfigFile::read(path);
  if (!snapshot || std::holds_alternative<MCPConfigFile::Unreadable>(read)) return std::unexpected(unreadable);

  // The file stays as its owner wrote it but for our entry: every object
  // keeps its keys in their order, and the entry is added at the end of
  // `mcpServers`, or replaced where it stands.
  nlohmann::ordered_json root = nlohmann::ordered_json::object();
  // A missing file and an empty one both start from an empty object, so the result holds just our
  // entry.
  if (const auto* bytes = std::get_if<std::string>(&read); bytes && !bytes->empty()) {
    auto parsed = MCPClientJSON::parseOrdered(*bytes);
    // Input that is not JSON at all falls through to the "not a JSON object" sentence, as does
    // valid JSON of another type, such as an array. The other refusals have a sentence of their
    // own.
    if (!parsed && parsed.error().refusal != MCPClientJSON::Refusal::notJSON)
      return std::unexpected(MCPClientJSON::sentence(path, parsed.error()) +
                             ". It has not been touched — copy the setup instructions and add the entry yourself.");
    if (!parsed || !parsed->is_object()) return std::unexpected(notObject);
    root = std::move(*parsed);
  }
  // A missing `mcpServers` passes, and the assignment below creates it. One of another type, null
  // included, is refused here: null would silently become an object below, and a string or an
  // array would make the lookup by key throw.
  if (auto servers = root.find("mcpServers"); servers != root.end() && !servers->is_object())
    return std::unexpected(path + " has an `mcpServers` this app does not recognise (" + servers->type_name() +
                           "). It has not been touched — copy the setup instructions and add the entry yourself.");
  // The list of pairs becomes a JSON object. The entry is replaced as a whole, so extra keys
  // someone added to our old entry do not survive, while other servers keep theirs.
  root["mcpServers"][MCPClientPaths::entryName] = nlohmann::ordered_json{
      {"type", "stdio"}, {"command", launcher}, {"args", nlohmann::ordered_json::array({"claude-code"})}};

  auto out = MCPClientJSON::dump(root, 2, path);
  if (!out) return std::unexpected(out.error());
  // The file holds credentials of other servers too: it ends owner-only,
  // and a file its owner keeps read-only stays so.
  return MCPAtomicWrite::publish(*out, path, 0600, snapshot, MCPAtomicWrite::ExistingMode::narrow);
}

std::vector<std::string> MCPRegistrationModel::addArgv(const std::string& cli, YorvMCPClient client,
                                                       const std::string& launcher) {
  // One element for each argument, with no shell quoting, unlike the commands in instructions().
  // The "--" ends the client's own options, so the launcher and the word after it are taken as the
  // command to register. The wiki has no such command and gets an empty list, which a caller must
  // check before running anything.
  switch (client) {
    case YorvMCPClient::claudeCode:
      return {cli, "mcp", "add", "--scope", "user", MCPClientPaths::entryName, "--", launcher, "claude-code"};
    case YorvMCPClient::codex:
      return {cli, "mcp", "add", MCPClientPaths::entryName, "--", launcher, "codex"};
    case YorvMCPClient::wiki:
      break;
  }
  return {};
}

std::string MCPRegistrationModel::undoConnect(YorvMCPClient, const std::string& configPath,
                                              const std::string& backup, const std::string& configMode) {
  // Each result starts with a space, because it is meant to follow another sentence. It also tells
  // the user what state the file is in: put back, or still holding the entry and why.
  const std::string head = " " + configPath + " still holds the entry and could not be put back";
  const std::string tail = " — remove vesk-memory by hand.";
  int fd = ::open(backup.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return head + " (" + platform::errnoText(errno) + ")" + tail;
  std::string bytes;
  char chunk[16384];
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    // A signal may interrupt the read before any byte arrives; that is no failure, so it is tried
    // again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Kept before close(), which may set errno itself.
      const int err = errno;
      ::close(fd);
      return head + " (" + platform::errnoText(err) + ")" + tail;
    }
    if (n == 0) break;
    bytes.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(fd);
  // Taken only after the backup has been read in full, so a backup that cannot be read leaves the
  // configuration alone. putBack() hands the snapshot on as the state the file is expected to be
  // in.
  auto snapshot = MCPFileSnapshot::take(configPath);
  if (!snapshot) return head + ": it could not be read to check it had not changed" + tail;
  auto published = putBack(bytes, configPath, configMode, *snapshot);
  if (!published) return head + " (" + published.error() + ")" + tail;
  return " " + configPath + " was put back from " + backup + ".";
}

std::string MCPRegistrationModel::configModeOf(const std::string& configPath) {
  struct stat st {};
  // Gives "missing", four octal digits such as "0644", or an empty string when the mode cannot be
  // told. lstat does not follow links, so a symbolic link gives the empty string too. putBack()
  // reads these same three forms, so the two must change together.
  if (::lstat(configPath.c_str(), &st) != 0) return errno == ENOENT ? "missing" : "";
  if (!S_ISREG(st.st_mode)) return "";
  char digits[8];
  std::snprintf(digits, sizeof digits, "%04o", static_cast<unsigned>(st.st_mode & 07777));
  return digits;
}

std::expected<void, std::string> MCPRegistrationModel::putBack(const std::string& bytes,
                                                               const std::string& configPath,
                                                               const std::string& configMode,
                                                               const MCPFileSnapshot& expecting) {
  // The copy of a file that was not there: putting it back means taking away
  // the file Connect made.
  if (configMode == "missing" || (configMode.empty() && bytes.empty()))
    return MCPAtomicWrite::remove(configPath, expecting);
  unsigned mode = 0;
  // Exactly four octal digits count as a known mode, the form configModeOf() writes. Anything else
  // is published with 0600, so a file whose old mode is unknown does not end up open to others by
  // this value.
  const bool known = configMode.size() == 4 &&
                     std::all_of(configMode.begin(), configMode.end(), [](char c) { return c >= '0' && c <= '7'; });
  if (!known) return MCPAtomicWrite::publish(bytes, configPath, 0600, expecting);
  // Reads the digits in base 8: "0644" goes 0, 6, 52, 420, which is octal 644. Four digits reach
  // at most 4095, so the cast to 16 bits loses nothing.
  for (char c : configMode) mode = mode * 8 + static_cast<unsigned>(c - '0');
  return MCPAtomicWrite::publish(bytes, configPath, static_cast<std::uint16_t>(mode), expecting,
                                 MCPAtomicWrite::ExistingMode::replace);
}

// ---------------------------------------------------------------- texts

std::string MCPRegistrationModel::shellQuoted(std::string_view text) {
  // Text with none of these characters goes in double quotes, which is enough for spaces: "/a b/c"
  // stays one word. Otherwise single quotes are used, where the shell expands nothing. A single
  // quote cannot stand inside them, so it closes the string, adds an escaped quote and opens it
  // again: it's becomes 'it'\''s'.
  if (text.find_first_of("\"$`\\!'") == std::string_view::npos) return "\"" + std::string(text) + "\"";
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

std::string MCPRegistrationModel::jsonString(std::string_view text) {
  // The result includes its quotes and is one line. With the replace handler, bytes that are not
  // valid UTF-8 become U+FFFD; the default handler would throw.
  return json(std::string(text)).dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string MCPRegistrationModel::tomlString(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c < 0x20 || c == 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04X", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

std::string MCPRegistrationModel::instructions(YorvMCPClient client, const std::string& launcher) {
  // Each text gives the client's own command first and the hand edit second. The launcher path is
  // quoted for the place it lands in: shell, JSON or TOML. The entry shown for Claude Code has the
  // same fields as the one mergeClaudeJSON() writes, so a change to one belongs in the other.
  const std::string noSecret = "There is no secret in this — the launcher asks the app for its credential when it starts.";
  const std::string check = "Then start a new session and run the `viraro_search` tool to check it.";
  switch (client) {
    case YorvMCPClient::claudeCode:
      return "Add Ombrel Viraro to Claude Code at user scope. " + noSecret +
             "\n\n    claude mcp add --scope user vesk-memory -- " + shellQuoted(launcher) +
             " claude-code\n\nIf the `claude` command is not available, add this to the `mcpServers` object in " +
             MCPClientPaths::claudeConfig() +
             " and change nothing else:\n\n    \"vesk-memory\": {\n      \"type\": \"stdio\",\n      \"command\": " +
             jsonString(launcher) + ",\n      \"args\": [\"claude-code\"]\n    }\n\n" + check;
    case YorvMCPClient::codex:
      return "Add Ombrel Viraro to Codex. " + noSecret + "\n\n    codex mcp add vesk-memory -- " +
             shellQuoted(launcher) + " codex\n\nIf the `codex` command is not available, add this to " +
             MCPClientPaths::codexConfig() + ":\n\n    [mcp_servers.vesk-memory]\n    command = " +
             tomlString(launcher) + "\n    args = [\"codex\"]\n\n" + check;
    case YorvMCPClient::wiki:
      break;
  }
  // The wiki has no configuration to edit, so its text is just a command to run.
  return "Run the wiki command in a terminal. " + noSecret + "\n\n    " + shellQuoted(launcher) + " wiki pull";
}

std::string MCPRegistrationModel::removalInstructions(YorvMCPClient client) {
  // For the two clients the text opens by saying that their configuration was not changed, so it
  // suits only a case where nothing was taken out.
  switch (client) {
    case YorvMCPClient::claudeCode:
      return "Ombrel Viraro did not change your Claude Code configuration. Take its entry out yourself:\n\n"
             "    claude mcp remove --scope user vesk-memory\n\nIf the `claude` command is not available, open " +
             MCPClientPaths::claudeConfig() +
             " and delete the \"vesk-memory\" key from the \"mcpServers\" object. Leave every other key exactly as "
             "it is.";
    case YorvMCPClient::codex:
      return "Ombrel Viraro did not change your Codex configuration. Take its entry out yourself:\n\n"
             "    codex mcp remove vesk-memory\n\nIf the `codex` command is not available, open " +
             MCPClientPaths::codexConfig() +
             " and delete the [mcp_servers.vesk-memory] table. Leave every other table exactly as it is.";
    case YorvMCPClient::wiki:
      break;
  }
  return "The wiki command has no configuration file to change. Turn it off in Ombrel Viraro's Settings › "
         "Integrations.";
}

std::string MCPRegistrationModel::credentialInstructions(YorvMCPClient client, const std::string& why) {
  // A file store's item that is not there needs no command to take it out.
  std::string hint;
  // The lines are joined by line feeds, with none before the first. If there are none, the
  // paragraph that introduces them is left out as well, so the text does not announce a command
  // that never follows.
  for (const auto& line :
       SecretRemoval::lines(AppHomePath::root(), yorv::YorvNames::mcpKeychainService(), std::string(yorv::rawValue(client))))
    hint += (hint.empty() ? "" : "\n") + line;
  return "Ombrel Viraro could not check whether its " + entryDisplayName(client) +
         " credential is still in your keyring: " + why +
         (!hint.empty() ? "\n\nIf it is there, it is a generic password. Take it out yourself:\n\n" + hint
                        : std::string()) +
         "\n\nNothing else can use it. It is accepted only by this app's own web process, so once the app is gone "
         "the item opens nothing. If it is there, it stays until you delete it.";
}

std::string MCPRegistrationModel::newSessionNote(YorvMCPClient client) {
  // A session reads its servers when it starts, so the note asks for a new one before the test.
  return "Start a new " + entryDisplayName(client) +
         " session to use it — sessions already open will not see it. Then press Test launcher.";
}

std::string MCPRegistrationModel::testLauncherCaveat(YorvMCPClient client) {
  // The test button runs the launcher without the client, so a pass says nothing about the
  // client's side; the text sends the user to a real session for that.
  const std::string d = entryDisplayName(client);
  return "This tests Ombrel Viraro's launcher directly — it does not check " + d +
         "'s config file or sandbox. Start a new " + d + " session and ask it to search memory to verify end to end.";
}

MCPRegistrationResult MCPRegistrationModel::wikiNotRevoked(const std::string& state, const std::string& reason) {
  AppLog::write("wiki turn off: credential " + state + " — " + reason);
  MCPRegistrationResult r;
  r.detail = reason;
  r.credentialInstructions = credentialInstructions(YorvMCPClient::wiki, reason);
  // The wiki command has no configuration file, so there is nothing left to remove on that side;
  // only the credential is in question.
  r.configurationRemoved = true;
  // Only "still-present" proves that the credential is there, so it alone is a failure and sets
  // credentialRevoked to false. For other states the outcome is not known: the result is a warning
  // and credentialRevoked keeps its default.
  if (state == "still-present") {
    r.kind = MCPRegistrationResult::Kind::failure;
    r.headline = "The wiki command is still on";
    r.credentialRevoked = false;
  } else {
    r.kind = MCPRegistrationResult::Kind::warning;
    r.headline = "The wiki command could not be turned off";
  }
  return r;
}

}  // namespace shell
