// The topics pass: the schedule that spawns, watches, collects, stops and
// reconciles the payload's entities_job.py, its command line and what each
// of its exit statuses means for the next run. It shares the side passes'
// file conventions (stem "entities") but has no failure streak, lifeline or
// state file; a start that fails leaves .entities-helper.json in the app home
// for the person. Runtime queue only; no lock.
#pragma once
#include "core/Environment.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace helper {

struct EntitiesContract {
  static constexpr const char* scriptName = "entities_job.py";
  static std::vector<std::string> arguments(const std::string& script);
};

struct EntitiesOutcome {
  std::int32_t status = 0;  // a job ended by a signal: 128 + the signal

  // Seconds to the next run.
  double delay() const;
  std::string line(const std::optional<std::string>& stderrTail) const;
};

class EntitiesSchedule {
 public:
  using Folder = std::function<std::string()>;

  static constexpr double firstDelay = 600;
  static constexpr double retryDelay = 3600;
  static constexpr double runLimit = 12600;
  static constexpr double afterStopDelay = 900;
  static constexpr const char* failureFile = ".entities-helper.json";

  // Folders default to the app home's "run" and "logs" and the app home.
  explicit EntitiesSchedule(Folder runDir = {}, Folder logsDir = {}, Folder homeDir = {});

  std::int32_t pid() const { return pid_; }
  std::optional<double> due() const { return due_; }
  // Seconds from `now` until tick() has work: a running pass every
  // `running` seconds, else its due time while it is enabled.
  std::optional<double> nextWork(bool enabled, double now, double running) const {
    if (pid_ > 0) return running;
    if (!enabled) return std::nullopt;
    return due_ ? *due_ - now : 0.0;
  }
  void setDue(std::optional<double> due) { due_ = due; }
  std::string logPath() const;

  // The supervisor's step: collect a running job; with none, when enabled,
  // the first tick only schedules a run 600 s ahead, a later one at or after
  // the due time starts it.
  void tick(bool enabled, const std::string& python, const std::string& script,
            const std::function<ChildEnvironment()>& environment, double now);
  void start(const std::string& python, const std::string& script, const ChildEnvironment& environment, double now);
  void finish(double now);
  // Stops a running job; its pid and record are dropped whatever happens.
  void cancel();
  void reconcileOrphan();

 private:
  void report(const std::string& line);
  void record(std::int32_t pid);
  void clearRecord();
  std::string drain(const std::string& path);
  void noteSpawnFailure(const std::string& sentence);
  void clearSpawnFailure();
  bool stopGroup(double termWait, double killWait);
  std::string runDir() const;
  std::string logsDir() const;
  std::string homeDir() const;
  std::string pidFile() const;
  std::string outPath() const;
  std::string errPath() const;

  Folder runDir_, logsDir_, homeDir_;
  std::int32_t pid_ = 0;
  std::optional<double> due_;
  double started_ = -62135596800.0;
  std::optional<std::string> lastLine_;
  bool missingScriptSaid_ = false;
};

}  // namespace helper
