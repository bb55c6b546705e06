#include "passes/ProviderRegionChange.hpp"

#include "passes/ProviderKeychain.hpp"

namespace helper {

std::expected<ProviderRegionChange::Status, std::string> ProviderRegionChange::run(yorv::YorvProviderRegion to,
                                                                                   const Setter& set,
                                                                                   const EmbeddingSide& embedding) {
  // The same region again only rewrites the items (which also finishes a
  // change left unfinished, since then the region does not read).
  if (auto current = ProviderKeychain::region(); current && *current == to) return set();

  auto refusal = [&]() -> std::optional<std::string> {
    return embedding.batchRefusal ? embedding.batchRefusal() : std::nullopt;
  };
  if (auto sentence = refusal()) return std::unexpected(*sentence);
  const bool stopped = embedding.stopPass ? embedding.stopPass(to) : false;
  // The pass may have sent a batch before it stopped.
  if (auto sentence = refusal()) return std::unexpected(*sentence);

  auto result = set();
  if (stopped && result && embedding.recordPass) embedding.recordPass(stoppedState, stoppedStatus, stoppedDetail);
  return result;
}

}  // namespace helper
