/*
 * Checks a refusal record field by field before trusting its shape, then words a page from the
 * exit code alone; the reason is carried in the Record but not put on the Page.
 */
#include "recovery/HelperRefusalPage.hpp"

#include "product/ProductName.hpp"

#include "YorvCopy.hpp"
#include "YorvJSON.hpp"

#include <limits>

namespace shell {

std::optional<HelperRefusalPage::Record> HelperRefusalPage::parse(const std::optional<std::string_view>& data) {
  if (!data || data->size() > maxBytes) return std::nullopt;
  const auto json = yorv::parseJson(*data);
  if (!json || !json->is_object()) return std::nullopt;
  const auto code = json->find("exit_code");
  const auto reason = json->find("reason");
  if (code == json->end() || reason == json->end() || !code->is_number_integer() || !reason->is_string())
    return std::nullopt;
  // The range is tested in the number's own signedness before the cast to int narrows it.
  // Otherwise 4294967371, which is 2^32 + 75, could arrive as 75 and be shown as another copy
  // running.
  if (code->is_number_unsigned() ? code->get<std::uint64_t>() > std::numeric_limits<int>::max()
                                 : code->get<std::int64_t>() < std::numeric_limits<int>::min() ||
                                       code->get<std::int64_t>() > std::numeric_limits<int>::max())
    return std::nullopt;
  return Record{static_cast<int>(code->get<std::int64_t>()), reason->get<std::string>()};
}

HelperRefusalPage::Page HelperRefusalPage::page(const Record& record) {
  const std::string p = ProductName::visible();
  if (record.exitCode == 75)
    return {"Another copy of " + p + " is running.", "That copy already has your library open, so this one did not start.",
            {"Quit every copy of " + p + ", then open this one again."}};
  return {p + " stopped before it opened your library.", "It said why; that is under Details below.",
          {std::string(yorv::YorvCopy::quitAndReopen) + " " + yorv::YorvRecovery::supportStep()}};
}

}  // namespace shell
