// Remove for Claude Code and Codex: take every entry that starts a launcher of
// this app out, put the file back byte for byte when it provably has not
// changed since Connect, check, revoke the credential, forget the record,
// bring the skills in line and delete this app's backups once the file is
// clean. The two halves (configuration, credential) are reported apart.
#include "integrations/MCPRegistrationModel.hpp"

#include "Text.hpp"
#include "integrations/MCPClientPaths.hpp"
#include "log/AppLog.hpp"
#include "product/ShownWords.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>

namespace shell {

using nlohmann::ordered_json;
using yorv::YorvMCPClient;
using yorv::YorvOp;
using Kind = MCPRegistrationResult::Kind;

namespace {

std::string joinedPaths(const std::vector<std::string>& paths) {
  std::string out;
  for (const auto& p : paths) out += (out.empty() ? "" : ", ") + p;
  return out;
}

// The whole file back, only from this app's own backup beside it and only
// when the file is as Connect left it: then the backup is the removal, and no
// tool runs. The sentence says what happened or why it could not.
struct RestoreOutcome {
  std::string note;
  bool restored = false;
};

RestoreOutcome restoreFromBackup(const std::string& config, const std::optional<MCPRegistrationRecord>& record,
                                 const std::optional<MCPFileSnapshot>& before) {
  const std::optional<std::string> digestBefore =
      before ? std::optional(before->digest) : std::nullopt;  // an absent file's is that of zero bytes
  const std::string alone = "the vesk-memory entry was taken out on its own — not a byte-equal restore.";
  std::optional<MCPConfigFile::Read> backup;
  if (record) {
    const auto listed = MCPBackups::list(config);
    if (std::find(listed.begin(), listed.end(), record->backupPath) != listed.end())
      backup = MCPConfigFile::read(record->backupPath);
  }
  RestoreOutcome outcome;
  if (!record) {
    outcome.note = " There is no record of this app having written " + config + ", so " + alone;
  } else if (!backup || std::holds_alternative<MCPConfigFile::Missing>(*backup)) {
    outcome.note = " The backup this app took is gone, so " + alone;
  } else if (!digestBefore || *digestBefore != record->afterConnectDigest) {
    outcome.note = " " + config +
                   " has changed since Connect, so the backup was left alone and only the vesk-memory entry was "
                   "taken out — byte-equal restore was not possible without discarding those changes.";
  } else if (const auto* bytes = std::get_if<std::string>(&*backup)) {
    // A refused restore (the file changed since the snapshot) adds no
    // sentence: the entries are then taken out as below.
    if (MCPRegistrationModel::putBack(*bytes, config, record->configMode, *before)) {
      outcome.note = " Restored " + config + " byte-for-byte from " + record->backupPath + ".";
      outcome.restored = true;
    }
  }
  return outcome;
}

// The entries out: the client's tool first, each name on its own, then for
// Claude Code its JSON edited directly where the tool is missing or left one.
// Answers what failed last, as a sentence, or nothing when no step failed.
std::optional<std::string> takeEntriesOut(const MCPRegistrationModel& model, YorvMCPClient client,
                                          const MCPRegistrationModel::IntegrationScan& scan,
                                          const MCPRegistrationModel::Run& run,
                                          const MCPRegistrationModel::Executable& executable) {
  std::vector<std::string> names = scan.ours;
  names.insert(names.end(), scan.stale.begin(), scan.stale.end());
  std::sort(names.begin(), names.end());
  const std::string toolName = MCPClientPaths::cliName(client);
  const auto tool = executable(toolName);
  std::optional<std::string> failed;
  if (tool) {
    for (const auto& entry : names) {
      // "--" keeps a name that begins with a dash a name.
      std::vector<std::string> argv = {*tool, "mcp", "remove"};
      if (client == YorvMCPClient::claudeCode) argv.insert(argv.end(), {"--scope", "user"});
      argv.insert(argv.end(), {"--", entry});
      const auto removed = run(argv);
      if (removed.ok()) continue;
      const std::string said = removed.output();
      failed = "`" + toolName + " mcp remove` did not take out " + platform::decodeUTF8Lossy(entry) + " (" +
               (said.empty() ? "exit " + std::to_string(removed.status) : platform::prefixCharacters(said, 160)) +
               ").";
    }
  }
  if (client == YorvMCPClient::claudeCode) {
    bool edit = !tool;
    if (tool) {
      auto again = model.scanIntegration(client);
      edit = !again || !again->ours.empty() || !again->stale.empty();
    }
    if (edit) {
      auto edited = model.removeFromClaudeJSON();
      failed = edited ? std::nullopt : std::optional(edited.error());
    }
  }
  return failed;
}

// What the check after the removal found: the configuration removed (true,
// false, or nothing when it could not be read), and the problem to report.
struct RemovalCheck {
  std::optional<bool> configurationRemoved;
  std::optional<std::string> problem;
};

RemovalCheck checkRemoval(const MCPRegistrationModel& model, YorvMCPClient client, const std::string& config,
                          const std::optional<std::string>& firstReadReason) {
  RemovalCheck check;
  if (auto scan = model.scanIntegration(client); !scan) {
    check.problem = "this app could not verify " + config + ", so it did not edit it" +
                    (firstReadReason ? " (" + *firstReadReason + ")" : "");
  } else if (!scan->ours.empty() || !scan->stale.empty()) {
    check.problem = "the client configuration still invokes this app's launcher after removal";
    check.configurationRemoved = false;
  } else {
    check.configurationRemoved = true;
  }
  return check;
}

// The result when the credential was not revoked: with the configuration's
// instructions unless it was taken out, and the credential's for `why`.
MCPRegistrationResult credentialKept(YorvMCPClient client, Kind kind, const std::string& headline,
                                     const std::string& detail, std::optional<bool> configurationRemoved,
                                     const std::string& why) {
  MCPRegistrationResult r;
  r.configurationRemoved = configurationRemoved;
  r.kind = kind;
  r.headline = headline;
  r.detail = detail;
  if (configurationRemoved != true) r.instructions = MCPRegistrationModel::removalInstructions(client);
  r.credentialInstructions = MCPRegistrationModel::credentialInstructions(client, why);
  return r;
}

}  // namespace

MCPRegistrationResult MCPRegistrationModel::remove(YorvMCPClient client) {
  if (client == YorvMCPClient::wiki) return turnOffWiki();
  auto result = withSkills(removeEntry(client), client, false);
  if (result.kind != MCPRegistrationResult::Kind::failure) configurationChanged(client);
  if (result.configurationRemoved != true) return result;
  const std::string config = MCPClientPaths::configPath(client);
  const std::string prefix = "mcp remove " + std::string(yorv::rawValue(client)) + ": ";
  const auto pruned = MCPBackups::prune(config, 0);
  if (pruned.removed.size() == 1) {
    result.detail += " Deleted the copy of " + config + " Connect had taken.";
  } else if (pruned.removed.size() > 1) {
    result.detail +=
        " Deleted the " + std::to_string(pruned.removed.size()) + " copies of " + config + " Connect had taken.";
  }
  if (!pruned.removed.empty()) AppLog::write(prefix + "deleted " + joinedPaths(pruned.removed));
  for (const auto& failure : pruned.failures) {
    result.detail += " Kept " + failure + ".";
    AppLog::write(prefix + "kept " + failure);
  }
  return result;
}

MCPBackups::Prune MCPRegistrationModel::prune(const std::string& config, int keeping) {
  return MCPBackups::prune(config, keeping);
}

MCPRegistrationResult MCPRegistrationModel::removeEntry(YorvMCPClient client) {
  const std::string raw(yorv::rawValue(client));
  const std::string name = yorv::YorvMCPClients::display(client);
  const std::string config = MCPClientPaths::configPath(client);
  const std::string prefix = "mcp remove " + raw + ": ";

  // 1. The record, and the file as found before anything touches it: its
  // snapshot guards the restore, so whatever the client writes from here on
  // is never overwritten.
  const auto records = MCPRegistrationStore::read();
  const auto found = records.find(raw);
  const std::optional<MCPRegistrationRecord> record =
      found == records.end() ? std::nullopt : std::optional(found->second);
  const auto before = MCPFileSnapshot::take(config);

  std::string note;
  std::optional<std::string> firstReadReason;
  std::optional<RestoreOutcome> restore;
  std::optional<std::string> failed;  // the step of the removal that failed last
  auto scan = scanIntegration(client);
  if (!scan) {
    note += " " + config + " was not touched: " + scan.error() + ".";
    AppLog::write(prefix + "could not verify " + config + " — " + scan.error());
    firstReadReason = scan.error();
  } else {
    for (const auto& taken : scan->nameTaken) {
      const std::string sentence = config + " has an entry named " + taken +
                                   " that does not invoke this app's launcher — it belongs to something else and was "
                                   "left alone";
      note += " " + sentence + ".";
      AppLog::write(prefix + sentence);
    }
    if (scan->ours.empty() && scan->stale.empty()) {
      note += " Nothing in " + config + " invokes this app's launcher, so it was left exactly as it was.";
    } else {
      restore = restoreFromBackup(config, record, before);
      // 6. The entries out.
      if (!restore->restored) failed = takeEntriesOut(*this, client, *scan, run_, executable_);
    }
  }

  // 8. The check. What the restore step says holds only for a file the
  // check finds clean; otherwise the step that failed is named instead.
  const RemovalCheck check = checkRemoval(*this, client, config, firstReadReason);
  if (restore && (restore->restored || check.configurationRemoved == true)) note += restore->note;
  else if (failed) note += " " + *failed;

  // 9. The credential.
  auto asked = ask(YorvOp::mcpRevoke, client);
  if (asked.kind == Asked::Kind::none) {
    AppLog::write(prefix + "credential unknown — " + asked.sentence);
    return credentialKept(client, Kind::warning, "The credential could not be revoked",
                          ShownWords::sentence(asked.sentence) + note,
                          check.configurationRemoved, asked.sentence);
  }
  const std::string revocation = asked.reply.mcpRevocation.value_or("unknown");
  const std::string reason = asked.reply.error.value_or("no reason given");
  if (revocation == "still-present") {
    AppLog::write(prefix + "credential still-present — " + reason);
    auto r = credentialKept(client, Kind::failure, "The credential is still there",
                            ShownWords::sentence(reason) + note +
                                " It still works, so this app is keeping itself installed rather than leaving a "
                                "working credential for a library nobody can reach.",
                            check.configurationRemoved, reason);
    r.credentialRevoked = false;
    return r;
  }
  if (revocation != "absent") {
    AppLog::write(prefix + "credential unknown — " + reason);
    return credentialKept(client, Kind::warning, "The credential could not be revoked",
                          ShownWords::sentence(reason) + note,
                          check.configurationRemoved, reason);
  }
  if (!asked.reply.ok) AppLog::write(prefix + "credential absent; the helper also said: " + reason);
  auto kept = MCPRegistrationStore::read();
  kept.erase(raw);
  (void)MCPRegistrationStore::write(kept);
  MCPRegistrationResult r;
  r.configurationRemoved = check.configurationRemoved;
  r.credentialRevoked = true;
  if (check.problem) {
    r.kind = Kind::warning;
    r.headline = "Credential revoked, configuration not";
    r.detail =
        *check.problem + note + " The entry may still be in " + config + "; the credential behind it no longer works.";
    r.instructions = removalInstructions(client);
    return r;
  }
  r.kind = Kind::ok;
  r.headline = name + " removed";
  r.detail = "Credential revoked." + note;
  return r;
}

std::expected<void, std::string> MCPRegistrationModel::removeFromClaudeJSON() const {
  const std::string path = MCPClientPaths::claudeConfig();
  auto snapshot = MCPFileSnapshot::take(path);
  auto read = MCPConfigFile::read(path);
  if (!snapshot || std::holds_alternative<MCPConfigFile::Unreadable>(read))
    return std::unexpected(path + " could not be read as a bounded regular file, so it has not been touched.");
  const auto* bytes = std::get_if<std::string>(&read);
  if (!bytes || bytes->empty()) return {};
  // Keys keep their order; every value, a lone surrogate and an integer
  // beyond 64 bits included, is written back as the same value.
  auto parsed = MCPClientJSON::parseOrdered(*bytes);
  if (!parsed && parsed.error().refusal != MCPClientJSON::Refusal::notJSON)
    return std::unexpected(MCPClientJSON::sentence(path, parsed.error()) + ", so it has not been touched.");
  if (!parsed || !parsed->is_object()) return {};
  ordered_json& root = *parsed;
  auto servers = root.find("mcpServers");
  if (servers == root.end()) return {};
  if (!servers->is_object())
    return std::unexpected(path + " has an `mcpServers` this app does not recognise — it has not been touched.");
  const auto owned = ownedLauncherPaths();
  std::vector<std::string> doomed;
  for (auto it = servers->begin(); it != servers->end(); ++it)
    if (pointsAt(nlohmann::json(it.value()), owned)) doomed.push_back(it.key());
  if (doomed.empty()) return {};
  for (const auto& key : doomed) servers->erase(key);
  const bool indented = bytes->find('\n') != std::string::npos;
  auto out = MCPClientJSON::dump(root, indented ? 2 : -1, path);
  if (!out) return std::unexpected(out.error());
  return MCPAtomicWrite::publish(*out, path, 0600, snapshot);
}

}  // namespace shell
