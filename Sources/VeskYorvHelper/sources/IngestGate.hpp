// Whether ingest may start now: only in a library this app manages, and only
// with a usable approval.
#pragma once
#include "sources/ApprovedSources.hpp"

#include <string>
#include <variant>

namespace helper {

struct IngestGate {
  struct Go {
    ApprovedSources sources;  // may hold no folder at all
    bool operator==(const Go&) const = default;
  };
  struct Wait {
    std::string detail;
    bool operator==(const Wait&) const = default;
  };
  using Verdict = std::variant<Go, Wait>;

  static Verdict evaluate(const std::string& appHome);
};

}  // namespace helper
