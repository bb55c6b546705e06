// The shell's side of the approval of session folders: ask the helper which
// folders exist and what is approved, turn the user's ticks into a new
// approval, write it against the digest last seen, and start reading. Every
// operation ends in one ActionResult a person reads as it is: its sentences
// already in this system's words, the paths in them as they are.
//
// Two instances live apart: the Sources tab's and the first-run page's. The
// model has no lock: its owner calls it from one serial queue and reads its
// state on the main thread only after a call has returned.
#pragma once
#include "YorvRequest.hpp"
#include "YorvResponse.hpp"
#include "product/ActionResult.hpp"

#include <cstddef>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>

namespace shell {

class SourcesModel {
 public:
  // One round trip with the helper: the response, or the sentence saying why
  // there is none (time-out, no helper, another wire version).
  using Send = std::function<std::expected<yorv::YorvResponse, std::string>(const yorv::YorvRequest&)>;

  // At most this many projects of one folder are shown and taken into account.
  static constexpr std::size_t projectCap = 500;

  explicit SourcesModel(Send send);

  // "sources.discover": keeps the report and the digest.
  ActionResult refresh();
  // "sources.write" against the kept digest; on success, and when asked,
  // goes on with start().
  ActionResult save(const yorv::YorvSourcesDocument& document, bool startIngest);
  // "ingest.start", and what the ingest service does now.
  ActionResult start(const std::optional<yorv::YorvSourcesDocument>& after);

  // The detail for a stored approval of `approved` roots and an ingest lane.
  static std::string describe(const yorv::YorvLane& lane, std::int64_t approved);
  static ActionResult::Kind verdict(const yorv::YorvLane& lane);
  // The approval from a report and the user's ticks: `rootsEnabled` maps a
  // folder path to its tick, `excluded` holds the projects left unticked.
  static yorv::YorvSourcesDocument document(const yorv::YorvSourcesReport& report,
                                            const std::map<std::string, bool>& rootsEnabled,
                                            const std::set<std::string>& excluded);
  // The project folders a view shows: the first projectCap of each root.
  static std::set<std::string> shownProjects(const yorv::YorvSourcesReport& report);
  // "<n> source(s) approved. ".
  static std::string approvedPhrase(std::int64_t n);

  const std::optional<yorv::YorvSourcesReport>& report() const { return report_; }
  const std::optional<yorv::YorvSourcesDocument>& recorded() const { return recorded_; }
  const std::optional<yorv::YorvLane>& ingest() const { return ingest_; }
  const std::optional<std::string>& digest() const { return digest_; }
  bool conflicted() const { return conflicted_; }

 private:
  std::expected<yorv::YorvResponse, std::string> ask(const yorv::YorvRequest& request);

  Send send_;
  std::optional<yorv::YorvSourcesReport> report_;
  std::optional<yorv::YorvSourcesDocument> recorded_;
  std::optional<yorv::YorvLane> ingest_;
  std::optional<std::string> digest_;
  bool conflicted_ = false;
};

}  // namespace shell
