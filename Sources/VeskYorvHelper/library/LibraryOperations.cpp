/*
 * Turns one library request into one Outcome. perform switches on the operation, checks that the
 * request carries what it needs, calls LibrarySetup or the LibraryRuntime, and moves the answer
 * into the matching field of a YorvResponse. Report, probe and attach work without a
 * LibraryRuntime; the other library operations answer that they are unavailable when it is null. A
 * refusal is either a bare failed outcome or a successful one that carries both fresh data and a
 * failure sentence.
 */
#include "library/LibraryOperations.hpp"

#include "core/Log.hpp"

namespace helper {

using yorv::YorvOp;
using yorv::YorvResponse;

namespace {

std::string name(YorvOp op) { return std::string(yorv::rawValue(op)); }

}  // namespace

// Any operation other than libraryAttach takes the probe path, so the caller must pass only these
// two. The report after a probe is read back from what is recorded, so it does not show the
// proposal that was just checked.
std::expected<yorv::YorvLibraryReport, YorvRefusal> LibraryOperations::libraryAction(
    YorvOp op, const yorv::YorvLibraryProposal& proposal, const std::optional<std::string>& password) {
  if (op == YorvOp::libraryAttach) {
    Runtime* runtime = deps_.runtime;
    // LibrarySetup::attach calls this only after the new library is recorded, so a proposal that
    // fails its checks leaves the services running. The pointer is copied, and the runtime must
    // outlive the call.
    return LibrarySetup::attach(proposal, password, [runtime]() -> std::expected<void, std::string> {
      runtime->stop();
      return runtime->start();
    });
  }
  if (auto probed = LibrarySetup::probe(proposal, password); !probed) return std::unexpected(probed.error());
  return LibrarySetup::report(std::nullopt);
}

Outcome LibraryOperations::perform(YorvOp op, const Call& call) {
  const auto& request = call.request;
  const std::string transport(call.transport);
  Runtime& runtime = *deps_.runtime;
  LibraryRuntime* library = deps_.library;

  // Dereferences library, so each case must rule out null before calling it. The status and setup
  // state are read after the action and go back even when a failure is set.
  auto withStatusAndState = [&](std::optional<std::string> failure) {
    YorvResponse r{true};
    r.status = runtime.status(call.transport);
    r.libraryState = library->libraryProgress();
    Outcome o = Outcome::success(std::move(r));
    o.failure = std::move(failure);
    return o;
  };
  // A member this helper's runtime does not carry.
  auto unavailable = [&] {
    auto sentence = notAvailableInThisBuild(op);
    log(name(op) + " refused: " + sentence);
    return Outcome::failed(sentence);
  };

  switch (op) {
    case YorvOp::libraryStatus: {
      YorvResponse r{true};
      r.library = LibrarySetup::report(std::nullopt);
      return Outcome::success(std::move(r));
    }

    case YorvOp::libraryProbe:
    case YorvOp::libraryAttach: {
      // The proposal is optional in the request, and libraryAction takes it by reference, so its
      // absence is refused here.
      if (!request.library)
        return Outcome::failed(name(op) +
                               " needs a library \u2014 a corpus root and the host, port, database and user of its "
                               "PostgreSQL. The app guesses none of them.");
      auto acted = libraryAction(op, *request.library, request.value);
      if (acted) {
        YorvResponse r{true};
        r.library = std::move(*acted);
        return Outcome::success(std::move(r));
      }
      log(name(op) + " refused: " + logValue(acted.error().reason));
      YorvResponse r{true};
      // The report carries the refusal's reason and its recovery advice, while the outcome's
      // failure below holds the reason alone.
      r.library = LibrarySetup::report(acted.error());
      Outcome o = Outcome::success(std::move(r));
      o.failure = acted.error().reason;
      return o;
    }

    case YorvOp::librarySetup:
    case YorvOp::libraryRetry: {
      if (!library) return unavailable();
      log(name(op) + " requested over " + transport);
      auto done = library->runLibrarySetup();
      return withStatusAndState(done ? std::nullopt : std::optional<std::string>(done.error()));
    }

    case YorvOp::libraryProgress:
      if (!library) return unavailable();
      return withStatusAndState(std::nullopt);

    case YorvOp::libraryFacts: {
      if (!library) return unavailable();
      YorvResponse r{true};
      // Only a scope of exactly "start" asks for the short answer; a request without a scope
      // compares unequal and gets the full facts with sizes.
      r.libraryFacts = library->libraryFacts(request.factsScope == std::optional<std::string>("start"));
      return Outcome::success(std::move(r));
    }

    case YorvOp::libraryExport: {
      if (!library) return unavailable();
      log("library.export requested over " + transport);
      auto made = library->exportLibraryCopy();
      if (!made) {
        log("library.export refused: " + logValue(made.error()));
        return Outcome::failed(made.error());
      }
      // Logged before the move below, which empties the staged path.
      log("library.export: " + std::to_string(made->bytes) + " bytes staged at " + made->stagedPath);
      YorvResponse r{true};
      r.libraryExport = std::move(*made);
      return Outcome::success(std::move(r));
    }

    case YorvOp::libraryMigrate: {
      if (!library) return unavailable();
      // A request without a migrate part counts as a dry run, here in the log and again in
      // libraryMigrate.
      const bool confirm = request.migrate && request.migrate->confirm;
      log(std::string("library.migrate ") + (confirm ? "confirm" : "dry run") + " requested over " + transport);
      auto upgrade = library->libraryMigrate(request.migrate);
      if (!upgrade) {
        log("library.migrate refused: " + logValue(upgrade.error()));
        return Outcome::failed(upgrade.error());
      }
      YorvResponse r{true};
      r.libraryUpgrade = std::move(*upgrade);
      return Outcome::success(std::move(r));
    }

    case YorvOp::libraryEndQuery: {
      if (!library) return unavailable();
      const bool confirm = request.endQuery && request.endQuery->confirm;
      const std::int32_t pid = request.endQuery ? request.endQuery->pid : 0;
      log(std::string("library.end-query ") + (confirm ? "confirm" : "dry run") + " for pid " + std::to_string(pid) +
          " over " + transport);
      // Without an endQuery part the runtime is not asked at all; the pid 0 in the log line above
      // then only marks that none was named.
      std::expected<yorv::YorvEndQuery, std::string> ended =
          request.endQuery ? library->endStuckQuery(*request.endQuery)
                           : std::unexpected(std::string("The page named no statement to end. Reload the Library page."));
      if (!ended) {
        log("library.end-query refused: " + logValue(ended.error()));
        return Outcome::failed(ended.error());
      }
      YorvResponse r{true};
      r.endQuery = std::move(*ended);
      return Outcome::success(std::move(r));
    }

    default:
      return Outcome::failed(name(op) + " is not a library operation");
  }
}

}  // namespace helper
