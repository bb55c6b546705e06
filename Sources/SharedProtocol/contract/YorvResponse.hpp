// The one reply the helper sends for every request: version, success, one
// sentence when it failed, and the result fields of its operation.
#pragma once
#include "YorvBackup.hpp"
#include "YorvEmbed.hpp"
#include "YorvEndQuery.hpp"
#include "YorvEntities.hpp"
#include "YorvCoder.hpp"
#include "YorvLibraryFacts.hpp"
#include "YorvLibraryReport.hpp"
#include "YorvLibraryState.hpp"
#include "YorvMigrationOutcome.hpp"
#include "YorvMCPClient.hpp"
#include "YorvOp.hpp"
#include "YorvProviderStatus.hpp"
#include "YorvRoles.hpp"
#include "YorvSources.hpp"
#include "YorvStatus.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace yorv {

// What became of a client's credential after "mcp.revoke".
enum class YorvMCPRevocation { absent, stillPresent, unknown };
// The text of stillPresent is hyphenated, so it can't be derived from the enumerator's name.
YORV_ENUM(YorvMCPRevocation, {YorvMCPRevocation::absent, "absent"},
          {YorvMCPRevocation::stillPresent, "still-present"}, {YorvMCPRevocation::unknown, "unknown"})

struct YorvResponse {
  std::int64_t v = YorvWire::version;
  // Starts as false, so a response that nobody completed reads as a failure and not as a success.
  bool ok = false;
  // The constructor does not tie this to ok: a failure may come without a sentence, and a success
  // given one keeps it.
  std::optional<std::string> error;
  std::optional<YorvStatus> status;
  std::optional<std::string> digest;
  std::optional<std::string> sessionToken;
  std::optional<std::string> url;
  std::optional<YorvProviderStatus> provider;
  std::optional<YorvLibraryState> libraryState;
  std::optional<YorvLibraryReport> library;
  std::optional<YorvMCPConnection> mcp;
  // An absent list and a present but empty one are different values, so a reader can tell "not
  // part of this reply" from "no clients".
  std::optional<std::vector<YorvMCPClientStatus>> mcpClients;
  std::optional<YorvSourcesReport> sourcesReport;
  std::optional<YorvSourcesDocument> sources;
  std::optional<YorvLane> ingest;
  std::optional<std::string> sourcesDigest;
  // Has three states. Testing the optional itself tells whether it is present, so a held false
  // still passes such a test; read the value to learn the answer.
  std::optional<bool> sourcesConflict;
  // The compiler can't check this text against the enum, so a setter must use the spelling listed
  // there, "still-present" and not "stillPresent".
  std::optional<std::string> mcpRevocation;  // a YorvMCPRevocation raw value, kept as text
  std::optional<YorvEmbedReport> embed;
  std::optional<YorvLibraryFacts> libraryFacts;
  std::optional<YorvLibraryExport> libraryExport;
  std::optional<YorvLibraryUpgrade> libraryUpgrade;
  std::optional<YorvBackupStatus> backup;
  std::optional<std::string> recoveryKey;
  std::optional<YorvEndQuery> endQuery;
  std::optional<bool> prSyncEnabled;
  std::optional<YorvEntitiesReport> entities;

  // Version 7 and `ok` as given; every other field absent until set.
  YorvResponse() = default;
  // Being explicit, it keeps a bare bool from turning into a response unnoticed.
  explicit YorvResponse(bool ok, std::optional<std::string> error = std::nullopt) : ok(ok), error(std::move(error)) {}

  // The key texts, not the member names, are what an IO receives, so renaming a member leaves the
  // key alone as long as its text here stays.
  template <class IO>
  void fields(IO& io) {
    io("v", v);
    io("ok", ok);
    io("error", error);
    io("status", status);
    io("digest", digest);
    io("sessionToken", sessionToken);
    io("url", url);
    io("provider", provider);
    io("libraryState", libraryState);
    io("library", library);
    io("mcp", mcp);
    io("mcpClients", mcpClients);
    io("sourcesReport", sourcesReport);
    io("sources", sources);
    io("ingest", ingest);
    io("sourcesDigest", sourcesDigest);
    io("sourcesConflict", sourcesConflict);
    io("mcpRevocation", mcpRevocation);
    io("embed", embed);
    io("libraryFacts", libraryFacts);
    io("libraryExport", libraryExport);
    io("libraryUpgrade", libraryUpgrade);
    io("backup", backup);
    io("recoveryKey", recoveryKey);
    io("endQuery", endQuery);
    io("prSyncEnabled", prSyncEnabled);
    io("entities", entities);
  }
  // Needs == on each member's type. Adding a member whose type lacks it deletes this operator, and
  // the error then shows up where responses are compared.
  bool operator==(const YorvResponse&) const = default;
};
YORV_RECORD(yorv::YorvResponse)

}  // namespace yorv
