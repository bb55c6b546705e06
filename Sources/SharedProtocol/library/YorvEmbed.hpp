// Semantic indexing records: the cost estimate shown before consent, one
// embedding pass, the record and batch counts, and the report the semantic
// settings pane shows, with the readers of the embedding job's output.
//
// Times in these records are ISO 8601 text, never JSON numbers.
#pragma once
#include "YorvCoder.hpp"
#include "YorvRoles.hpp"
#include "YorvStamp.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace yorv {

// What indexing the library would cost. `raw` is the job's output exactly as
// parsed; it ties a confirmation to the estimate the user saw.
struct YorvEmbedEstimate {
  std::string model;
  std::int64_t dimensions = 0;
  std::int64_t eligibleRows = 0;
  std::int64_t readyRows = 0;
  std::int64_t tokensLow = 0;
  std::int64_t tokensHigh = 0;
  double costLowUSD = 0;
  double costHighUSD = 0;
  std::string priceAsOf;
  std::string estimatedAt;
  std::string dataBoundary;
  std::string raw;

  // Reads the estimate command's output; nothing when any member is missing
  // or of the wrong form, or an integer member lies outside the 64-bit range.
  static std::optional<YorvEmbedEstimate> parse(std::string_view text);

  template <class IO>
  void fields(IO& io) {
    io("model", model);
    io("dimensions", dimensions);
    io("eligibleRows", eligibleRows);
    io("readyRows", readyRows);
    io("tokensLow", tokensLow);
    io("tokensHigh", tokensHigh);
    io("costLowUSD", costLowUSD);
    io("costHighUSD", costHighUSD);
    io("priceAsOf", priceAsOf);
    io("estimatedAt", estimatedAt);
    io("dataBoundary", dataBoundary);
    io("raw", raw);
  }
  bool operator==(const YorvEmbedEstimate&) const = default;
};
YORV_RECORD(yorv::YorvEmbedEstimate)

// One embedding pass.
struct YorvEmbedPass {
  std::string state;
  std::int32_t exitCode = 0;
  std::string at;      // when the pass ended, ISO 8601
  std::string detail;  // empty when the job gave none
  std::optional<std::string> startedAt;
  std::optional<std::int64_t> writtenRows;
  std::optional<std::int64_t> failedRows;
  std::optional<std::int64_t> missingRows;
  std::optional<std::int64_t> finalRows;
  std::optional<std::int64_t> submitted;
  std::optional<std::int64_t> inFlight;
  std::optional<std::int64_t> applied;

  static YorvEmbedPass make(std::string state, std::int32_t exitCode, std::string at, std::string detail) {
    YorvEmbedPass p;
    p.state = std::move(state);
    p.exitCode = exitCode;
    p.at = std::move(at);
    p.detail = std::move(detail);
    return p;
  }

  // The later of two passes by their end times; a tie keeps the first, and
  // an end time that cannot be read gives the second.
  static std::optional<YorvEmbedPass> newer(const std::optional<YorvEmbedPass>& first,
                                            const std::optional<YorvEmbedPass>& second);

  template <class IO>
  void fields(IO& io) {
    io("state", state);
    io("exitCode", exitCode);
    io("at", at);
    io("detail", detail);
    io("startedAt", startedAt);
    io("writtenRows", writtenRows);
    io("failedRows", failedRows);
    io("missingRows", missingRows);
    io("finalRows", finalRows);
    io("submitted", submitted);
    io("inFlight", inFlight);
    io("applied", applied);
  }
  bool operator==(const YorvEmbedPass&) const = default;
};
YORV_RECORD(yorv::YorvEmbedPass)

// Record counts by indexing state; absent means not known.
struct YorvEmbedRows {
  std::optional<std::int64_t> embedded;
  std::optional<std::int64_t> unembedded;
  std::optional<std::int64_t> ready;
  std::optional<std::int64_t> final;
  std::optional<std::int64_t> maxAttempts;
  std::optional<std::string> error;
  std::optional<std::string> finalError;

  template <class IO>
  void fields(IO& io) {
    io("embedded", embedded);
    io("unembedded", unembedded);
    io("ready", ready);
    io("final", final);
    io("maxAttempts", maxAttempts);
    io("error", error);
    io("finalError", finalError);
  }
  bool operator==(const YorvEmbedRows&) const = default;
};
YORV_RECORD(yorv::YorvEmbedRows)

// Batches handed to the provider.
struct YorvEmbedBatches {
  std::optional<std::int64_t> live;
  std::optional<std::int64_t> uploading;
  std::optional<std::int64_t> atProvider;
  std::optional<std::int64_t> applying;
  std::optional<std::int64_t> rows;
  std::optional<std::int64_t> tokens;
  std::optional<std::string> windowEndsAt;
  std::optional<std::string> error;

  template <class IO>
  void fields(IO& io) {
    io("live", live);
    io("uploading", uploading);
    io("atProvider", atProvider);
    io("applying", applying);
    io("rows", rows);
    io("tokens", tokens);
    io("windowEndsAt", windowEndsAt);
    io("error", error);
  }
  bool operator==(const YorvEmbedBatches&) const = default;
};
YORV_RECORD(yorv::YorvEmbedBatches)

// Everything the semantic settings pane shows. Only `consentState` is
// required; build one with designated initialisers and set further fields
// afterwards.
struct YorvEmbedReport {
  static constexpr const char* lastPassUnreadable = "The saved last pass cannot be read.";

  std::string consentState;
  std::optional<std::string> consentReason;
  std::optional<std::int64_t> budgetTokens;
  std::optional<std::int64_t> remainingTokens;
  std::optional<std::string> remainingError;
  std::optional<double> costHighUSD;
  std::optional<std::int64_t> eligibleRows;
  std::optional<std::string> profileState;
  std::optional<std::string> profileReason;
  std::optional<bool> profileCheckPending;
  std::optional<std::int64_t> inFlight;
  std::optional<YorvEmbedEstimate> estimate;
  std::optional<std::string> estimateToken;
  std::optional<YorvEmbedPass> lastPass;
  std::optional<std::string> schedule;
  std::optional<std::int64_t> spentTokens;
  std::optional<double> spentUSD;
  std::optional<YorvEmbedRows> rows;
  std::optional<YorvEmbedBatches> batches;
  std::optional<std::string> lastPassError;
  std::optional<bool> paused;
  std::optional<bool> running;
  std::optional<YorvLibraryMode> libraryMode;
  std::optional<YorvPhase> runtimePhase;
  std::optional<std::string> actionNote;
  std::optional<std::string> refreshError;
  std::optional<std::string> consentKind;
  std::optional<std::int64_t> monthlyCapUSD;
  std::optional<double> budgetUSD;
  std::optional<std::string> period;
  std::optional<std::string> renewsAt;
  std::optional<std::string> consentRegion;
  std::optional<std::string> providerRegion;
  std::optional<std::string> providerHost;

  bool isMonthly() const { return consentKind && *consentKind == "monthly"; }
  std::optional<double> budgetDollars() const { return budgetUSD ? budgetUSD : costHighUSD; }

  // Reads the embedding job's status output; nothing for text that is not a
  // JSON object, has no consent object or no text consent state.
  static std::optional<YorvEmbedReport> parseStatus(std::string_view text);

  template <class IO>
  void fields(IO& io) {
    io("consentState", consentState);
    io("consentReason", consentReason);
    io("budgetTokens", budgetTokens);
    io("remainingTokens", remainingTokens);
    io("remainingError", remainingError);
    io("costHighUSD", costHighUSD);
    io("eligibleRows", eligibleRows);
    io("profileState", profileState);
    io("profileReason", profileReason);
    io("profileCheckPending", profileCheckPending);
    io("inFlight", inFlight);
    io("estimate", estimate);
    io("estimateToken", estimateToken);
    io("lastPass", lastPass);
    io("schedule", schedule);
    io("spentTokens", spentTokens);
    io("spentUSD", spentUSD);
    io("rows", rows);
    io("batches", batches);
    io("lastPassError", lastPassError);
    io("paused", paused);
    io("running", running);
    io("libraryMode", libraryMode);
    io("runtimePhase", runtimePhase);
    io("actionNote", actionNote);
    io("refreshError", refreshError);
    io("consentKind", consentKind);
    io("monthlyCapUSD", monthlyCapUSD);
    io("budgetUSD", budgetUSD);
    io("period", period);
    io("renewsAt", renewsAt);
    io("consentRegion", consentRegion);
    io("providerRegion", providerRegion);
    io("providerHost", providerHost);
  }
  bool operator==(const YorvEmbedReport&) const = default;
};
YORV_RECORD(yorv::YorvEmbedReport)

}  // namespace yorv
