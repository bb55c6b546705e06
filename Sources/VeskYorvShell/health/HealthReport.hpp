// The web process's health report, read: the health address of a page, a
// response body turned into a reading of lanes, and the lists the status
// item shows. Pure: the request and its timing are the poller's.
#pragma once
#include "health/HealthStatus.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace shell {

// One background check of the report.
struct HealthLane {
  std::string key;  // the check's member name, unique within a report
  HealthStatus status = HealthStatus::unknown;
  std::string label;                   // one line, never empty
  std::optional<std::string> reason;   // white space runs collapsed
  std::optional<std::string> badge;    // "12.5% free"
  std::optional<std::string> command;  // the first backticked command of the reason
  std::optional<std::string> code;     // a machine word sent with the check
  std::int64_t faultCount = 0;         // never negative
  // The clients whose faults `faultCount` counts, by raw name, where the
  // check names them (the agent-connection check and the shell's own
  // credential lanes); empty when it does not say.
  std::vector<std::string> clients;
  bool operator==(const HealthLane&) const = default;
};

// What is known of the library's health for the current page.
struct HealthReading {
  enum class Kind { unavailable, report, checking };
  Kind kind = Kind::checking;
  std::string text;  // unavailable: why, as a sentence; report: the headline
  std::vector<HealthLane> lanes;  // report only, sorted
  bool operator==(const HealthReading&) const = default;

  static HealthReading unavailable(std::string sentence) { return {Kind::unavailable, std::move(sentence), {}}; }
  static HealthReading report(std::string headline, std::vector<HealthLane> lanes) {
    return {Kind::report, std::move(headline), std::move(lanes)};
  }
  static HealthReading checking() { return {}; }

  // Each list keeps the report's order; all empty when this is no report.
  std::vector<HealthLane> problems() const;   // not green
  std::vector<HealthLane> clear() const;      // green
  std::vector<HealthLane> attention() const;  // problems that need the user
  std::vector<HealthLane> notes() const;      // the other problems
  bool hasRed() const;
  bool hasUnmeasured() const;  // an unknown problem other than the agent connections
};

struct HealthReport {
  static constexpr std::string_view agentConnectionsKey = "agent_connections";

  // The health address of a page on a loopback host: "http", the page's host
  // and port, the path "/api/v1/health"; nothing for any other page.
  static std::optional<std::string> url(std::string_view base);
  // The same check, giving only "http://<host>[:<port>]": the origin every
  // request to the web process that carries the token is built on.
  static std::optional<std::string> loopbackOrigin(std::string_view base);
  // Never fails: what cannot be read becomes an `unavailable` reading.
  static HealthReading parse(std::string_view body);
  // Whether the reading is the library's refusal of the request (a token it
  // does not take, for one).
  static bool isRefusal(const HealthReading& reading);
  // The first backticked span of a reason, without the blanks around it;
  // nothing when there is none or it is blank.
  static std::optional<std::string> firstCommand(std::string_view reason);
};

}  // namespace shell
