// Whether each approved folder can still be listed and still resolves to the
// folder that was approved, and what the ingest lane says about it while the
// worker runs. Pure apart from looking at the folders; nothing is changed.
#pragma once
#include "YorvSources.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace helper {

struct SourceHealth {
  struct Missing {
    std::string text;  // "ENOENT: " + the system's text
    bool operator==(const Missing&) const = default;
  };
  struct Refused {
    std::string code;  // the errno's name
    std::int32_t errorNumber = 0;
    std::string message;  // code + ": " + the system's text
    bool operator==(const Refused&) const = default;
  };
  struct Moved {
    std::string from;  // the approved real path
    std::string to;    // where the path resolves now
    bool operator==(const Moved&) const = default;
  };
  struct Readable {
    bool operator==(const Readable&) const = default;
  };
  using Reading = std::variant<Missing, Refused, Moved, Readable>;

  struct Verdict {
    std::string path;
    std::string kind;
    Reading reading;
    bool operator==(const Verdict&) const = default;
  };

  static std::string errnoName(int number);
  // Opens the folder and reads at most one entry past "." and "..".
  static Reading probe(const std::string& path);
  // The enabled roots, in document order.
  static std::vector<Verdict> probe(const yorv::YorvSourcesDocument& document);
};

// The summary over all enabled roots: the first one that is not readable.
struct SourceHealthVerdict {
  struct Unreadable {
    std::string root, code, reason;
    bool operator==(const Unreadable&) const = default;
  };
  struct Moved {
    std::string root, from, to;
    bool operator==(const Moved&) const = default;
  };
  struct Readable {
    bool operator==(const Readable&) const = default;
  };
  using Value = std::variant<Unreadable, Moved, Readable>;
};

struct SourceRootProbe {
  static SourceHealthVerdict::Value probe(const yorv::YorvSourcesDocument& document);
};

struct SourceSupervision {
  struct Inputs {
    // The approval as SourceApproval::read gives it now.
    std::expected<std::optional<yorv::YorvSourcesDocument>, std::string> approval;
    int startedWithRoots = 0;              // enabled roots the running worker started with
    std::optional<std::string> gateClosed;  // the gate's wait detail, absent on go
    std::optional<SourceHealthVerdict::Value> probe;
    std::string approvalPath;  // approved_sources.json in the library home
  };

  struct Degraded {
    std::string reason;    // the ingest lane's reason
    std::string recovery;  // shown to the user
    std::string logLine;   // written once
    bool operator==(const Degraded&) const = default;
  };
  struct Healthy {
    bool operator==(const Healthy&) const = default;
  };
  using Verdict = std::variant<Healthy, Degraded>;

  static Verdict verdict(const Inputs& inputs);
};

}  // namespace helper
