/*
 * Answers the operations on source approval, ingest, pull-request sync and topics. perform() picks
 * a method, which calls SourceApproval or a function from deps_ and packs the result into a reply.
 * Those functions may be empty, and an operation that calls an empty one directly answers with the
 * not-available sentence. Digests link reading to writing: read() hands one out, and write()
 * passes the request's digest on with the new approval so that a conflict can be reported.
 */
#include "SourcesFamily.hpp"

#include "core/AppHome.hpp"
#include "core/Log.hpp"
#include "passes/SidePassContracts.hpp"

namespace helper {

using yorv::YorvOp;

Outcome SourcesFamily::perform(YorvOp op, const Call& call) {
  switch (op) {
    case YorvOp::sourcesDiscover: return discover();
    case YorvOp::sourcesRead: return read();
    case YorvOp::sourcesWrite: return write(call);
    case YorvOp::prSyncStatus: return prSyncStatus();
    case YorvOp::ingestStart:
      // Both functions are needed because the reply carries the lane and the status; with either
      // one empty, control breaks out to the refusal below and no worker is started.
      if (deps_.startIngest && deps_.status) return startIngest(call);
      break;
    case YorvOp::prSyncSet: return prSyncSet(call);
    case YorvOp::entitiesStatus:
    case YorvOp::entitiesSet:
    case YorvOp::entitiesDeleteModel: return entities(op, call);
    default: break;
  }
  auto sentence = notAvailableInThisBuild(op);
  log(std::string(yorv::rawValue(op)) + " refused: " + sentence);
  return Outcome::failed(sentence);
}

Outcome SourcesFamily::startIngest(const Call& call) {
  log("ingest.start requested over " + std::string(call.transport));
  yorv::YorvResponse r{true};
  r.ingest = deps_.startIngest();
  // The status is taken after the start, so it is not older than the lane beside it.
  r.status = deps_.status(call.transport);
  return Outcome::success(std::move(r));
}

Outcome SourcesFamily::discover() {
  // An empty discover function is turned into a Report holding an error, so both cases pass
  // through the one check below.
  auto report = deps_.discover ? deps_.discover() : SourceApproval::Report(std::unexpected(notAvailableInThisBuild(YorvOp::sourcesDiscover)));
  if (!report) return Outcome::failed(report.error());
  yorv::YorvResponse r{true};
  r.sourcesReport = *report;
  // This is the digest of the approval file on disk, not of the discovery report.
  r.sourcesDigest = SourceApproval::digestOfFile(SourceApproval::approvalPath());
  return Outcome::success(std::move(r));
}

Outcome SourcesFamily::read() {
  const std::string path = SourceApproval::approvalPath();
  auto document = SourceApproval::read(path);
  // Taken before the document is checked, because the failure reply carries the digest too.
  const std::string digest = SourceApproval::digestOfFile(path);
  if (!document) {
    Outcome o = Outcome::failed(document.error());
    o.fields.sourcesDigest = digest;
    return o;
  }
  yorv::YorvResponse r{true};
  r.sources = *document;
  r.sourcesDigest = digest;
  return Outcome::success(std::move(r));
}

Outcome SourcesFamily::write(const Call& call) {
  if (!call.request.sources) return Outcome::failed(needsApproval);
  const std::string path = SourceApproval::approvalPath();
  auto outcome = SourceApproval::write(*call.request.sources, call.request.sourcesDigest, path, deps_.discover);
  switch (outcome.kind) {
    case SourceApproval::WriteOutcome::Kind::stored: {
      yorv::YorvResponse r{true};
      r.sources = outcome.document;
      r.sourcesDigest = outcome.digest;
      return Outcome::success(std::move(r));
    }
    case SourceApproval::WriteOutcome::Kind::conflict: {
      // A conflict is a failure that still carries fields: the document and digest from the
      // write's outcome let the caller show the present state, and the flag sets it apart from a
      // plain refusal.
      Outcome o = Outcome::failed(conflict);
      o.fields.sources = outcome.document;
      o.fields.sourcesDigest = outcome.digest;
      o.fields.sourcesConflict = true;
      return o;
    }
    case SourceApproval::WriteOutcome::Kind::refused: break;
  }
  // The sentence can quote a path the request named.
  log("sources.write refused: " + logValue(outcome.sentence));
  Outcome o = Outcome::failed(outcome.sentence);
  o.fields.sourcesDigest = SourceApproval::digestOfFile(path);
  return o;
}

Outcome SourcesFamily::prSyncStatus() {
  yorv::YorvResponse r{true};
  // Reads the switch's file under appHome on each call and does not use setPRSync, so the status
  // can be answered even when that function is empty.
  r.prSyncEnabled = ChatGPTAPIContract::enabled(
      AppHome::boundedRead(deps_.appHome + "/" + PRSyncSwitch::fileName, AppHome::boundedReadCeiling));
  return Outcome::success(std::move(r));
}

Outcome SourcesFamily::prSyncSet(const Call& call) {
  const std::optional<std::string>& value = call.request.value;
  // An absent value differs from both texts and is refused with the rest, as is "On", since the
  // match is exact. Past this point value can be dereferenced.
  if (value != std::optional<std::string>("on") && value != std::optional<std::string>("off"))
    return Outcome::failed(prSyncNeeds);
  log("pr-sync.set " + *value + " requested over " + std::string(call.transport));
  auto answer = deps_.setPRSync ? deps_.setPRSync(*value == "on")
                                : std::expected<bool, std::string>(std::unexpected(notAvailableInThisBuild(YorvOp::prSyncSet)));
  if (!answer) return Outcome::failed(answer.error());
  yorv::YorvResponse r{true};
  // Reports the state the switch returned, which need not be the one asked for.
  r.prSyncEnabled = *answer;
  return Outcome::success(std::move(r));
}

Outcome SourcesFamily::entities(YorvOp op, const Call& call) {
  const std::string name(yorv::rawValue(op));
  const std::optional<std::string>& value = call.request.value;
  // Only requests that may change something are logged; a status read stays silent even when it
  // fails.
  const bool changes = op != YorvOp::entitiesStatus;
  if (changes) log(name + " " + logValue(value.value_or("")) + " requested over " + std::string(call.transport));
  auto answer = deps_.entities ? deps_.entities(op, value)
                               : std::expected<yorv::YorvEntitiesReport, std::string>(
                                     std::unexpected(notAvailableInThisBuild(op)));
  if (!answer) {
    if (changes) log(name + " refused: " + logValue(answer.error()));
    return Outcome::failed(answer.error());
  }
  yorv::YorvResponse r{true};
  r.entities = *answer;
  return Outcome::success(std::move(r));
}

}  // namespace helper
