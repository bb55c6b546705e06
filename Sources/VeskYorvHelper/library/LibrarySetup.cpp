/*
 * Handles an installation the app did not create: suggests one, checks it, records it and reports
 * what is recorded. Attach runs the same checks as probe, then writes the password, then the
 * library record, and last restarts the services. The methods share no memory state; they meet in
 * the files under the app home, which report reads afresh each time. That makes the order of the
 * writes, and the undoing of the first when the second fails, the part to keep intact.
 */
#include "library/LibrarySetup.hpp"

#include "Files.hpp"
#include "System.hpp"
#include "YorvFormat.hpp"
#include "TextFields.hpp"
#include "core/AppHome.hpp"
#include "core/Clock.hpp"
#include "core/Log.hpp"
#include "library/ExistingLibrary.hpp"

#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

namespace helper {

namespace {

// Uses lstat, so a symbolic link counts as present even when its target is gone.
bool setupPathExists(const std::string& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace

std::string LibrarySetup::clientRoot() { return PayloadRoot::url() + "/pgsql"; }

// Only the presence of context.jsonl is tested. The connection values are fixed suggestions that
// nothing here has tried; probe is what tests them.
std::optional<LibrarySetup::Proposal> LibrarySetup::detect() {
  const std::string folder = platform::homeDirectory() + "/vesk-memory";
  if (!setupPathExists(folder + "/context.jsonl")) return std::nullopt;
  Proposal p;
  p.corpusRoot = folder;
  p.postgres = {"127.0.0.1", 5433, "vesk_viraro", "vesk"};
  return p;
}

// Used by both probe and attach, so what is recorded has the same fields as what was checked,
// apart from the time stamp taken at each call. The role is copied as typed; report trims it for
// display.
yorv::YorvLibraryConfig LibrarySetup::configuration(const Proposal& proposal) {
  yorv::YorvLibraryConfig c;
  c.mode = yorv::YorvLibraryMode::existing;
  c.managedRoot = AppHome::root();
  c.existingRoot = proposal.corpusRoot;
  c.existingPostgres = proposal.postgres;
  c.existingReadOnlyRole = proposal.readOnlyRole;
  c.recordedAt = yorv::iso8601(Clock::now());
  return c;
}

yorv::YorvLibraryReport LibrarySetup::report(const std::optional<YorvRefusal>& refusal) {
  yorv::YorvLibraryReport r;
  // Tested apart from the read below: a file that exists but cannot be read gives recorded as true
  // together with the managed defaults.
  r.recorded = setupPathExists(AppHome::libraryFile());
  auto read = AppHome::library();
  yorv::YorvLibraryConfig config;
  if (read) {
    config = *read;
  } else {
    config.mode = yorv::YorvLibraryMode::managed;
    config.managedRoot = AppHome::root();
  }
  r.mode = config.mode;
  r.corpusRoot = config.existingRoot;
  r.postgres = config.existingPostgres;

  // A role of only blanks counts as none, and " reader " is reported as "reader".
  std::optional<std::string> role;
  if (config.existingReadOnlyRole) {
    std::string trimmed(platform::trimmed(*config.existingReadOnlyRole, platform::UnicodeTrim::whitespaceAndNewlines));
    if (!trimmed.empty()) role = std::move(trimmed);
  }
  // A role alone earns only unverified. Privilege needs a configuration that still resolves and a
  // recorded verification for it, and without a role the protection is policy.
  if (role) {
    auto resolution = yorv::YorvLibrary::resolve(config);
    bool verified = resolution && ExistingLibrary::privilegeWasVerified(*resolution);
    r.protection = verified ? yorv::YorvLibraryReport::privilege : yorv::YorvLibraryReport::unverified;
    r.readOnlyRole = role;
  } else {
    r.protection = yorv::YorvLibraryReport::policy;
  }

  // Only whether a password can be read goes into the report, never its text.
  r.passwordRecorded = ExistingLibrary::readPassword().has_value();
  r.detected = detect();
  if (refusal) {
    r.refusal = refusal->reason;
    r.recovery = refusal->recovery;
  }
  return r;
}

// Runs the checks in order and returns the first refusal, so later checks can count on the earlier
// ones. It does not write the library record or the password file.
std::expected<void, YorvRefusal> LibrarySetup::probe(const Proposal& proposal,
                                                     const std::optional<std::string>& password) {
  const auto config = configuration(proposal);
  auto resolution = yorv::YorvLibrary::resolve(config);
  if (!resolution)
    return std::unexpected(YorvRefusal::plain(resolution.error(),
                                              "Correct the library above. The app resolves what it is given and "
                                              "refuses what it cannot; it does not fill in a field for you."));
  const std::string root = clientRoot();
  // Begun only once the configuration resolves, and before the checks, so the privilege check at
  // the end gets the number of the attempt it belongs to.
  const std::int64_t generation = ExistingLibrary::beginCheckAttempt();
  if (!resolution->connection)
    return std::unexpected(YorvRefusal::plain(
        "existing-installation mode resolved without a PostgreSQL connection",
        "Re-record the existing installation with its host, port, database and user. The app does not guess any of "
        "them."));
  if (!resolution->corpusRoot)
    return std::unexpected(
        YorvRefusal::plain("existing-installation mode resolved without a corpus root",
                           "Re-record the existing installation with the Vesk Viraro directory that holds "
                           "context.jsonl."));
  const auto& connection = *resolution->connection;
  // The corpus path as the user gave it, unexpanded and untrimmed.
  if (auto c = ExistingLibrary::checkCorpus(proposal.corpusRoot); !c) return c;
  // Reachability comes before identity, so a server that does not answer is reported as that and
  // not as the wrong database.
  if (auto c = ExistingLibrary::checkReachable(connection, root, password, checkTimeout); !c) return c;
  if (auto c = ExistingLibrary::checkIdentityAndLedger(connection, root, password, checkTimeout); !c) return c;
  // Without a role to protect the library there are no privileges to check, and the probe passes
  // on the earlier checks alone.
  if (resolution->privilegeProtected)
    if (auto c = ExistingLibrary::checkReadOnlyPrivileges(connection, root, password, checkTimeout, generation,
                                                          *resolution);
        !c)
      return c;
  return {};
}

std::expected<yorv::YorvLibraryReport, YorvRefusal> LibrarySetup::attach(const Proposal& proposal,
                                                                          const std::optional<std::string>& password,
                                                                          const Restart& restart) {
  // All checks come before the first write, so a refused proposal leaves the recorded library and
  // password alone.
  if (auto checked = probe(proposal, password); !checked) return std::unexpected(checked.error());

  // Its advice says that nothing was changed, so use it only where the earlier password and record
  // still stand.
  auto notRecorded = [](const YorvError& e) {
    return YorvRefusal::plain("the library could not be recorded: " + e.description(),
                              "Check that " + AppHome::root() + " is writable, then try again. Nothing was changed.");
  };

  // Prepares the app home first, since both files below are written there.
  if (auto prepared = AppHome::prepare(); !prepared) return std::unexpected(notRecorded(prepared.error()));

  // The password goes in first (library.json names the installation it is
  // for); when the record then fails, the earlier password is put back, so a
  // refusal really leaves nothing changed.
  const bool newPassword = password && !password->empty();
  const std::string passwordFile = ExistingLibrary::passwordPath();
  const bool hadPasswordFile = setupPathExists(passwordFile);
  // Must be read before writePassword replaces the file; this copy is the only way back.
  const auto previousPassword = AppHome::boundedRead(passwordFile, AppHome::boundedReadCeiling);
  // An old password that cannot be read could not be put back, so a new one is refused before it
  // is written. With no new password the file stays untouched and the failed read does not matter.
  if (hadPasswordFile && !previousPassword && newPassword)
    return std::unexpected(notRecorded(YorvError(passwordFile + " exists but could not be read, so it could not be "
                                                                "restored if recording failed")));
  if (newPassword)
    if (auto written = ExistingLibrary::writePassword(*password); !written)
      return std::unexpected(notRecorded(written.error()));

  if (auto recorded = AppHome::writeLibrary(configuration(proposal)); !recorded) {
    if (newPassword) {
      // The dereference holds because an existing file that could not be read was refused above.
      // With no earlier file, undoing means removing the new one, and ENOENT counts as done.
      auto restored = hadPasswordFile ? AppHome::publish(*previousPassword, passwordFile, true) : YorvResult<>();
      if (!hadPasswordFile && ::unlink(passwordFile.c_str()) != 0 && errno != ENOENT)
        restored = yorvFail("could not remove " + passwordFile + ": " + platform::errnoText(errno));
      if (!restored) {
        Log::write("the password written for a refused attach could not be put back: " +
                   restored.error().description());
        // Has its own advice because the usual one would be untrue: the old record stands, but
        // next to the new password.
        return std::unexpected(YorvRefusal::plain(
            "the library could not be recorded: " + recorded.error().description(),
            "Check that " + AppHome::root() + " is writable, then try again. The recorded library is unchanged, but " +
                passwordFile + " now holds the password just typed."));
      }
    }
    // Reached when no new password was written or when the earlier state was put back.
    return std::unexpected(notRecorded(recorded.error()));
  }

  Log::write("library recorded: existing installation at " + logValue(proposal.corpusRoot) + ", database " +
             logValue(proposal.postgres.describedForLog()));

  // An empty restart just records the library. A failed start does not undo the record, so the
  // next start uses the new library.
  if (restart)
    if (auto started = restart(); !started)
      return std::unexpected(YorvRefusal::plain(
          "the library was recorded but the runtime did not start: " + started.error(),
          "The configuration is saved. Open Diagnostics for the helper's log, or try starting again."));
  // Read back from the files, so the caller sees what was stored and not what was proposed.
  return report(std::nullopt);
}

}  // namespace helper
