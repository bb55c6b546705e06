// The runner of one side pass of the payload, described by its spec: a
// periodic pass starts when due and is collected or killed at its deadline; a
// long-lived pass runs continuously, restarts after a doubling back-off and is
// given up after five failed starts in a row until the helper starts again.
// Every member runs on the runtime's serial queue; the object holds no lock.
#pragma once
#include "core/Environment.hpp"

#include "YorvCoder.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace helper {

struct ScheduledPassSpec {
  std::string name;        // begins every log line ("board drain")
  std::string stem;        // file stem ("board-drain")
  std::string scriptName;  // "board_drain.py"
  std::function<double()> interval;
  std::function<std::optional<double>()> deadline;  // none: long-lived
  std::function<double()> firstDelay;
  // The child's arguments after the program, the script path first.
  std::function<std::vector<std::string>(const std::string& script)> arguments;
  // The status line of an ended child: (exit status or 128 + signal, tail).
  std::function<std::string(std::int32_t, const std::optional<std::string>&)> line;
  std::string missingScript;  // what is lost without the script
  bool external = false;      // never runs in a test or harness build
  bool lifeline = false;      // the child reads descriptor 4 to see the helper go
  bool publishesState = false;
};

class ScheduledPass {
 public:
  using Folder = std::function<std::string()>;
  using EnvironmentMaker = std::function<ChildEnvironment()>;

  static constexpr double distantPast = -62135596800.0;
  static constexpr int exhaustedAfter = 5;
  static constexpr double longestBackOff = 1800;
  static constexpr double freshStreakAfter = 600;
  static constexpr double statePublishEvery = 60;

  // Folders default to the app home's "run" and "logs"; `bundleID` to the
  // running bundle's identifier.
  explicit ScheduledPass(ScheduledPassSpec spec, Folder runDir = {}, Folder logsDir = {},
                         std::function<std::string()> bundleID = {});
  virtual ~ScheduledPass();
  ScheduledPass(const ScheduledPass&) = delete;
  ScheduledPass& operator=(const ScheduledPass&) = delete;

  const ScheduledPassSpec& spec() const { return spec_; }
  std::int32_t pid() const { return pid_; }
  std::optional<double> due() const { return due_; }
  const std::optional<std::string>& lastLine() const { return lastLine_; }
  int failures() const { return failures_; }
  bool exhausted() const { return exhausted_; }

  std::string pidFile() const;
  std::string stateFile() const;
  std::string logPath() const;
  bool isLongLived() const { return !spec_.deadline(); }

  // Finishes or stops a running child, or starts one when it may and is due.
  virtual void tick(bool mayStart, const std::optional<std::string>& why, const std::string& python,
                    const std::string& script, const EnvironmentMaker& environment, double now);
  // Seconds from `now` until tick() has work: a child that runs is looked
  // at every `running` seconds; otherwise its due time, or the refresh of
  // its published state; nothing when neither comes.
  std::optional<double> nextWork(bool mayStart, double now, double running) const;
  // Stops a running child; false when it survived SIGKILL.
  virtual bool cancel();
  // Stops or forgets a child recorded by an earlier helper; false only when
  // a recorded process survived SIGKILL.
  virtual bool reconcileOrphan();
  virtual yorv::Json stateRecord(bool mayStart, const std::optional<std::string>& why, double now) const;

  // Whether a bundle identifier is a test or harness build's.
  static bool isHarness(const std::string& bundleID);

 private:
  void start(const std::string& python, const std::string& script, const ChildEnvironment& environment, double now);
  void failedStart(const std::string& reason, double now);
  void spend(double now, const std::string& line);
  void finish(double now);
  bool terminate();
  void stopRunning(double now, const std::string& line);
  bool record(std::int32_t pid);
  void clearRecord();
  std::string drain(const std::string& path, bool truncate);
  void publishState(bool mayStart, const std::optional<std::string>& why, double now);
  void report(const std::string& line);
  void closeLifeline();
  std::string runDir() const;
  std::string logsDir() const;
  std::string outPath() const;
  std::string errPath() const;

  ScheduledPassSpec spec_;
  Folder runDir_, logsDir_;
  std::function<std::string()> bundleID_;
  std::int32_t pid_ = 0;
  std::optional<double> due_;
  double started_ = distantPast;
  std::optional<std::string> lastLine_;
  bool missingScriptSaid_ = false;
  bool refusalSaid_ = false;
  int lifelineFD_ = -1;
  int failures_ = 0;
  bool exhausted_ = false;
  std::optional<std::string> lastDetail_;
  std::optional<std::string> publishedKey_;
  double publishedAt_ = distantPast;
};

// The board drain pass: a plain pass with the board drain spec.
class BoardDrainSchedule final : public ScheduledPass {
 public:
  explicit BoardDrainSchedule(Folder runDir = {}, Folder logsDir = {});
};

}  // namespace helper
