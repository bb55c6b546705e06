// Connect for Claude Code and Codex: register with the helper, back the
// client's configuration up, add the one entry through the client's own tool
// (or, for Claude Code, merge it into the file), record what was done so
// Remove can put the file back, then bring the client's skills in line.
#include "integrations/MCPRegistrationModel.hpp"

#include "Text.hpp"
#include "integrations/MCPClientPaths.hpp"
#include "log/AppLog.hpp"

#include <sys/stat.h>
#include <unistd.h>

namespace shell {

using yorv::YorvMCPClient;
using yorv::YorvOp;
using Kind = MCPRegistrationResult::Kind;

// A Connect's result, and whether the client's skills follow it: not after a
// step that wrote nothing and leaves the client unconnected.
struct MCPRegistrationModel::Connected {
  MCPRegistrationResult result;
  bool skills = true;
};

namespace {

std::string joinedNames(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) out += (out.empty() ? "" : ", ") + n;
  return out;
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

bool isExecutableTool(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

MCPRegistrationResult MCPRegistrationModel::connect(YorvMCPClient client) {
  if (client == YorvMCPClient::wiki) return turnOnWiki();
  auto connected = connectEntry(client);
  if (connected.result.kind == Kind::failure || !connected.skills) return connected.result;
  return withSkills(std::move(connected.result), client, true);
}

MCPRegistrationModel::Connected MCPRegistrationModel::connectEntry(YorvMCPClient client) {
  auto fail = [](std::string headline, std::string detail, std::optional<std::string> instructions = {}) {
    MCPRegistrationResult r;
    r.kind = Kind::failure;
    r.headline = std::move(headline);
    r.detail = std::move(detail);
    r.instructions = std::move(instructions);
    return Connected{std::move(r), false};
  };
  auto done = [](Kind kind, std::string headline, std::string detail, std::optional<std::string> instructions = {}) {
    MCPRegistrationResult r;
    r.kind = kind;
    r.headline = std::move(headline);
    r.detail = std::move(detail);
    r.instructions = std::move(instructions);
    return Connected{std::move(r), true};
  };
  const std::string name = yorv::YorvMCPClients::display(client);
  const std::string config = MCPClientPaths::configPath(client);
  const std::string toolName = MCPClientPaths::cliName(client);

  // A hold saved nothing: it is a warning that leaves the client as it was.
  if (auto hold = holdUntilModeKnown(client)) return {*hold, false};

  auto asked = ask(YorvOp::mcpRegister, client);
  if (asked.kind == Asked::Kind::none) return fail("Ombrel Viraro's helper did not answer", asked.sentence);
  if (asked.kind == Asked::Kind::refused) return fail("The helper refused", asked.sentence);

  const auto launcher = launcherPath();
  if (!launcher || launcher->empty())
    return fail("No launcher path", "The helper did not report where it put the launcher link.");
  const auto setup = instructions(client, *launcher);
  if (!isExecutableTool(*launcher))
    return fail("The launcher link does not resolve",
                "Open Ombrel Viraro once from where it is now — that refreshes " + *launcher +
                    " — then press Connect again.",
                setup);

  auto scan = scanIntegration(client);
  if (!scan)
    return fail(name + "'s configuration could not be read",
                scan.error() +
                    ". Nothing was written and no copy was taken — this app does not rewrite a file it cannot read back.",
                setup);
  if (std::find(scan->nameTaken.begin(), scan->nameTaken.end(), MCPClientPaths::entryName) != scan->nameTaken.end())
    return fail(config + " already has an entry called vesk-memory",
                "It invokes a program that is not this app's launcher, so it belongs to something else and was left "
                "exactly as it is. Take it out yourself in " +
                    name + " — or rename it — and press Connect again. This app does not overwrite an entry it did not write.",
                setup);
  if (!scan->ours.empty()) {
    const auto records = MCPRegistrationStore::read();
    const auto record = records.find(std::string(yorv::rawValue(client)));
    if (record != records.end() && exists(record->second.backupPath))
      return done(Kind::ok, name + " is already connected",
                  config + " already invokes this app's launcher, so it was not touched and no second copy was taken. "
                           "The backup from the first Connect is still " +
                      record->second.backupPath + ".");
    return done(Kind::warning, name + " is already connected",
                config + " already invokes this app's launcher, so it was not touched. This app holds no backup of it, "
                         "so Remove will take the entry out rather than putting the whole file back.");
  }

  const std::string modeBefore = configModeOf(config);
  auto backup = makeBackup(config);
  if (!backup) return fail("Could not back up " + config, backup.error() + " Nothing was written.", setup);
  (void)MCPLauncherHistory::remember(*launcher);
  const std::string repair =
      scan->stale.empty() ? ""
                          : " The entry named a launcher this app home wrote before its bundle moved (" +
                                joinedNames(scan->stale) + "), so it was repaired rather than added.";
  const std::string searched = MCPClientPaths::describeSearchPaths();

  // Records the connection; a record that cannot be written undoes the entry.
  auto recorded = [&](const std::string& tier, const std::string& headline,
                      const std::string& what) -> std::optional<Connected> {
    auto written = record(client, config, *backup, tier, modeBefore);
    if (written) return std::nullopt;
    return fail(headline, what + " but this app could not record what it did (" + written.error() + ")" +
                              (tier == "cli" ? ", so Remove could not put the file back later." : ".") +
                              undoConnect(client, config, *backup, modeBefore),
                setup);
  };

  const auto tool = executable_(toolName);
  if (tool) {
    const auto added = run_(addArgv(*tool, client, *launcher));
    const std::string said = added.output().empty() ? "exit " + std::to_string(added.status) : added.output();
    if (added.ok()) {
      if (auto undone = recorded("cli", name + " was not connected", "The entry was written")) return *undone;
      return done(Kind::ok, name + " connected",
                  newSessionNote(client) + " Wrote vesk-memory to " + config + " with " + toolName + ". Backup at " +
                      *backup + "." + repair);
    }
    if (client == YorvMCPClient::codex) return fail("Codex refused the entry", said, setup);
    if (!mergeClaudeJSON(*launcher)) return fail("Claude Code refused the entry", said, setup);
    if (auto undone = recorded("json", "Claude Code was not connected", "The entry was merged")) return *undone;
    return done(Kind::warning, "Claude Code connected, by editing the file",
                newSessionNote(client) + " `claude mcp add` refused (" + platform::prefixCharacters(said, 160) +
                    "), so the entry was merged into " + config + ". Backup at " + *backup + "." + repair);
  }

  // The tools found but not run, so the person knows which file to fix.
  std::string passed;
  if (const auto skipped = MCPClientPaths::passedOver(toolName); !skipped.empty())
    passed = " This app passed over " + joinedNames(skipped) +
             ": it runs only a tool that you or the system own and that no one else may change.";

  if (client == YorvMCPClient::codex) {
    MCPRegistrationResult r;
    r.kind = Kind::warning;
    r.headline = "No `codex` command on " + searched;
    r.detail = "Ombrel Viraro could not register itself. Copy the setup instructions and paste them into your own "
               "session." + passed;
    r.instructions = setup;
    return {std::move(r), false};
  }
  if (auto merged = mergeClaudeJSON(*launcher); !merged) return fail("Could not write " + config, merged.error(), setup);
  if (auto undone = recorded("json", "Claude Code was not connected", "The entry was merged")) return *undone;
  return done(Kind::warning, "Claude Code connected, by editing the file",
              newSessionNote(client) + " No `claude` binary on " + searched + ", so the entry was merged into " + config +
                  ". Backup at " + *backup + "." + passed + repair);
}

MCPRegistrationResult MCPRegistrationModel::withSkills(MCPRegistrationResult result, YorvMCPClient client,
                                                       bool connected) const {
  const auto place = skillPlace ? *skillPlace : SkillInstall::Place::live();
  const auto root = SkillInstall::root(client, place.environment);
  if (!root) return result;
  const std::string raw(yorv::rawValue(client));
  auto outcomes = SkillInstall::sync(client, connected, place);
  if (!outcomes) {
    result.detail += " The skills were left as they were: " + outcomes.error() + ".";
    AppLog::write("skills " + raw + ": " + outcomes.error());
    if (result.kind == Kind::ok) result.kind = Kind::warning;
    return result;
  }
  if (auto sentence = SkillInstall::sentence(*outcomes, client, *root); !sentence.empty()) result.detail += " " + sentence;
  std::string line = "skills " + raw;
  bool failed = false;
  for (const auto& o : *outcomes) {
    line += " " + o.skill + "=" + std::string(SkillInstall::rawValue(o.state));
    failed = failed || o.state == SkillInstall::State::failed;
  }
  if (failed && result.kind == Kind::ok) result.kind = Kind::warning;
  AppLog::write(line);
  return result;
}

}  // namespace shell
