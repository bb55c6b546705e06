// What the Integrations pane says about each client's real connection: the
// last published scan of the client's own configuration merged with the
// library's latest health reading into a headline, times, notes, entry lines,
// the buttons the row offers and the instructions it can copy. Pure: the
// pane reads the inputs afresh each time and stores what this answers.
#pragma once
#include "YorvJSON.hpp"
#include "YorvMCPClient.hpp"
#include "connections/AgentClientState.hpp"
#include "connections/AgentConnections.hpp"
#include "integrations/scan/ConnectionRowPlan.hpp"

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace shell {

struct ConnectionFindings {
  static constexpr std::size_t entryLines = 8;

  struct Inputs {
    std::optional<std::string> snapshot;  // the scan snapshot's bytes
    std::string home;
    std::optional<AgentConnectionsReading> reading;
    // Whether a reading is on its way (the library is asked and has not
    // answered yet); without one coming, a row does not wait for it.
    bool readingAwaited = true;
    // Whether the library answered its last health check (it runs), with a
    // reading or without one.
    bool libraryAnswered = false;
    yorv::Json notice = yorv::Json::object();  // the connection-notice record; empty when missing
    double now = 0;                            // Unix seconds
    std::optional<std::string> publishFailure;
    // Whether the helper last reported the client registered.
    std::function<bool(yorv::YorvMCPClient)> registered;
    // The client's state as the whole app knows it (the helper's newest
    // word on it); unknown without this.
    std::function<AgentClientState::Kind(yorv::YorvMCPClient)> state;
    // Whether the library's check of the client is older than the client's
    // last change of state: asked again, and not answered yet.
    std::function<bool(yorv::YorvMCPClient)> stale;
    // When the launcher last started for the client.
    std::function<std::optional<std::string>(yorv::YorvMCPClient)> launcherLastStarted;
    // The findings each row last showed with the library's reading of them:
    // a later scan that finds the same of a client (another client's
    // Connect rescans both) leaves that row as it was.
    std::map<yorv::YorvMCPClient, ConnectionRowPlan::Found> settled;
    // The library's reading each row last showed with those findings: while
    // the library has none to give yet (its web process restarts after
    // another client's Connect or Remove), a row whose findings are the same
    // keeps it.
    std::map<yorv::YorvMCPClient, AgentConnectionClientReading> settledReading;
    // When the client was last taken out (Unix seconds): its times from
    // before then are no longer its own and read "never".
    std::function<std::optional<double>(yorv::YorvMCPClient)> removedAt;
  };

  struct Row {
    std::optional<ConnectionRowPlan::Found> found;
    ConnectionRowPlan::State state;  // the chosen state code
    bool updating = false;
    bool waitsForLibrary = false;  // findings, but no reading and no library that answers
    std::optional<AgentConnectionClientReading> reading;  // the row's reading, when it counts
    std::string headline;
    bool fault = false;  // the headline in orange
    bool shared = false;  // the headline is the client's state's own sentence
    std::string times;
    std::string profile;
    std::optional<std::string> coverage;  // Claude Code only
    std::vector<std::string> entries;
    std::optional<std::string> instructions;
    std::vector<ConnectionRowPlan::Action> actions;
    std::string notNowTitle;
  };

  struct Result {
    std::map<yorv::YorvMCPClient, Row> rows;  // Claude Code and Codex
    bool notify = true;                       // the notify switch
    bool allowNotifications = false;          // the "Allow notifications" button shows
    bool freshReadingWanted = false;          // post one fresh-reading request
  };

  static Result compute(const Inputs& inputs);

  // Whether two scans found the same of a client, whenever each ran.
  static bool sameFindings(const ConnectionRowPlan::Found& a, const ConnectionRowPlan::Found& b);
  // A time of the times lines: "not known yet" unless known, "never" when
  // absent or empty, an ISO 8601 time as a medium date and short time of the
  // user's locale and zone, anything else as it is.
  static std::string when(const std::optional<std::string>& text, bool known, std::string_view locale = {},
                          std::string_view zone = {});
  // A path with "~" for the home folder, compared in normalised form; a path
  // outside the home folder as it was stored.
  static std::string shownPath(const std::string& path, const std::string& home);
  // The first eight entries as lines and, when more are counted, the line
  // that says how many more.
  static std::vector<std::string> entries(const ConnectionRowPlan::Found& found, const std::string& home);
  // Each control character (C0, DEL, C1) replaced by "?".
  static std::string withoutControls(const std::string& text);
};

}  // namespace shell
