// Connect for Claude Code and Codex: register with the helper, back the
// client's configuration up, add the one entry through the client's own tool
// (or, for Claude Code, merge it into the file), record what was done so
// Remove can put the file back, then bring the client's skills in line.
#include "integrations/MCPRegistrationModel.hpp"

#include "Text.hpp"
#include "YorvCopy.hpp"
#include "connections/AgentClientState.hpp"
#include "integrations/MCPClientPaths.hpp"
#include "log/AppLog.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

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

// Names from a client's file, repaired for a sentence.
std::string joinedNames(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) out += (out.empty() ? "" : ", ") + platform::decodeUTF8Lossy(n);
  return out;
}

std::vector<std::string> texts(const std::vector<MCPClientPaths::PassedOver>& passed) {
  std::vector<std::string> out;
  for (const auto& p : passed) out.push_back(p.text());
  return out;
}

// What the person changes so that a tool passed over runs: the write
// permission of group and others where that is all that stands in the way,
// else the tool's place.
std::string toLetItRun(const std::vector<MCPClientPaths::PassedOver>& passed) {
  std::vector<std::string> open;
  bool elsewhere = false;
  // A home inside a folder others may change is said once, whichever tools
  // it stops (by their first lines or by what their environment asks node
  // to load).
  const std::string home = platform::homeDirectory();
  const std::string realHome = platform::realPath(home).value_or(home);
  const auto homeInOpen = MCPClientPaths::moduleSearchRefusal(home);
  // So is another user's node_modules, package.json or .npmrc above it.
  const auto aboveHome = MCPClientPaths::projectFilesRefusal(home);
  // And a home no tool may start in, since another user could add to a
  // folder tools climb from.
  const auto startFolder = MCPClientPaths::toolStartFolder();
  const std::optional<platform::TrustRefusal> noStart =
      startFolder ? std::nullopt : std::optional<platform::TrustRefusal>(startFolder.error());
  bool homeSaid = false, aboveSaid = false, startSaid = false;
  for (const auto& p : passed) {
    const std::string& path = p.refusal.openToOthers;
    if (noStart && p.refusal == *noStart) {
      startSaid = true;
      if (!path.empty() && std::find(open.begin(), open.end(), path) == open.end()) open.push_back(path);
    } else if (homeInOpen && p.refusal.reason.ends_with(homeInOpen->reason)) {
      homeSaid = true;
      if (!path.empty() && std::find(open.begin(), open.end(), path) == open.end()) open.push_back(path);
    } else if (aboveHome && path.empty() && p.refusal.reason.ends_with(aboveHome->reason)) {
      aboveSaid = true;
    } else if (path.empty()) elsewhere = true;
    else if (std::find(open.begin(), open.end(), path) == open.end()) open.push_back(path);
  }
  std::string out;
  if (!open.empty()) {
    std::string command = "chmod go-w";
    for (const auto& path : open) command += " " + MCPRegistrationModel::shellQuoted(platform::decodeUTF8Lossy(path));
    out += " To let it run, take the write permission of group and others away: " + command + ".";
  }
  if (elsewhere)
    out += std::string(open.empty() ? " To let it run" : " Where another user's folder or link is in the way") +
           ", keep the tool and the program its first line starts in folders of your own, such as " +
           platform::decodeUTF8Lossy(home + "/.local/bin") + ".";
  if (homeSaid)
    out += " Where a tool loads modules by name, node looks for them in every folder above your home folder " +
           platform::decodeUTF8Lossy(realHome) +
           " as well, and others may change one of them: keep your home folder where no one else may change a "
           "folder above it, or start the tool without loading modules by name.";
  if (startSaid)
    out += " No tool starts in your home folder " + platform::decodeUTF8Lossy(realHome) +
           ": another user could add to it or to a folder above it, where a tool and the programs it starts look "
           "for their settings and modules. Keep your home folder where no one else may add to it or to a folder "
           "above it.";
  if (aboveSaid)
    out += " Another user's node_modules, package.json or .npmrc lies in your home folder " +
           platform::decodeUTF8Lossy(realHome) +
           " or a folder above it, and node and npm would take it as the tool's own, whatever the tool runs: keep "
           "your home folder where no one else may add to it or to a folder above it.";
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

std::string MCPRegistrationModel::keyringCancelled(YorvMCPClient client, bool inPlace) {
  if (inPlace) return "The keyring's password prompt was cancelled; nothing was changed";
  const bool wiki = client == YorvMCPClient::wiki;
  return "The keyring's password prompt was cancelled, so " +
         (wiki ? std::string("the wiki command is not on") : yorv::YorvMCPClients::display(client) + " is not connected") +
         "; press " + (wiki ? "Turn on" : "Connect") + " again and answer the keyring to " +
         (wiki ? "turn it on" : "connect it");
}

MCPRegistrationResult MCPRegistrationModel::connect(YorvMCPClient client) {
  if (client == YorvMCPClient::wiki) return turnOnWiki();
  auto connected = connectEntry(client);
  if (connected.result.kind == Kind::failure) return connected.result;
  // Told once the skills are in place too, so that whoever reads the
  // client again on that news finds them.
  if (!connected.skills) {
    configurationChanged(client);
    return connected.result;
  }
  auto result = withSkills(std::move(connected.result), client, true);
  configurationChanged(client);
  return result;
}

// What Connect settled before writing anything: the client, its file and
// tool, the launcher, the setup text, the backup and the repair note.
struct MCPRegistrationModel::ConnectPlan {
  YorvMCPClient client;
  std::string name, config, toolName, launcher, setup, modeBefore, backup, repair;
};

MCPRegistrationModel::Connected MCPRegistrationModel::connectFailed(std::string headline, std::string detail,
                                                                    std::optional<std::string> instructions) {
  MCPRegistrationResult r;
  r.kind = Kind::failure;
  r.headline = std::move(headline);
  r.detail = std::move(detail);
  r.instructions = std::move(instructions);
  return {std::move(r), false};
}

MCPRegistrationModel::Connected MCPRegistrationModel::connectDone(Kind kind, std::string headline, std::string detail) {
  MCPRegistrationResult r;
  r.kind = kind;
  r.headline = std::move(headline);
  r.detail = std::move(detail);
  return {std::move(r), true};
}

namespace {

bool holds(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

}  // namespace

MCPRegistrationModel::Connected MCPRegistrationModel::connectEntry(YorvMCPClient client) {
  auto plan = prepareConnect(client);
  if (!plan) return std::move(plan.error());
  if (const auto tool = executable_(plan->toolName)) return connectWithTool(*plan, *tool);
  return connectWithoutTool(*plan);
}

std::expected<MCPRegistrationModel::ConnectPlan, MCPRegistrationModel::Connected>
MCPRegistrationModel::prepareConnect(YorvMCPClient client) {
  ConnectPlan plan{client,
                   yorv::YorvMCPClients::display(client),
                   MCPClientPaths::configPath(client),
                   MCPClientPaths::cliName(client),
                   {}, {}, {}, {}, {}};
  const std::string& name = plan.name;
  const std::string& config = plan.config;

  // A hold saved nothing: it is a warning that leaves the client as it was.
  if (auto hold = holdUntilModeKnown(client)) return std::unexpected(Connected{*hold, false});

  // Whether the helper held a credential before: a Connect that finds the
  // entry in place but makes a new credential must say it did. Not known
  // counts as held, which claims nothing new.
  const auto before = ask(YorvOp::mcpStatus, std::nullopt);
  const auto was = status(client);
  const bool heldOne = before.kind != Asked::Kind::answered || !was || was->registered;
  // The client's state as every view says it now; a cancelled prompt leaves
  // it so.
  const auto kind = AgentClientState::of(client, before.kind == Asked::Kind::answered ? was : std::nullopt).kind;
  const bool inPlace = kind != AgentClientState::Kind::notConnected && kind != AgentClientState::Kind::unknown;

  auto asked = ask(YorvOp::mcpRegister, client);
  if (asked.kind == Asked::Kind::none)
    return std::unexpected(connectFailed("Ombrel Viraro's helper did not answer", asked.sentence));
  if (asked.kind == Asked::Kind::refused) {
    // The person said no to the keyring: nothing to blame, nothing was saved.
    if (asked.sentence.find(yorv::YorvCopy::keyringPromptCancelled) != std::string::npos)
      return std::unexpected(connectFailed(keyringCancelled(client, inPlace), ""));
    return std::unexpected(connectFailed("The helper refused", asked.sentence));
  }

  const auto launcher = launcherPath();
  if (!launcher || launcher->empty())
    return std::unexpected(connectFailed("No launcher path", "The helper did not report where it put the launcher link."));
  plan.launcher = *launcher;
  plan.setup = instructions(client, *launcher);
  if (!isExecutableTool(*launcher))
    return std::unexpected(connectFailed("The launcher link does not resolve",
                                  "Open Ombrel Viraro once from where it is now — that refreshes " + *launcher +
                                      " — then press Connect again.",
                                  plan.setup));

  auto scan = scanIntegration(client);
  if (!scan)
    return std::unexpected(connectFailed(name + "'s configuration could not be read",
                                  scan.error() + ". Nothing was written and no copy was taken — this app does not "
                                                 "rewrite a file it cannot read back.",
                                  plan.setup));
  if (holds(scan->nameTaken, MCPClientPaths::entryName))
    return std::unexpected(connectFailed(
        config + " already has an entry called vesk-memory",
        "It invokes a program that is not this app's launcher, so it belongs to something else and was left exactly "
        "as it is. Take it out yourself in " +
            name + " — or rename it — and press Connect again. This app does not overwrite an entry it did not write.",
        plan.setup));
  if (!scan->ours.empty()) {
    const auto now = status(client);
    if (!heldOne && now && now->registered)
      return std::unexpected(connectDone(
          Kind::ok, name + " connected",
          "Ombrel Viraro made a new credential for " + name + ". " + config +
              " already invokes this app's launcher, so it was not touched and no copy was taken. " +
              newSessionNote(client)));
    const auto records = MCPRegistrationStore::read();
    const auto record = records.find(std::string(yorv::rawValue(client)));
    if (record != records.end() && exists(record->second.backupPath))
      return std::unexpected(
          connectDone(Kind::ok, name + " is already connected",
               config + " already invokes this app's launcher, so it was not touched and no second copy was taken. "
                        "The backup from the first Connect is still " +
                   record->second.backupPath + "."));
    return std::unexpected(
        connectDone(Kind::warning, name + " is already connected",
             config + " already invokes this app's launcher, so it was not touched. This app holds no backup of it, "
                      "so Remove will take the entry out rather than putting the whole file back."));
  }

  plan.modeBefore = configModeOf(config);
  auto backup = makeBackup(config);
  if (!backup)
    return std::unexpected(connectFailed("Could not back up " + config, backup.error() + " Nothing was written.", plan.setup));
  plan.backup = *backup;
  (void)MCPLauncherHistory::remember(*launcher);
  if (!scan->stale.empty())
    plan.repair = " The entry named a launcher this app home wrote before its bundle moved (" +
                  joinedNames(scan->stale) + "), so it was repaired rather than added.";
  return plan;
}

// Records the connection; a record that cannot be written undoes the entry.
std::optional<MCPRegistrationModel::Connected> MCPRegistrationModel::recordOrUndo(const ConnectPlan& plan,
                                                                                 const std::string& tier,
                                                                                 const std::string& headline,
                                                                                 const std::string& what) {
  auto written = record(plan.client, plan.config, plan.backup, tier, plan.modeBefore);
  if (written) return std::nullopt;
  return connectFailed(headline,
                what + " but this app could not record what it did (" + written.error() + ")" +
                    (tier == "cli" ? ", so Remove could not put the file back later." : ".") +
                    undoConnect(plan.client, plan.config, plan.backup, plan.modeBefore),
                plan.setup);
}

// What the file shows after the tool said it wrote the entry: nothing when
// the entry is there and starts this app's launcher, else what was found.
std::optional<std::string> MCPRegistrationModel::entryMissing(const ConnectPlan& plan) const {
  if (std::holds_alternative<MCPConfigFile::Missing>(MCPConfigFile::read(plan.config)))
    return plan.config + " does not exist";
  auto scan = scanIntegration(plan.client);
  if (!scan) return scan.error();
  if (holds(scan->ours, MCPClientPaths::entryName)) return std::nullopt;
  if (holds(scan->nameTaken, MCPClientPaths::entryName))
    return plan.config + " has an entry called vesk-memory that does not start this app's launcher";
  return plan.config + " has no entry called vesk-memory";
}

MCPRegistrationModel::Connected MCPRegistrationModel::connectWithTool(const ConnectPlan& plan,
                                                                      const std::string& tool) {
  const auto added = run_(addArgv(tool, plan.client, plan.launcher));
  if (!added.ok()) {
    const std::string said = added.output().empty() ? "exit " + std::to_string(added.status) : added.output();
    if (plan.client == YorvMCPClient::codex) return connectFailed("Codex refused the entry", said, plan.setup);
    if (!mergeClaudeJSON(plan.launcher)) return connectFailed("Claude Code refused the entry", said, plan.setup);
    return mergeInstead(plan, "`claude mcp add` refused (" + platform::prefixCharacters(said, 160) + ")");
  }
  // An exit status of 0 is the tool's word only: the file read back decides.
  if (const auto missing = entryMissing(plan)) {
    const std::string what = "`" + plan.toolName + " mcp add` reported success, but " + *missing;
    AppLog::write("mcp connect " + std::string(yorv::rawValue(plan.client)) + ": " + what);
    if (plan.client == YorvMCPClient::codex) return connectFailed("Codex refused the entry", what + ".", plan.setup);
    if (!mergeClaudeJSON(plan.launcher)) return connectFailed("Claude Code refused the entry", what + ".", plan.setup);
    return mergeInstead(plan, what);
  }
  if (auto undone = recordOrUndo(plan, "cli", plan.name + " was not connected", "The entry was written"))
    return *undone;
  return connectDone(Kind::ok, plan.name + " connected",
              newSessionNote(plan.client) + " Wrote vesk-memory to " + plan.config + " with " + plan.toolName +
                  ". Backup at " + plan.backup + "." + plan.repair);
}

// Claude Code's entry merged after its tool did not write it: recorded, and
// said why.
MCPRegistrationModel::Connected MCPRegistrationModel::mergeInstead(const ConnectPlan& plan, const std::string& why) {
  if (auto undone = recordOrUndo(plan, "json", "Claude Code was not connected", "The entry was merged")) return *undone;
  return connectDone(Kind::warning, "Claude Code connected, by editing the file",
              newSessionNote(plan.client) + " " + why + ", so the entry was merged into " + plan.config +
                  ". Backup at " + plan.backup + "." + plan.repair);
}

MCPRegistrationModel::Connected MCPRegistrationModel::connectWithoutTool(const ConnectPlan& plan) {
  const std::string searched = MCPClientPaths::describeSearchPaths();
  // The tools found but not run, so the person knows which file to fix.
  std::string passed;
  if (const auto skipped = MCPClientPaths::passedOver(plan.toolName); !skipped.empty())
    passed = " This app passed over " + joinedNames(texts(skipped)) +
             ": it runs only a tool that you or the system own and that no one else may change." +
             toLetItRun(skipped);

  if (plan.client == YorvMCPClient::codex) {
    MCPRegistrationResult r;
    r.kind = Kind::warning;
    r.headline = "No `codex` command on " + searched;
    r.detail = "Ombrel Viraro could not register itself. Copy the setup instructions and paste them into your own "
               "session." + passed;
    r.instructions = plan.setup;
    return {std::move(r), false};
  }
  if (auto merged = mergeClaudeJSON(plan.launcher); !merged)
    return connectFailed("Could not write " + plan.config, merged.error(), plan.setup);
  if (auto undone = recordOrUndo(plan, "json", "Claude Code was not connected", "The entry was merged")) return *undone;
  return connectDone(Kind::warning, "Claude Code connected, by editing the file",
              newSessionNote(plan.client) + " No `claude` binary on " + searched + ", so the entry was merged into " +
                  plan.config + ". Backup at " + plan.backup + "." + passed + plan.repair);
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
