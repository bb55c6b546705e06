// A change of the OpenAI region, run on the runtime queue: it must not leave
// batches of records at the old region's endpoint, nor let a running
// embedding pass go on with the old region. The embedding side is handed in;
// a runtime without an embedding pass leaves it empty.
#pragma once
#include "YorvProviderStatus.hpp"

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace helper {

struct ProviderRegionChange {
  using Status = yorv::YorvProviderStatus;
  using Setter = std::function<std::expected<Status, std::string>()>;

  struct EmbeddingSide {
    // The refusal while batches of records may still be at the provider;
    // nothing when none are.
    std::function<std::optional<std::string>()> batchRefusal;
    // Stops a running embedding pass, telling it the new region; whether one
    // was running.
    std::function<bool(yorv::YorvProviderRegion)> stopPass;
    // Records the outcome of the pass that was stopped: state, exit status,
    // detail.
    std::function<void(std::string_view, int, std::string_view)> recordPass;
  };

  static constexpr const char* stoppedState = "region_changed";
  static constexpr int stoppedStatus = -3;
  static constexpr const char* stoppedDetail = "stopped: the OpenAI region changed in Settings";

  // Stores `to` through `set`: at once when it is the region already stored;
  // otherwise only while no batch is at the provider, after stopping a
  // running pass. Gives the setter's result or the batch refusal.
  static std::expected<Status, std::string> run(yorv::YorvProviderRegion to, const Setter& set,
                                                const EmbeddingSide& embedding);
};

}  // namespace helper
