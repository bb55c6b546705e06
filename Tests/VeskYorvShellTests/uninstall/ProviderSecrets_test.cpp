// The secrets step of the uninstall, over scripted replies: what it sends,
// what it reports, and the hints for what the helper could not confirm.
#include "integrations/SecretRemoval.hpp"
#include "uninstall/Uninstall.hpp"
#include "uninstall/UninstallOutcome.hpp"

#include "support/ScratchFolder.hpp"
#include "support/ShellScratch.hpp"

#include "SecretStore.hpp"
#include "YorvNames.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>

using namespace shell;
using yorv::YorvOp;
using yorv::YorvResponse;

namespace {

using Reply = HelperResult;

// A successful embed reply. Without `inFlight` it carries no batch count, which the step treats
// differently from a count of 0: the first gives "could not count", the second "none in flight".
YorvResponse embedReply(const std::string& state, std::optional<std::int64_t> inFlight = std::nullopt,
                        yorv::YorvLibraryMode mode = yorv::YorvLibraryMode::managed) {
  YorvResponse r(true);
  yorv::YorvEmbedReport e;
  e.consentState = state;
  e.inFlight = inFlight;
  e.libraryMode = mode;
  r.embed = e;
  return r;
}

// A successful reply about the key. As the answer to provider.clear, `configured` says whether a
// key is still there after the removal.
YorvResponse providerReply(bool configured) {
  YorvResponse r(true);
  yorv::YorvProviderStatus p;
  p.configured = configured;
  r.provider = p;
  return r;
}

// The helper answered and said no. This differs from `down`, where no response came at all, and
// the tests expect other lines for the two.
YorvResponse refused(const std::string& error) {
  YorvResponse r(false);
  r.error = error;
  return r;
}

// The error branch of the reply. Script also gives it for an operation with nothing scripted, so
// an empty Script plays a helper that answers nothing.
const Reply down = std::unexpected(std::string("the helper did not reply within 20s"));

// Replies per operation, in order; the sent operations with their time-outs.
struct Script {
  // Keyed by the operation's raw name, such as "embed.status". A misspelt key is not noticed here:
  // the real operation then finds no replies and gets `down`.
  std::map<std::string, std::vector<Reply>> replies;
  std::vector<std::pair<std::string, double>> sent;
  // The returned function holds a pointer to this Script, so the Script must stay alive and in
  // place while the step runs. Each request is recorded before its reply is chosen, so unanswered
  // ones count in `sent` too.
  Uninstall::Send send() {
    return [this](const yorv::YorvRequest& r, double seconds) -> Reply {
      const std::string op(yorv::rawValue(r.op));
      sent.emplace_back(op, seconds);
      auto& queue = replies[op];
      if (queue.empty()) return down;
      Reply first = queue.front();
      // The last reply is kept and given again. With {true, false} the first look gets true and
      // later ones false; with {true} alone each look gets true.
      if (queue.size() > 1) queue.erase(queue.begin());
      return first;
    };
  }
  std::vector<std::string> ops() const {
    std::vector<std::string> out;
    for (const auto& s : sent) out.push_back(s.first);
    return out;
  }
};

// A keyring that holds exactly `accounts`.
Uninstall::LookUp holding(std::set<std::string> accounts) {
  // The set is copied into the function, so a temporary set is fine. The answer is yes or no,
  // never unknown, and does not change during the run: an account in the set is still found after
  // the helper says it was removed.
  return [accounts](const std::string& account) {
    return Uninstall::ItemLookup{accounts.contains(account) ? Uninstall::ItemLookup::Found::yes
                                                             : Uninstall::ItemLookup::Found::no,
                                 {}};
  };
}

// The consent's two items, the key and the region: each item this step may name.
const std::set<std::string> kAll{yorv::YorvNames::embedConsentKeyAccount, yorv::YorvNames::embedLedgerHeadAccount,
                                 yorv::YorvNames::openAIEmbeddingsAccount, yorv::YorvNames::providerRegionAccount};

// Compares whole lines, padding included; a line that merely contains the text does not match.
bool contains(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// The removal line the texts name. These homes record no store, and the file
// store holds none of these items: the keyring's line alone.
std::string hint(const char* account) {
  return SecretRemoval::keyringLine(yorv::YorvNames::providerKeychainService(), account);
}

}  // namespace

TEST(ProviderSecretsTest, AWithdrawalAndARemovalSendFourRequestsWithTheirTimeOuts) {
  shelltest::ScratchFolder home;
  // The first status says the consent was confirmed, and this is what makes the later line read
  // "withdrawn". The clear then answers that no key is configured, which settles the matter
  // without a second look, so four requests are enough.
  Script s;
  s.replies["embed.status"] = {embedReply("confirmed")};
  s.replies["embed.revoke"] = {embedReply("awaiting_confirmation", 0)};
  s.replies["provider.status"] = {providerReply(true)};
  s.replies["provider.clear"] = {providerReply(false)};
  // The keyring holds the region alone, so the region's removal line is the one hint in the
  // output.
  auto c = Uninstall::removeProviderSecrets(home.path(), s.send(), holding({yorv::YorvNames::providerRegionAccount}));
  EXPECT_EQ(c.lines, (std::vector<std::string>{
                         "consent      withdrawn", "batches      none in flight at OpenAI", "openai key   removed",
                         "openai region kept in your keyring; it is not a secret. To remove it:",
                         hint(yorv::YorvNames::providerRegionAccount)}));
  // Checks order and time-outs together: the consent is dealt with before the key, and the two
  // embed requests get 90 and 120 seconds where the provider ones get 20.
  EXPECT_EQ(s.sent, (std::vector<std::pair<std::string, double>>{
                        {"embed.status", 90}, {"embed.revoke", 120}, {"provider.status", 20}, {"provider.clear", 20}}));
  EXPECT_FALSE(c.keyFailure.has_value());
  EXPECT_FALSE(c.consentFailure.has_value());
}

// Runs the consent part through replies from the helper and, where it does not answer, through
// what the app home holds on disk. The key part is the same in each row, so differences come from
// the consent replies and the files.
TEST(ProviderSecretsTest, TheConsentAndBatchLinesFollowTheHelpersAnswers) {
  struct Row {
    std::string name;
    std::vector<Reply> status, revoke;
    std::function<void(const std::string& appHome)> arrange;
    std::vector<std::string> firstLines;  // the lines before the key's
    std::vector<std::string> ops;         // the consent requests sent
  };
  // Creates the manifest folder on first use, so a row without manifests has no such folder at
  // all.
  auto manifest = [](const std::string& appHome, const std::string& name, const std::string& text) {
    std::filesystem::create_directories(appHome + "/data/batch/manifests");
    std::ofstream(appHome + "/data/batch/manifests/" + name) << text;
  };
  // Expected when the number is unknown. A reply to the withdrawal that lacks a count, or refuses,
  // gives this line even with no manifest folder; the folder is counted when the withdrawal gets
  // no answer.
  const std::string couldNot =
      "batches      could not count the batches in flight at OpenAI. Any batch already sent still finishes and costs "
      "money.";
  // An existing library stops after the status, and its count of 3 is not reported. In the other
  // rows the withdrawal is sent whatever the status said, and a count comes from its reply, as the
  // 2 in the second row does. When the status got no answer but the withdrawal did, the line says
  // "cleared", since nobody knows whether there was a consent to withdraw.
  const std::vector<Row> rows = {
      {"existing library", {embedReply("confirmed", 3, yorv::YorvLibraryMode::existing)}, {}, nullptr,
       {"consent      none: this app does not index an existing library"}, {"embed.status"}},
      {"nothing was confirmed", {embedReply("awaiting_confirmation")}, {embedReply("awaiting_confirmation", 2)},
       nullptr,
       {"consent      none on record",
        "batches      2 in flight at OpenAI. They still finish and cost money, and nothing will collect them."},
       {"embed.status", "embed.revoke"}},
      {"withdrawal without a count", {down}, {embedReply("awaiting_confirmation")}, nullptr,
       {"consent      cleared", couldNot}, {"embed.status", "embed.revoke"}},
      {"helper down, no manifest folder", {down}, {down}, nullptr,
       {"batches      none in flight at OpenAI",
        "consent      none on record, but its keyring items may be there (see below)"},
       {"embed.status", "embed.revoke"}},
      {"helper down, manifests in flight",
       {down},
       {down},
       [&](const std::string& h) {
         // Submitted and writing both count as in flight and done does not, so these files give 2.
         // The text file is passed over for its name: its content is not JSON, and in a .json file
         // that would spoil the count, as a later row shows.
         manifest(h, "a.json", R"({"status":"submitted"})");
         manifest(h, "b.json", R"({"status":"writing"})");
         manifest(h, "c.json", R"({"status":"done"})");
         manifest(h, "notes.txt", "ignored");
       },
       {"batches      2 in flight at OpenAI. They still finish and cost money, and nothing will collect them.",
        "consent      none on record, but its keyring items may be there (see below)"},
       {"embed.status", "embed.revoke"}},
      {"helper down, a manifest of another state",
       {down},
       {down},
       [&](const std::string& h) {
         manifest(h, "a.json", R"({"status":"submitted"})");
         // One state the step does not know makes the whole count unknown. It does not fall back
         // to 1 for the submitted manifest beside it.
         manifest(h, "b.json", R"({"status":"paused"})");
       },
       {couldNot, "consent      none on record, but its keyring items may be there (see below)"},
       {"embed.status", "embed.revoke"}},
      {"helper down, a manifest that is not JSON, consent on record",
       {down},
       {down},
       [&](const std::string& h) {
         manifest(h, "a.json", "{not json");
         // That this file is there turns the consent line from "none on record" into "NOT
         // withdrawn". The manifest above it independently spoils the batch count.
         std::ofstream(h + "/embed-consent.json") << "{}";
       },
       {couldNot, "consent      NOT withdrawn (see below)"},
       {"embed.status", "embed.revoke"}},
      {"a refused withdrawal", {embedReply("confirmed")}, {refused("the ledger is locked")}, nullptr,
       {couldNot, "consent      NOT withdrawn (see below)"}, {"embed.status", "embed.revoke"}},
  };
  for (const auto& r : rows) {
    shelltest::ScratchFolder home;
    // Rows without files pass nullptr, and calling an empty std::function would throw.
    if (r.arrange) r.arrange(home.path());
    Script s;
    s.replies["embed.status"] = r.status;
    s.replies["embed.revoke"] = r.revoke;
    s.replies["provider.status"] = {providerReply(false)};
    s.replies["provider.clear"] = {providerReply(false)};
    // The keyring holds all the consent items in each row, so a failed withdrawal has something to
    // name in its hints.
    auto c = Uninstall::removeProviderSecrets(home.path(), s.send(), holding(kAll));
    // Stops the test before the next check forms an iterator past the end of a short result.
    ASSERT_GE(c.lines.size(), r.firstLines.size()) << r.name;
    EXPECT_EQ(std::vector<std::string>(c.lines.begin(), c.lines.begin() + r.firstLines.size()), r.firstLines)
        << r.name;
    auto ops = s.ops();
    // The last two requests belong to the key, so they are cut off before the comparison. For the
    // existing library, three requests were sent and one is left.
    EXPECT_EQ(std::vector<std::string>(ops.begin(), ops.end() - 2), r.ops) << r.name;
    EXPECT_TRUE(contains(c.lines, "openai key   not stored")) << r.name;
    // In the failing rows the batch line comes first and the consent line last, so back() is the
    // line to look at. The comma in "none on record," matters: it picks out the form that warns of
    // keyring items and not the plain "none on record".
    const bool failed = r.firstLines.back().find("consent      NOT") == 0 ||
                        r.firstLines.back().find("none on record,") != std::string::npos;
    EXPECT_EQ(c.consentFailure.has_value(), failed) << r.name;
    // A failed withdrawal names both consent items, the key and the ledger mark, and still says
    // that the uninstall goes on.
    if (failed) {
      EXPECT_TRUE(contains(c.lines, hint(yorv::YorvNames::embedConsentKeyAccount))) << r.name;
      EXPECT_TRUE(contains(c.lines, hint(yorv::YorvNames::embedLedgerHeadAccount))) << r.name;
      EXPECT_TRUE(contains(c.lines, "Uninstall is going ahead.")) << r.name;
    }
  }
}

// What decides is the helper's last word on whether a key is configured, not whether the clear
// succeeded. A refused clear is followed by a second look, while an ok reply or no reply is not.
TEST(ProviderSecretsTest, TheKeyCountsAsRemovedOnlyWhenTheHelperSaysNoKeyIsConfigured) {
  struct Row {
    std::string name;
    std::vector<Reply> status;  // the first look, then the second
    Reply clear;
    std::vector<std::string> keyLines;  // from the "openai key" line on
    std::optional<std::string> failure;
    std::size_t sent;
  };
  const std::string region = "openai region kept in your keyring; it is not a secret. To remove it:";
  // The whole block expected on a failure, with the reason set in a sentence of its own. Reasons
  // are passed without a full stop, as it is added here.
  auto notRemoved = [](const std::string& reason) {
    return std::vector<std::string>{"openai key   NOT removed (see below)",
                                    "",
                                    "Ombrel Viraro could not remove your OpenAI key from your keyring.",
                                    "Reason: " + reason + ".",
                                    "Take it out yourself:",
                                    hint(yorv::YorvNames::openAIEmbeddingsAccount),
                                    "",
                                    "Uninstall is going ahead. The key stays in your keyring until you delete "
                                    "it."};
  };
  // The `sent` numbers include one embed.status. A refused clear makes 4 with its second look: if
  // that says no key, the key is removed and the error becomes a remark; if it still says a key,
  // the refusal's text is the reason. The other rows send 3: an ok reply that still reports a key
  // fails by itself, and silence fails with the time-out as reason. With the first look
  // unanswered, success reads "none left", as no one knows that there was a key.
  const std::vector<Row> rows = {
      {"cleared after an error", {providerReply(true), providerReply(false)}, refused("search restart failed"),
       {"openai key   removed",
        "             (the search process did not restart after the removal; it stops with the app below, so nothing "
        "uses the key)",
        region, hint(yorv::YorvNames::providerRegionAccount)},
       std::nullopt, 4},
      {"still configured after ok", {providerReply(true)}, providerReply(true),
       notRemoved("the helper still reports a stored key after removing it"),
       "the helper still reports a stored key after removing it", 3},
      {"an error and still configured", {providerReply(true), providerReply(true)}, refused("keyring locked"),
       notRemoved("keyring locked"), "keyring locked", 4},
      {"no answer to the clear", {down}, down, notRemoved("the helper did not answer: the helper did not reply within 20s"),
       "the helper did not answer: the helper did not reply within 20s", 3},
      {"unknown before, removed", {down}, providerReply(false),
       {"openai key   none left in the keyring", region, hint(yorv::YorvNames::providerRegionAccount)}, std::nullopt,
       3},
  };
  // The region stays in every case, and is named after the key.
  const std::vector<std::string> regionLines{region, hint(yorv::YorvNames::providerRegionAccount)};
  // The form used in `left`, where the sentence and the removal line are one string with a line
  // feed between them, unlike `lines`, which has an entry for each.
  const std::string regionLeft = "The keyring item \u201cOmbrel Viraro \u2014 OpenAI region\u201d stays; it is not a "
                                 "secret. To remove it:\n" + hint(yorv::YorvNames::providerRegionAccount);
  for (const auto& r : rows) {
    shelltest::ScratchFolder home;
    Script s;
    // An existing library keeps the consent part down to one request and one line, so the key's
    // lines start at index 1.
    s.replies["embed.status"] = {embedReply("confirmed", 0, yorv::YorvLibraryMode::existing)};
    s.replies["provider.status"] = r.status;
    s.replies["provider.clear"] = {r.clear};
    auto c = Uninstall::removeProviderSecrets(home.path(), s.send(), holding(kAll));
    auto expected = r.keyLines;
    // The rows that succeed already end with the region's two lines. The failing ones end with
    // "Uninstall is going ahead", so the region's lines are added here.
    if (r.keyLines.back() != regionLines.back()) expected.insert(expected.end(), regionLines.begin(), regionLines.end());
    EXPECT_EQ(std::vector<std::string>(c.lines.begin() + 1, c.lines.end()), expected) << r.name;
    EXPECT_EQ(c.keyFailure, r.failure) << r.name;
    EXPECT_EQ(s.sent.size(), r.sent) << r.name;
    // A bound for the whole step: two consent requests, a look at the key, the clear and a second
    // look make 5.
    EXPECT_LE(s.sent.size(), 5u);
    // What stays in the keyring is also named on its own, with the same line
    // that takes it out.
    std::vector<std::string> left{regionLeft};
    // The key comes before the region in `left`, in the same order as in the printed lines.
    if (r.failure)
      left.insert(left.begin(),
                  "Your OpenAI key stays in your keyring. To remove it:\n" + hint(yorv::YorvNames::openAIEmbeddingsAccount));
    EXPECT_EQ(c.left, left) << r.name;
  }
}

// Only what the keyring holds is named: no hint for an item that is not
// there, a key the helper could not remove but that is not there is not
// called kept, and what no one could look for is said once, with its
// removal lines, the reason a sentence of its own.
TEST(ProviderSecretsTest, OnlyTheItemsTheKeyringHoldsAreNamedAndWhatCouldNotBeLookedUpIsSaidOnce) {
  shelltest::ScratchFolder home;
  Script s;  // the helper answers nothing
  // The helper is silent throughout, yet nothing counts as failed: the keyring look-up says that
  // no item is there, so there is nothing to keep or to remove. The same silence with the items
  // present is a failure in the tests above.
  auto none = Uninstall::removeProviderSecrets(home.path(), s.send(), holding({}));
  EXPECT_TRUE(contains(none.lines, "consent      none on record")) << none.lines.size();
  EXPECT_TRUE(contains(none.lines, "openai key   none in the keyring"));
  EXPECT_EQ(none.left, std::vector<std::string>());
  for (const auto& l : none.lines) EXPECT_EQ(l.find("secret-tool"), std::string::npos) << l;
  EXPECT_FALSE(none.keyFailure.has_value());
  EXPECT_FALSE(none.consentFailure.has_value());

  // The backup key, kept with why, and the line that removes it.
  Script again;
  // There is no backup.json in this home yet, so the text speaks of backups in general. The next
  // case reuses the home and adds the file.
  auto backup = Uninstall::removeProviderSecrets(home.path(), again.send(), holding({yorv::YorvNames::backupKeyAccount}));
  EXPECT_EQ(backup.left,
            std::vector<std::string>{"The keyring item \u201cOmbrel Viraro \u2014 backup key\u201d stays: it opens the "
                                     "backups made with it. Once you no longer need them, remove it with:\n" +
                                     hint(yorv::YorvNames::backupKeyAccount)});
  // With a backup folder chosen, the backups it opens are named where they are.
  const std::string folder = home.path() + "/elsewhere";
  std::filesystem::create_directories(folder + "/20261217T010000Z");
  // The stream is a temporary, closed at the end of the statement, so the step finds the complete
  // file. The folder is pasted into the JSON unescaped, which needs a path without quotes or
  // backslashes.
  std::ofstream(home.path() + "/backup.json") << "{\"dest\":\"" + folder + "\"}";
  Script fourth;
  auto named = Uninstall::removeProviderSecrets(home.path(), fourth.send(), holding({yorv::YorvNames::backupKeyAccount}));
  EXPECT_EQ(named.left,
            std::vector<std::string>{"The keyring item \u201cOmbrel Viraro \u2014 backup key\u201d stays: it opens your "
                                     "backups in " + folder + ". Once you no longer need them, remove it with:\n" +
                                     hint(yorv::YorvNames::backupKeyAccount)});
  // The printed line has the same reason as the entry in `left`, but starts with a column label
  // and leaves the removal command to a line of its own.
  EXPECT_TRUE(contains(named.lines, "backup key   kept in your keyring: it opens your backups in " + folder +
                                        ". Once you no longer need them, remove it with:"));

  Script third;
  // The look-up itself fails here and gives a reason without a full stop. The note has to close
  // that sentence before it goes on to "If they are there".
  auto unknown = Uninstall::removeProviderSecrets(home.path(), third.send(), [](const std::string&) {
    return Uninstall::ItemLookup{Uninstall::ItemLookup::Found::unknown, "no keyring answers"};
  });
  // Adds 1 for each line with the phrase, so a look-up failure reported item by item would give
  // more than 1.
  std::size_t said = 0;
  for (const auto& l : unknown.lines) said += l.find("could not look in your keyring") != std::string::npos;
  EXPECT_EQ(said, 1u);
  ASSERT_EQ(unknown.left.size(), 1u);
  // The note opens with the consent items, in the order in which the step deals with them; the
  // check stops at the comma, before the names that follow.
  EXPECT_TRUE(unknown.left[0].starts_with(
      "Ombrel Viraro could not look in your keyring, so it could not check for \u201cOmbrel Viraro \u2014 semantic "
      "indexing consent\u201d, \u201cOmbrel Viraro \u2014 semantic indexing ledger mark\u201d, "))
      << unknown.left[0];
  EXPECT_NE(unknown.left[0].find(": no keyring answers. If they are there, remove them with:\n"), std::string::npos)
      << unknown.left[0];
  // Each item's line once, in the one note.
  for (const char* account : {yorv::YorvNames::embedConsentKeyAccount, yorv::YorvNames::openAIEmbeddingsAccount,
                              yorv::YorvNames::providerRegionAccount, yorv::YorvNames::backupKeyAccount}) {
    const std::string line = hint(account);
    // Two items sharing one note must not lead to a removal line printed twice, once by the item's
    // own part and once by the note.
    EXPECT_EQ(std::count(unknown.lines.begin(), unknown.lines.end(), line), 1) << account;
  }
}

// The hint follows the app home's record, never what answers on the bus:
// the keyring's line where it names the keyring, the file's where it names
// the file store and the file is there, both where it names no store.
TEST(ProviderSecretsTest, TheHintFollowsTheRecord) {
  // The item path below is asked for without passing a home, so this test uses a ScratchHome,
  // which sets HOME, and not a plain ScratchFolder.
  shelltest::ScratchHome home;
  const std::string service = yorv::YorvNames::providerKeychainService();
  const std::string account = yorv::YorvNames::openAIEmbeddingsAccount;
  const std::string keyring = SecretRemoval::keyringLine(service, account);
  const std::string file = SecretRemoval::fileLine(service, account);
  const std::string item = platform::fileSecretStoreItemPath(yorv::YorvNames::bundleID(), service, account);
  const std::string record = home.appHome() + "/run/secret-store.json";
  struct Row {
    const char* record;
    bool fileThere;
    std::vector<std::string> lines;
  };
  // Without a record the keyring is named in any case, and the file too if it is there. A record
  // cut off in the middle is treated like no record. "file-store" without its file gives no line
  // at all, and `readsFileStore` adds the file's line to the keyring's.
  const Row rows[] = {
      {nullptr, false, {keyring}},
      {nullptr, true, {keyring, file}},
      {R"({"store":"not-chosen"})", false, {keyring}},
      {R"({"store":"secret-service"})", true, {keyring}},
      {R"({"store":"file-store"})", true, {file}},
      {R"({"store":"file-store"})", false, {}},
      {R"({"readsFileStore":true,"store":"secret-service"})", true, {keyring, file}},
      {R"({"store":)", true, {keyring, file}},
  };
  // ScratchHome does not create the app home, and a stream does not create folders, so both
  // parents are made before the first row writes.
  std::filesystem::create_directories(home.appHome() + "/run");
  std::filesystem::create_directories(std::filesystem::path(item).parent_path());
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.record ? row.record : "no record") + (row.fileThere ? ", file there" : ""));
    // The rows share one home, so both files are cleared first or a row would see its
    // predecessor's. Removing a file that is not there is no error.
    std::filesystem::remove(record);
    std::filesystem::remove(item);
    if (row.record) std::ofstream(record) << row.record;
    if (row.fileThere) std::ofstream(item) << "item";
    EXPECT_EQ(SecretRemoval::lines(home.appHome(), service, account), row.lines);
  }
}

// Checks the wording shown before the uninstall and the alert for exit codes 0, 4, 5 and 2. Sizes
// are in decimal units: 42725376 bytes divided by 1000000 is 42.7 MB, where units of 1048576 would
// give 40.7.
TEST(UninstallOutcomeTest, TheSheetAndTheFourAlerts) {
  EXPECT_EQ(UninstallOutcome::sheetText("/data/lib", 0, std::nullopt),
            "This removes the app and its background item. Your library stays where it is:\n\n    /data/lib\n    0 "
            "bytes\n\nThe app's entries in Claude Code's and Codex's configurations are taken out, with their "
            "credentials, and so is its OpenAI key, if one is stored in your keyring.\n\nExport the library first if "
            "you want a copy. It is not removed with the app: to delete it afterwards, move that folder to the Trash "
            "in the file manager.");
  // A size at a glance, and the exact count a removal asks to confirm.
  EXPECT_NE(UninstallOutcome::sheetText("/l", 42'725'376, std::nullopt).find("    42.7 MB (42725376 bytes)\n"),
            std::string::npos);
  // The optional note goes at the very end, after a blank line, and leaves the text before it as
  // it was.
  EXPECT_TRUE(UninstallOutcome::sheetText("/l", 5, "Your wiki copies in /w are kept.").ends_with(
      "in the file manager.\n\nYour wiki copies in /w are kept."));
  const auto removed = UninstallOutcome::removed("/lib");
  EXPECT_EQ(removed.informativeText,
            "Your library remains at\n\n    /lib\n\nTo delete it, move that folder to the Trash in the file manager. "
            "Nothing else needs to be run, and nothing will read it again.");
  EXPECT_EQ(removed.buttons, (std::vector<std::string>{"Show in File Manager", "Done"}));
  // What the app left besides the library is named, and nothing then says
  // that nothing else needs to be run.
  const std::vector<std::string> left{"The keyring item \u201cOmbrel Viraro \u2014 OpenAI region\u201d stays; it is "
                                      "not a secret. To remove it:\n    secret-tool clear service s account a",
                                      "kept         /c  (the windows' places; it is a link)"};
  EXPECT_EQ(UninstallOutcome::removed("/lib", left).informativeText,
            "Your library remains at\n\n    /lib\n\nTo delete it, move that folder to the Trash in the file manager. "
            "Nothing will read it again.\n\nAlso left outside the library:\n\n" +
                left[0] + "\n\n" + left[1]);
  // Exit code 4 still means that the app is gone, so its alert lists what was left in the same way
  // as a success.
  EXPECT_TRUE(UninstallOutcome::forExitCode(4, "/lib", "/home", left).informativeText.ends_with(
      "in the file manager.\n\nAlso left outside the library:\n\n" + left[0] + "\n\n" + left[1]));
  // For code 5 the list makes no difference: the alert equals the one built from the log folder
  // alone, which is the home argument with "/logs" added.
  EXPECT_EQ(UninstallOutcome::forExitCode(5, "/lib", "/home", left), UninstallOutcome::stoppedPartWay("/home/logs"));
  struct Row {
    UninstallOutcome::Alert alert;
    bool critical, appRemoved;
    std::string reveal;
  };
  // Codes 0 and 4 count as removed and reveal the library; 5 and 2 do not and reveal the logs. Of
  // the four, 0 alone is not critical.
  const Row rows[] = {
      {UninstallOutcome::forExitCode(0, "/lib", "/home"), false, true, "/lib"},
      {UninstallOutcome::forExitCode(4, "/lib", "/home"), true, true, "/lib"},
      {UninstallOutcome::forExitCode(5, "/lib", "/home"), true, false, "/home/logs"},
      {UninstallOutcome::forExitCode(2, "/lib", "/home"), true, false, "/home/logs"},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(r.alert.critical, r.critical) << r.alert.messageText;
    EXPECT_EQ(r.alert.appRemoved, r.appRemoved) << r.alert.messageText;
    EXPECT_EQ(r.alert.reveal, r.reveal) << r.alert.messageText;
  }
  EXPECT_EQ(rows[2].alert.messageText, "The uninstall did not finish.");
  // Alerts compare by content: two built from the same library path are equal, and another path
  // makes them differ.
  EXPECT_EQ(UninstallOutcome::removed("/a"), UninstallOutcome::removed("/a"));
  EXPECT_NE(UninstallOutcome::removed("/a"), UninstallOutcome::removed("/b"));
}
