// The existing installation the user proposes to attach, and the helper's
// report on the recorded library for the setup pages.
#pragma once
#include "YorvCoder.hpp"
#include "YorvLibraryConfig.hpp"
#include "YorvStamp.hpp"

#include <optional>
#include <string>

namespace yorv {

struct YorvLibraryProposal {
  std::string corpusRoot;
  YorvPostgresConnection postgres;
  std::optional<std::string> readOnlyRole;

  template <class IO>
  void fields(IO& io) {
    io("corpusRoot", corpusRoot);
    io("postgres", postgres);
    io("readOnlyRole", readOnlyRole);
  }
  bool operator==(const YorvLibraryProposal&) const = default;
};
YORV_RECORD(yorv::YorvLibraryProposal)

struct YorvLibraryReport {
  // Values of `protection`; a reader treats any other text as "policy".
  static constexpr const char* privilege = "privilege";
  static constexpr const char* unverified = "unverified";
  static constexpr const char* policy = "policy";

  YorvLibraryMode mode = YorvLibraryMode::managed;
  bool recorded = false;
  std::optional<std::string> corpusRoot;
  std::optional<YorvPostgresConnection> postgres;
  bool passwordRecorded = false;
  std::string protection = policy;
  std::optional<std::string> readOnlyRole;
  std::optional<YorvLibraryProposal> detected;
  std::optional<std::string> refusal;
  std::optional<std::string> recovery;

  template <class IO>
  void fields(IO& io) {
    io("mode", mode);
    io("recorded", recorded);
    io("corpusRoot", corpusRoot);
    io("postgres", postgres);
    io("passwordRecorded", passwordRecorded);
    io("protection", protection);
    io("readOnlyRole", readOnlyRole);
    io("detected", detected);
    io("refusal", refusal);
    io("recovery", recovery);
  }
  bool operator==(const YorvLibraryReport&) const = default;
};
YORV_RECORD(yorv::YorvLibraryReport)

}  // namespace yorv
