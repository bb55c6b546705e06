// A backup family on a scratch app home and backup folder, with the stand-in
// payload, a file-backed secret store, an injectable clock and the runtime
// queue run inline; the payload is steered to skip the database.
#pragma once
#include "backup/BackupKeychain.hpp"
#include "backup/LibraryBackup.hpp"
#include "core/KeychainStore.hpp"
#include "passes/KeychainTesting.hpp"
#include "backup/BackupRuntime.hpp"
#include "support/Scratch.hpp"

#include "YorvFormat.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace testsupport {

constexpr const char* kBackupLibraryID = "0f8e2a4c-1b3d-4e5f-8a9b-0c1d2e3f4a5b";
constexpr const char* kBackupGeneration = "a1b2c3d4-e5f6-4a7b-8c9d-0e1f2a3b4c5d";

class BackupWorld {
 public:
  BackupWorld()
      : home_(root_.path() + "/home"), dest_(root_.path() + "/dest"), resources_(root_.path() + "/Resources") {
    makeDirs(home_ + "/run");
    makeDirs(home_ + "/logs");
    makeDirs(dest_);
    makeDirs(resources_ + "/runtime/bin");
    ::symlink((std::string(YORV_SOURCE_DIR) + "/Resources/payload").c_str(), (resources_ + "/payload").c_str());
    ::symlink("/usr/bin/python3", (resources_ + "/runtime/bin/python3").c_str());
    writeFile(home_ + "/init.json", std::string(R"({"library":{"id":")") + kBackupLibraryID +
                                        R"(","generation":")" + kBackupGeneration + R"("}})");
    steer(R"({"skip_database":true})");
    store_ = std::make_shared<FaultyStore>(root_.path() + "/keychain");
    helper::KeychainStore::useForTesting(store_);
    clock_ = static_cast<double>(::time(nullptr));
  }
  ~BackupWorld() { helper::KeychainStore::useForTesting(nullptr); }

  // The host the family runs on: every member reads this world's settings.
  helper::BackupHost host() {
    helper::BackupHost h;
    h.appHome = home_;
    h.resources = [this] { return resources_; };
    h.now = [this] { return clock_.load(); };
    h.uptime = [this] { return uptime_.load(); };
    h.log = [this](const std::string& line) {
      std::lock_guard g(logLock_);
      log_.push_back(line);
      if (onLog) onLog(line);
    };
    h.stopTiming = helper::JobStopTiming{0.5, 2, 1};
    h.onQueue = [](const std::function<void()>& work) { work(); };
    h.socketDirectory = [this]() -> std::optional<std::string> { return root_.path(); };
    h.postgresPort = [this] { return port; };
    h.modeForStatus = [this] { return mode; };
    h.ready = [this] { return ready; };
    h.deriveActive = [this] { return ready; };
    h.stopPending = [] { return false; };
    h.childEnvironment = [] { return helper::Spawn::Environment{{"PATH", "/usr/bin:/bin"}, {"LC_ALL", "C"}}; };
    h.restart = [this] { restarts++; };
    h.appBuild = []() -> std::optional<std::string> { return std::nullopt; };
    return h;
  }

  // The backup script's steering member (run/payload-control.json).
  void steer(const std::string& member) {
    writeFile(home_ + "/run/payload-control.json", R"({"library_backup":)" + member + "}");
  }
  // Marks the folder, makes the key and chooses the folder without the script.
  void chooseFolder() {
    writeFile(dest_ + "/.vesk-backup-dest", "");
    ASSERT_TRUE(helper::BackupKeychain::ensure());
    ASSERT_TRUE(helper::LibraryBackup::writeDest(dest_, home_, clock_));
  }
  std::vector<std::string> logLines() {
    std::lock_guard g(logLock_);
    return log_;
  }
  bool logged(const std::string& part) {
    for (const auto& l : logLines())
      if (l.find(part) != std::string::npos) return true;
    return false;
  }
  helper::BackupLedger ledger() const { return helper::LibraryBackup::readLedger(home_); }
  std::string backupLog() const { return readFile(home_ + "/logs/backup.log"); }

  const std::string& root() const { return root_.path(); }
  const std::string& home() const { return home_; }
  const std::string& dest() const { return dest_; }
  const std::string& resources() const { return resources_; }
  FaultyStore& store() { return *store_; }
  void setClock(double t) { clock_ = t; }
  // The boot clock, which only moves forwards with the time that passed.
  void setUptime(double t) { uptime_ = t; }
  double uptime() const { return uptime_; }
  double clock() const { return clock_; }

  yorv::YorvLibraryMode mode = yorv::YorvLibraryMode::managed;
  bool ready = true;
  std::int64_t port = 5432;
  std::atomic<int> restarts{0};
  std::function<void(const std::string&)> onLog;

 private:
  ScratchDir root_;
  std::string home_, dest_, resources_;
  std::shared_ptr<FaultyStore> store_;
  std::atomic<double> clock_{0};
  std::atomic<double> uptime_{1000};
  std::mutex logLock_;
  std::vector<std::string> log_;
};

// Collects the running job until it is gone; false when it is still there after `within` seconds.
inline bool collect(helper::BackupJobs& jobs, helper::BackupScheduleState& state, double within = 30) {
  for (int i = 0; i < within * 20; ++i) {
    jobs.finishBackupJobLocked();
    if (state.pid() == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

}  // namespace testsupport
