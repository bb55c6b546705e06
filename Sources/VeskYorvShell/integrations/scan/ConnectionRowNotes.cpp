// The Integrations rows' notes and copyable instructions.
#include <algorithm>

#include "ConnectionRowPlan.hpp"
#include "Text.hpp"
#include "YorvFormat.hpp"
#include "YorvJSON.hpp"
#include "connections/MCPSafePath.hpp"

namespace shell {

namespace {

using yorv::Json;
using Scope = ConnectionScanEntry::Scope;

// Repairs the text first, so broken bytes are judged by what replaces them. One control or format
// character is enough for true.
bool holdsHidden(std::string_view text) {
  const std::string repaired = platform::decodeUTF8Lossy(text);
  auto all = platform::scalars(repaired);
  return std::any_of(all.begin(), all.end(), platform::isControlOrFormat);
}

// One shell word, whatever the text holds.
std::string shellWord(std::string_view text) {
  // Single quotes switch off every special character of the shell but the quote itself, which is
  // written as close, escaped quote, reopen: it's becomes 'it'\''s'. An empty text becomes '',
  // still one word.
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

// "/a/b.json" gives "/a", "/b.json" gives "/", and a text without a slash gives an empty string.
std::string noteFolderOf(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return "";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Every client but codex gets Claude's variable, so a third client would need a case of its own
// here.
std::string variableFor(const std::string& client) { return client == "codex" ? "CODEX_HOME" : "CLAUDE_CONFIG_DIR"; }

}  // namespace

// Puts a question mark for each control or format character, so it cannot change how a note reads.
// The byte position moves on by the UTF-8 length of each character: é (U+00E9) lies below 0x800
// and takes 2 bytes. That holds only because the scalars come from the same repaired text that is
// being cut.
std::string ConnectionRowPlan::visible(std::string_view text) {
  std::string out;
  const std::string repaired = platform::decodeUTF8Lossy(text);
  std::size_t at = 0;
  for (char32_t c : platform::scalars(repaired)) {
    const std::size_t width = c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
    if (platform::isControlOrFormat(c)) out += '?';
    else out += repaired.substr(at, width);
    at += width;
  }
  return out;
}

// Each phrase follows an entry's name in a sentence, so it starts with a verb and has no full
// stop. A code not in the table, an empty one included, gets the general phrase.
std::string ConnectionRowPlan::entryWords(const std::string& code) {
  static const std::map<std::string, std::string, std::less<>> words = {
      {"our_launcher", "starts Ombrel Viraro's launcher"},
      {"wrong_client_arg", "starts Ombrel Viraro's launcher with the wrong client name"},
      {"recorded_launcher", "starts a launcher from where Ombrel Viraro used to be"},
      {"other_install_at_recorded_path", "starts another Ombrel Viraro install's launcher"},
      {"legacy_checkout_script", "runs a vesk-memory checkout's bridge against the retired local address"},
      {"legacy_env_loopback", "points at the retired local address (port 8484 or 8486)"},
      {"checkout_custom_endpoint", "runs a vesk-memory checkout's bridge at a custom address"},
      {"conflicting_endpoint", "looks like an old memory setup, but the addresses it names disagree"},
      {"script_name_clue", "names a script like Ombrel Viraro's old bridge"},
      {"port_name_clue", "has a memory-like name and points at port 8484 or 8486"},
      {"other_program_on_our_name", "is another program named vesk-memory"},
  };
  auto it = words.find(code);
  return it == words.end() ? "needs a look" : it->second;
}

// The slash after the home folder matters: with home "/home/ab", "/home/ab/x" becomes "~/x" but
// "/home/abc/x" does not match. A path outside home comes back exactly as given, not normalized.
std::string ConnectionRowPlan::tilde(const std::string& path, const std::string& home) {
  const std::string p = MCPSafePath::normalize(path), h = MCPSafePath::normalize(home);
  if (p == h) return "~";
  if (p.starts_with(h + "/")) return "~" + p.substr(h.size());
  return path;
}

// Any envSource but "default" is worded as coming from the variable. visible runs last, over the
// finished note, so it covers the path wherever it appears.
std::string ConnectionRowPlan::profileNote(const Found& found, const std::string& client, const std::string& home) {
  const std::string path = tilde(found.configPath, home);
  const std::string variable = variableFor(client);
  std::string note = found.envSource == "default"
                         ? "Checked default " + path + ". If your shell sets " + variable +
                               ", Integrations cannot see that profile."
                         : "Checked " + path + ", from " + variable + ".";
  if (found.viaSymlink) note += " " + path + " is a link; the file it points to was checked.";
  return visible(note);
}

// The not_checked case comes before the time is looked at, so it gives its note even without
// observedAt. A time that holds a dot or cannot be parsed gives no note. now must count from the
// same start as the parsed time, as the two are subtracted.
std::optional<std::string> ConnectionRowPlan::checkedNote(const std::optional<Found>& found, const std::string& client,
                                                          double now) {
  if (client != "codex" || !found) return std::nullopt;
  if (found->errorCode == "not_checked")
    return "Checking Codex runs the codex command, so it happens only when you click Refresh, Connect, Rotate or "
           "Remove. Click Refresh to check it.";
  if (!found->observedAt || found->observedAt->find('.') != std::string::npos) return std::nullopt;
  auto observed = yorv::parseISO8601(*found->observedAt);
  if (!observed) return std::nullopt;
  return "Codex was last checked " + ageWords(now - *observed) +
         " ago. It is checked again when you click Refresh, Connect, Rotate or Remove.";
}

std::optional<std::string> ConnectionRowPlan::coverageNote(const Json* repoCoverage) {
  if (!repoCoverage || !repoCoverage->is_object()) return std::nullopt;
  auto mode = repoCoverage->find("mode");
  if (mode == repoCoverage->end() || !mode->is_string()) return std::nullopt;
  // A missing or non-numeric count reads as 0, and a fraction loses its decimals.
  auto number = [&](const char* key) -> std::int64_t {
    auto it = repoCoverage->find(key);
    if (it == repoCoverage->end() || !it->is_number()) return 0;
    return it->is_number_integer() ? it->get<std::int64_t>() : static_cast<std::int64_t>(it->get<double>());
  };
  const std::int64_t checked = number("checked"), skipped = number("skipped");
  if (*mode == "not_configured")
    return "Settings kept inside project folders aren't checked. Choose project folders to check them.";
  // In a mode other than the two named ones, checked 1 and skipped 2 give "Checked the settings in
  // 1 project folder; skipped 2.", with the reason in brackets before the full stop if repoSkipWhy
  // has one. Mode "complete" leaves out the skipped count, whatever it is.
  std::string note = "Checked the settings in " + std::to_string(checked) + " project folder" + (checked == 1 ? "" : "s");
  if (*mode == "complete") return note + ".";
  note += "; skipped " + std::to_string(skipped);
  std::vector<std::string> codes;
  if (auto list = repoCoverage->find("skip_codes"); list != repoCoverage->end() && list->is_array())
    for (const auto& c : *list)
      if (c.is_string()) codes.push_back(c.get<std::string>());
  if (auto why = repoSkipWhy(codes)) note += " (" + *why + ")";
  return note + ".";
}

// No value means that no undelivered notice matches this client and state; an empty string means
// that one does but has no reason recorded as text. The recorded state must equal the present one,
// so a notice left from another state is not reported.
std::optional<std::string> ConnectionRowPlan::undeliveredWhy(const Json& notice, const std::string& client,
                                                             const State& state) {
  if (!state || !notice.is_object() || notice.empty()) return std::nullopt;
  auto undelivered = notice.find("undelivered");
  if (undelivered == notice.end() || !undelivered->is_object()) return std::nullopt;
  auto entry = undelivered->find(client);
  if (entry == undelivered->end() || !entry->is_object()) return std::nullopt;
  auto recorded = entry->find("state");
  if (recorded == entry->end() || !recorded->is_string() || recorded->get<std::string>() != *state)
    return std::nullopt;
  auto why = entry->find("why");
  return why != entry->end() && why->is_string() ? why->get<std::string>() : std::string();
}

std::optional<std::string> ConnectionRowPlan::undeliveredNote(const Json& notice, const std::string& client,
                                                              const State& state) {
  auto why = undeliveredWhy(notice, client, state);
  if (!why) return std::nullopt;
  if (*why == "not_determined")
    return "Ombrel Viraro hasn't shown a notification about this, because no notification service has answered it yet. "
           "Click Allow notifications.";
  if (*why == "not_authorized")
    return "Ombrel Viraro couldn't show a notification about this. To allow notifications, turn them on for Ombrel "
           "Viraro in your desktop's notification settings.";
  // Reached by every other reason, the empty string included.
  return "Ombrel Viraro couldn't show a notification about this: the notification service didn't take it. It tries "
         "again at the next check.";
}

// One client with this reason is enough. A client without a matching notice gives no value, which
// never equals the text.
bool ConnectionRowPlan::wantsPermission(const Json& notice, const std::map<std::string, State>& states) {
  return std::any_of(states.begin(), states.end(),
                     [&](const auto& s) { return undeliveredWhy(notice, s.first, s.second) == "not_determined"; });
}

// Only builds text for the user to act on. A failed check gives the cause and what to do about it;
// a good one gives a step for each entry that removable returns, or no value when there are none.
std::optional<std::string> ConnectionRowPlan::instructions(const State& state, const std::optional<Found>& found,
                                                           const std::string& client, const std::string& D,
                                                           const std::string&) {
  if (!found) return std::nullopt;
  if (found->status != "ok") {
    // Has to come before the next statement, which reads errorCode without checking that it is
    // there.
    if (!hasInstructions(state, found)) return std::nullopt;
    return "Ombrel Viraro couldn't check " + visible(found->configPath) + ": " + causeWords(*found->errorCode) +
           ". Open it in an editor, or move it back to a regular local file, then click Refresh in Settings › "
           "Integrations.";
  }
  const auto entries = removable(*found, state);
  if (entries.empty()) return std::nullopt;

  std::vector<std::string> lines = {"Ombrel Viraro did not change any file. To tidy " + D + "'s configuration yourself:",
                                    ""};
  const bool override = found->envSource == "env_override";
  const std::string configFolder = noteFolderOf(found->configPath);
  // Without the variable the command would act on the default profile, not on the one that was
  // checked. For "/x/cfg/config.toml" and codex this is CODEX_HOME='/x/cfg' and a space. It stands
  // directly before the program, after any cd, since an assignment in front of cd would reach cd
  // alone.
  const std::string prefix = override ? variableFor(client) + "=" + shellWord(configFolder) + " " : "";
  for (const auto& e : entries) {
    const std::string dir = e.dir.value_or("");
    // Pasted hidden characters could name something other than what the eye sees, so the line
    // gives neither the name nor a command. The remaining entries still get their steps.
    if (holdsHidden(e.name) || holdsHidden(e.configPath) || holdsHidden(dir) || (override && holdsHidden(configFolder))) {
      lines.push_back("• An entry whose name or folder holds hidden characters " + entryWords(e.code) +
                      ". Use Reveal config file and remove it in an editor; no command is given for it.");
      continue;
    }
    const std::string q = shellWord(e.name);
    std::optional<std::string> command;
    std::string place;
    if (client == "codex") {
      // The -- ends the options, so a name that starts with a dash is still read as a name.
      command = prefix + "codex mcp remove -- " + q;
      place = "the [mcp_servers." + e.name + "] table";
    } else if (e.scope == Scope::user) {
      command = prefix + "claude mcp remove --scope user -- " + q;
      place = "the \"" + e.name + "\" key from the top-level \"mcpServers\" object";
    } else if (e.scope == Scope::project) {
      // A folder that is not absolute would make `cd` land relative to where
      // the command is pasted, or read as an option of `cd`: no command then.
      if (dir.starts_with("/")) command = "cd " + shellWord(dir) + " && " + prefix + "claude mcp remove --scope local -- " + q;
      place = "the \"" + e.name + "\" key from \"projects\" › \"" + dir + "\" › \"mcpServers\"";
    } else {
      // A repo entry gets no command, so its step only says which key to delete.
      place = "the \"" + e.name + "\" key from \"mcpServers\"";
    }
    const std::string head = "• \"" + e.name + "\" " + entryWords(e.code) + ". ";
    if (command) lines.push_back(head + "Run `" + *command + "`, or delete " + place + " in " + e.configPath + ".");
    else lines.push_back(head + "Delete " + place + " in " + e.configPath + ".");
  }
  // Counts over everything found, not over the entries given steps: 1 reads "1 other entry", 2
  // reads "2 other entries".
  const auto others = std::count_if(found->entries.begin(), found->entries.end(), [](const auto& e) {
    return e.kind == ConnectionEntryKind::possibleLegacy || e.kind == ConnectionEntryKind::foreign;
  });
  if (others > 0) {
    lines.push_back("");
    lines.push_back(std::to_string(others) + " other entr" + (others == 1 ? "y" : "ies") +
                    " may not be an old memory setup. Use Reveal config file to look; these steps leave " +
                    (others == 1 ? "it" : "them") + " alone.");
  }
  lines.push_back("");
  lines.push_back("Leave everything else as it is. Then click Connect in Settings › Integrations if " + D +
                  " isn't connected, and start a new " + D + " session.");
  std::string text;
  // Newlines go between lines only, so the empty strings in the list become blank lines and the
  // text ends without a newline.
  for (std::size_t i = 0; i < lines.size(); ++i) text += (i ? "\n" : "") + lines[i];
  return text;
}

}  // namespace shell
