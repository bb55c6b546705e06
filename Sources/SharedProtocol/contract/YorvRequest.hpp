// The one message the app and the launcher send to the helper: an operation
// and the optional arguments it needs.
#pragma once
#include "YorvEndQuery.hpp"
#include "YorvCoder.hpp"
#include "YorvLibraryReport.hpp"
#include "YorvMigrationOutcome.hpp"
#include "YorvOp.hpp"
#include "YorvSources.hpp"
#include "YorvUpdateHold.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace yorv {

// Every argument is optional and nothing here ties one to an operation, so the type accepts a
// request whose op lacks its argument.
struct YorvRequest {
  // Neither constructor sets this, so both take the version from this initializer.
  std::int64_t v = YorvWire::version;
  // A default-constructed request is therefore a ping without arguments.
  YorvOp op = YorvOp::ping;
  std::optional<std::string> value;
  std::optional<YorvLibraryProposal> library;
  std::optional<std::string> client;
  std::optional<YorvSourcesDocument> sources;
  std::optional<std::string> sourcesDigest;
  std::optional<std::string> embedEstimate;
  std::optional<std::string> embedToken;
  // From here to restoreUnsealed the members have no constructor parameter, so a caller assigns
  // them after construction.
  std::optional<std::int64_t> embedMonthlyCapUSD;
  std::optional<std::string> factsScope;
  std::optional<YorvMigrateRequest> migrate;
  std::optional<std::string> backupPath;
  std::optional<YorvEndQueryRequest> endQuery;
  std::optional<YorvHoldRequest> hold;
  // library.restore only: the person confirmed restoring a backup that is
  // not encrypted.
  std::optional<bool> restoreUnsealed;

  YorvRequest() = default;
  // Version 7; the six later fields start absent and are set one by one.
  explicit YorvRequest(YorvOp op, std::optional<std::string> value = std::nullopt,
                       std::optional<YorvLibraryProposal> library = std::nullopt,
                       std::optional<std::string> client = std::nullopt,
                       std::optional<YorvSourcesDocument> sources = std::nullopt,
                       std::optional<std::string> sourcesDigest = std::nullopt,
                       std::optional<std::string> embedEstimate = std::nullopt,
                       std::optional<std::string> embedToken = std::nullopt)
      : op(op),
        value(std::move(value)),
        library(std::move(library)),
        client(std::move(client)),
        sources(std::move(sources)),
        sourcesDigest(std::move(sourcesDigest)),
        embedEstimate(std::move(embedEstimate)),
        embedToken(std::move(embedToken)) {}

  // Pairs each member with its key text. The method is not const and passes the members
  // themselves, so an IO can read them or fill them in. A new member needs its own line here,
  // since nothing else in the struct links it to a key.
  template <class IO>
  void fields(IO& io) {
    io("v", v);
    io("op", op);
    io("value", value);
    io("library", library);
    io("client", client);
    io("sources", sources);
    io("sourcesDigest", sourcesDigest);
    io("embedEstimate", embedEstimate);
    io("embedToken", embedToken);
    io("embedMonthlyCapUSD", embedMonthlyCapUSD);
    io("factsScope", factsScope);
    io("migrate", migrate);
    io("backupPath", backupPath);
    io("endQuery", endQuery);
    io("hold", hold);
    io("restoreUnsealed", restoreUnsealed);
  }
  // Compares the members in the struct, v included, so two requests that differ just in version
  // are unequal. A new member joins the comparison without an edit here, unlike in fields.
  bool operator==(const YorvRequest&) const = default;
};
YORV_RECORD(yorv::YorvRequest)

}  // namespace yorv
