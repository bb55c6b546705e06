/*
 * Works purely on text passed in and handed back, with no file access of its own. A key file's
 * bytes are trimmed and checked for UUID form, while a stored record is parsed, stripped of the
 * entry being replaced, extended, sorted and dumped again as one JSON text. Input that can't be
 * used gives no key in the first case and an empty starting list in the second.
 */
#include "ConnectionIntentRecord.hpp"

#include <algorithm>

#include "Text.hpp"
#include "TextFields.hpp"
#include "YorvJSON.hpp"

namespace shell {

namespace {

// Checks form only: 36 characters, hyphens at indexes 8, 13, 18 and 23, and hex digits of either
// case elsewhere. Version and variant digits are not examined.
bool isUUID(std::string_view s) {
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
      return false;
    }
  }
  return true;
}

}  // namespace

// The limit counts the raw bytes before trimming, so a valid UUID padded with 5,000 spaces is
// refused.
std::optional<std::string> ConnectionIntentRecord::machineKey(const std::optional<std::string>& bytes) {
  if (!bytes || bytes->size() > 4096) return std::nullopt;
  std::string text(platform::trimmed(platform::decodeUTF8Lossy(*bytes), platform::UnicodeTrim::whitespaceAndNewlines));
  if (!isUUID(text)) return std::nullopt;
  return text;
}

std::optional<std::string> ConnectionIntentRecord::merge(const std::optional<std::string>& existing,
                                                         const std::string& machineKey, const std::string& client,
                                                         const std::string& configPath, const std::string& intent,
                                                         const std::string& at) {
  using yorv::Json;
  // Stays empty unless the whole chain below holds. A single element that is not an object
  // discards the list, because the lookups further down need objects.
  std::vector<Json> entries;
  if (existing)
    if (auto parsed = yorv::parseJson(*existing); parsed && parsed->is_object())
      if (auto list = parsed->find("entries"); list != parsed->end() && list->is_array() &&
                                               std::all_of(list->begin(), list->end(),
                                                           [](const Json& e) { return e.is_object(); }))
        entries.assign(list->begin(), list->end());
  auto text = [](const Json& entry, const char* key) {
    auto it = entry.find(key);
    return it != entry.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  auto isString = [](const Json& entry, const char* key) {
    auto it = entry.find(key);
    return it != entry.end() && it->is_string();
  };
  // The isString tests matter because text() gives "" for an absent or non-string field, which
  // would otherwise equal an empty argument. Duplicates of the same triple all go.
  std::erase_if(entries, [&](const Json& e) {
    return isString(e, "machine_key") && isString(e, "client") && isString(e, "config_path") &&
           text(e, "machine_key") == machineKey && text(e, "client") == client &&
           text(e, "config_path") == configPath;
  });
  entries.push_back(Json{{"machine_key", machineKey},
                         {"client", client},
                         {"config_path", configPath},
                         {"intent", intent},
                         {"updated_at", at}});
  // Machines are not compared, so entries differing only by machine keep their order, with the new
  // one last among them.
  std::stable_sort(entries.begin(), entries.end(), [&](const Json& a, const Json& b) {
    auto ca = text(a, "client"), cb = text(b, "client");
    if (ca != cb) return ca < cb;
    return text(a, "config_path") < text(b, "config_path");
  });
  // The top level is built afresh, so other top-level keys of the existing file are not carried
  // over.
  Json top = Json::object();
  top["schema"] = 1;
  top["entries"] = entries;
  return yorv::dumpJson(top);
}

}  // namespace shell
