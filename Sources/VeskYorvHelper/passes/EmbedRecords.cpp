/*
 * Keeps the ledger mark in the Keychain, reads marks and summaries out of the payload's text
 * output, and counts the batch records that may still be at OpenAI. Marks travel from "head "
 * lines through outcome or newHeads into EmbedLedgerHead values, the form in which record takes
 * them and stores those that move the mark forward. The batch part stands apart: open counts the
 * records on disk, and regionRefusal turns that count, or its failure, into a sentence that blocks
 * a region change. Doubtful marks and batches are resolved towards refusing.
 */
#include "passes/EmbedRecords.hpp"
#include "YorvJSON.hpp"

#include "core/KeychainStore.hpp"

#include "Files.hpp"
#include "Text.hpp"
#include "YorvNames.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace helper {

using yorv::Json;
using platform::SecretStatusCode;

namespace {

std::string ledgerService() { return yorv::YorvNames::providerKeychainService(); }
constexpr const char* kLedgerHeadAccount = yorv::YorvNames::embedLedgerHeadAccount;

std::string unreadable(platform::SecretStatus status) {
  return "the keyring would not return the ledger mark: " + KeychainStore::statusText(status);
}

// The text of one summary value: strings raw, integers in decimal, booleans
// 1 or 0, everything else as compact JSON.
std::string valueText(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return v.get<bool>() ? "1" : "0";
  if (v.is_number_integer()) return std::to_string(v.get<std::int64_t>());
  if (v.is_number_unsigned()) return std::to_string(v.get<std::uint64_t>());
  // A value that cannot be encoded gives an empty text, so its key still shows up in the detail
  // with nothing after the equals sign.
  return yorv::dumpJson(v).value_or("");
}

}  // namespace

// ---------------------------------------------------------------- the head

Json EmbedLedgerHead::json() const {
  Json j = Json::object();
  j["consent_id"] = consentID;
  // The pair is written whole or left out, because fromJson rejects a mark that has one without
  // the other.
  if (seq && mac) {
    j["seq"] = *seq;
    j["mac"] = *mac;
  }
  return j;
}

std::optional<EmbedLedgerHead> EmbedLedgerHead::fromJson(const Json* value) {
  if (!value || !value->is_object()) return std::nullopt;
  auto id = value->find("consent_id");
  if (id == value->end() || !id->is_string() || id->get<std::string>().empty()) return std::nullopt;
  EmbedLedgerHead head{id->get<std::string>(), std::nullopt, std::nullopt};
  auto seq = value->find("seq");
  auto mac = value->find("mac");
  // A mark with neither field is valid: it is what a fresh confirmation stores.
  if (seq == value->end() && mac == value->end()) return head;
  if (seq == value->end() || !seq->is_number() || mac == value->end() || !mac->is_string()) return std::nullopt;
  std::int64_t n = 0;
  // The unsigned test comes first because nlohmann's is_number_integer is true for unsigned values
  // as well. Without the limit, 9223372036854775808 would turn negative in the cast.
  if (seq->is_number_unsigned()) {
    if (seq->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    n = static_cast<std::int64_t>(seq->get<std::uint64_t>());
  } else if (seq->is_number_integer()) {
    n = seq->get<std::int64_t>();
  } else {
    const double d = seq->get<double>();
    // The bound lies just under the int64 maximum of about 9.22e18, so the cast is defined. 7.0
    // and 7.9 both become 7; -0.5 is refused.
    if (!std::isfinite(d) || d < 0 || d >= 9.2e18) return std::nullopt;
    n = static_cast<std::int64_t>(d);
  }
  if (n < 0) return std::nullopt;
  head.seq = n;
  head.mac = mac->get<std::string>();
  return head;
}

// Keeps three cases apart: no item gives an empty optional, a refused read gives an error, and an
// item whose text is not a valid mark gives an error too, so a damaged mark is not mistaken for a
// missing one.
std::expected<std::optional<EmbedLedgerHead>, std::string> EmbedLedgerHead::read() {
  auto data = KeychainStore::shared().copyData(ledgerService(), kLedgerHeadAccount);
  if (!data) {
    if (data.error() == SecretStatusCode::itemNotFound) return std::optional<EmbedLedgerHead>();
    return std::unexpected(unreadable(data.error()));
  }
  auto parsed = yorv::parseJson(*data);
  auto head = parsed ? fromJson(&*parsed) : std::nullopt;
  if (!head) return std::unexpected(unreadable(0));
  return head;
}

std::expected<void, std::string> EmbedLedgerHead::write(const EmbedLedgerHead& head) {
  auto text = yorv::dumpJson(head.json());
  if (!text) return std::unexpected(std::string("the ledger mark could not be encoded"));
  // One step: a refused write leaves the mark that was there.
  auto status = KeychainStore::shared().replace(ledgerService(), kLedgerHeadAccount, label, *text);
  if (status != SecretStatusCode::success)
    return std::unexpected("the keyring refused the ledger mark: " + KeychainStore::statusText(status));
  return {};
}

std::expected<void, std::string> EmbedLedgerHead::remove() {
  auto status = KeychainStore::shared().remove(ledgerService(), kLedgerHeadAccount);
  // A mark that is already gone counts as cleared, so revoking twice does not fail.
  if (status != SecretStatusCode::success && status != SecretStatusCode::itemNotFound)
    return std::unexpected("the keyring refused to clear the ledger mark: " + KeychainStore::statusText(status));
  return {};
}

// Returns the mark now in force, or nullopt when there is none or it cannot be read. With seq 5
// stored and heads 4, 6 and 7 of the same consent, 4 is skipped, 6 and 7 are written in turn, and
// 7 is returned.
std::optional<EmbedLedgerHead> EmbedLedgerHead::record(const std::vector<EmbedLedgerHead>& heads,
                                                       const std::function<void(const std::string&)>& log) {
  auto stored = read();
  if (!stored) return std::nullopt;
  std::optional<EmbedLedgerHead> mark = *stored;
  for (const auto& head : heads) {
    // The first mark of a consent comes only from its confirmation.
    if (!mark || head.consentID != mark->consentID || !head.seq || !head.mac) continue;
    // The mark moves forward only, and a repeated head causes no second write. A mark without a
    // seq accepts the first complete head.
    if (mark->seq && *mark->seq >= *head.seq) continue;
    if (auto written = write(head); !written) {
      if (log) log("embed ledger mark not stored: " + written.error());
      // Later heads are not tried after a failed write; the result stays at the last mark that was
      // stored.
      break;
    }
    mark = head;
  }
  return mark;
}

// ---------------------------------------------------------------- the report

std::string EmbedReport::detail(const Json& summary) {
  std::string out;
  // nlohmann's objects keep their keys in ascending order.
  for (auto it = summary.begin(); it != summary.end(); ++it) {
    if (!out.empty()) out += ' ';
    // The object {"state":"ok","sent":20,"dry":false} becomes "dry=0 sent=20 state=ok".
    out += it.key() + "=" + valueText(it.value());
  }
  return out;
}

// Heads are collected in the order they appear, while a later valid summary replaces an earlier
// one. Lines with another prefix or with unusable JSON are skipped and do not fail the whole
// output.
EmbedReport::Outcome EmbedReport::outcome(std::string_view bytes) {
  Outcome o;
  const std::string text = platform::decodeUTF8Lossy(bytes);
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    // A last line without a newline is still parsed here; newHeads cuts its input at a newline so
    // that half-written lines do not get this far.
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + start, end - start);
    start = end + 1;
    if (line.starts_with("head ")) {
      auto parsed = yorv::parseJson(line.substr(5));
      if (auto head = parsed ? EmbedLedgerHead::fromJson(&*parsed) : std::nullopt) o.heads.push_back(*head);
    } else if (line.starts_with("summary ")) {
      auto parsed = yorv::parseJson(line.substr(8));
      if (!parsed || !parsed->is_object()) continue;
      auto state = parsed->find("state");
      if (state == parsed->end() || !state->is_string()) continue;
      o.summary = std::pair{state->get<std::string>(), detail(*parsed)};
    }
  }
  return o;
}

// Reads the complete lines from offset on and returns where the next call should start. With 45
// bytes whose last newline is at index 40, offset 0 parses up to that newline and returns 41; a
// second call with 41 finds no new newline and returns 41 again.
EmbedReport::NewHeads EmbedReport::newHeads(std::string_view bytes, std::size_t offset) {
  if (offset >= bytes.size()) return {{}, std::min(offset, bytes.size())};
  const std::size_t lastLF = bytes.rfind('\n');
  if (lastLF == std::string_view::npos || lastLF < offset) return {{}, offset};
  return {outcome(bytes.substr(offset, lastLF + 1 - offset)).heads, lastLF + 1};
}

// ---------------------------------------------------------------- the channel

std::optional<std::string> EmbedChannelMessage::line(std::string_view word, const Json& object) {
  auto text = yorv::dumpJson(object);  // keys in ascending order
  if (!text) return std::nullopt;
  return std::string(word) + " " + *text + "\n";
}

// ---------------------------------------------------------------- batches

std::string EmbedBatches::folder(const std::string& appHome) { return appHome + "/data/batch/manifests"; }

// When unsure the answer is yes: a missing or unknown status counts as still there. Only
// "submitting" is looked at further, as such a record may have been saved before anything was
// sent.
bool EmbedBatches::mayBeAtOpenAI(const Json& record) {
  auto status = record.find("status");
  if (status == record.end() || !status->is_string()) return true;
  const std::string s = status->get<std::string>();
  if (s == "done" || s == "failed") return false;
  if (s != "submitting") return true;
  auto recorded = [&](const char* key) {
    auto it = record.find(key);
    if (it == record.end() || it->is_null()) return false;
    // Null and an empty string mean no id; a non-string value, even 0, counts as one.
    return !it->is_string() || !it->get<std::string>().empty();
  };
  return recorded("file_id") || recorded("batch_id");
}

std::expected<std::int64_t, std::string> EmbedBatches::open(const std::string& appHome) {
  const std::string path = folder(appHome);
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) {
    // No folder means no batches, which is different from a folder that cannot be read.
    if (errno == ENOENT) return 0;
    return std::unexpected("the batch folder cannot be read: " + platform::errnoText(errno));
  }
  // The folder itself, never a link standing in its place.
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  DIR* dir = fd >= 0 ? ::fdopendir(fd) : nullptr;
  if (!dir) {
    // fdopendir takes over the descriptor and closedir closes it, so it is closed by hand only
    // when fdopendir failed.
    if (fd >= 0) ::close(fd);
    return std::unexpected(std::string("the batch folder cannot be listed"));
  }
  std::vector<std::string> names;
  while (dirent* e = ::readdir(dir)) {
    std::string name = e->d_name;
    if (name.starts_with(".") || !name.ends_with(".json")) continue;
    names.push_back(std::move(name));
  }
  ::closedir(dir);
  // readdir gives no fixed order; sorting makes the error below name the same record on each run.
  std::sort(names.begin(), names.end());
  std::int64_t count = 0;
  for (const auto& name : names) {
    auto bytes = platform::readFileBounded(path + "/" + name, 1 << 20, false);
    auto parsed = bytes ? yorv::parseJson(*bytes) : std::nullopt;
    // One unreadable record fails the whole count, since leaving it out could make the number too
    // low and let the region change.
    if (!parsed || !parsed->is_object()) return std::unexpected("the batch record " + name + " cannot be read");
    if (mayBeAtOpenAI(*parsed)) ++count;
  }
  return count;
}

// nullopt means the region may change. A failed count refuses just as open batches do: 1 gives "1
// batch is", 3 gives "3 batches are".
std::optional<std::string> EmbedBatches::regionRefusal(const std::expected<std::int64_t, std::string>& open) {
  if (!open)
    return "The app cannot tell whether a batch of records is still at OpenAI (" + open.error() +
           "), so the region was not changed. Open Settings > Semantic Search to see it, then choose the region "
           "again.";
  const std::int64_t n = *open;
  if (n < 1) return std::nullopt;
  return std::to_string(n) + " batch" + (n == 1 ? " is" : "es are") + " still at OpenAI's current region, and " +
         (n == 1 ? "its" : "their") +
         " results come back only from there, so the region was not changed. Wait until Settings > Semantic Search "
         "shows no batch in flight, then choose the region again.";
}

}  // namespace helper
