// The page shown when the helper refused to start and left its refusal
// record (run/helper-refusal.json) behind.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace shell {

struct HelperRefusalPage {
  // The record as the shell reads it; the helper writes more keys.
  struct Record {
    int exitCode = 0;  // 75: another helper already holds the app home
    std::string reason;
    bool operator==(const Record&) const = default;
  };
  struct Page {
    std::string headline, reason;
    std::vector<std::string> steps;
    bool operator==(const Page&) const = default;
  };

  static constexpr std::size_t maxBytes = 65535;

  // None for no data, more than 65,535 bytes, or anything but a JSON object
  // with an integer "exit_code" and a text "reason".
  static std::optional<Record> parse(const std::optional<std::string_view>& data);
  static Page page(const Record& record);
};

}  // namespace shell
