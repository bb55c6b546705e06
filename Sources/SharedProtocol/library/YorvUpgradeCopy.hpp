// The pages shown while a managed library is updated, and after an update
// stopped: headline, reason, the step to take, whether the user must act.
#pragma once
#include "YorvMigrationOutcome.hpp"

#include <optional>
#include <string>

namespace yorv {

struct YorvUpgradeCopy {
  struct Page {
    std::string headline;
    std::string reason;
    std::string step;  // shown only when stuck
    bool stuck = false;
    std::optional<std::string> detail;
    bool operator==(const Page&) const = default;
  };

  // The step of every page that is not stuck.
  static const std::string& nothingToDo();
  static const std::string& installStep();

  // The page for a progress record; absent when the record needs none.
  static std::optional<Page> page(const YorvLibraryUpgrade& upgrade);
  // The page of a stopped update; `kept` is the sentence naming the saved copy.
  static Page failed(const YorvLibraryUpgrade& upgrade, const std::optional<std::string>& kept);
};

}  // namespace yorv
