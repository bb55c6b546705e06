// One update cycle: read the feed, pick the newest build newer than the
// running one, ask the person, download it, check its length and Ed25519
// signature, unpack and validate it beside the bundle, hold the library,
// swap the bundles and relaunch. The delegate hears each step on the main
// queue, in that order; every cycle ends with exactly one "finished", and a
// failure after the download began reports "aborted" first. Nothing
// downloaded is unpacked before its signature verifies.
#pragma once
#include "queues/MainQueue.hpp"
#include "updates/UpdateFeed.hpp"
#include "updates/YorvUpdaterDelegate.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace shell {

class UpdateEngine {
 public:
  struct Setup {
    std::string bundlePath;        // the running bundle, captured once
    std::string bundleIdentifier;  // an update must carry the same
    std::string currentBuild;      // ShellBuild.number
    std::string feedURL;
    std::string publicKey;         // base64 of the raw 32-byte Ed25519 key
    std::string temporaryFolder;   // the user's private folder on disk, for the download
  };
  struct Ports {
    // Runs the task on the main queue and waits for it.
    std::function<void(const Task&)> onMain;
    // Asks the person whether to install the item (on the main queue).
    std::function<bool(const UpdateFeed::Item&)> confirm;
    // Puts the staged bundle at the bundle's path and the old one at the
    // staged path; nothing, or why not (both left as they were).
    std::function<std::optional<std::string>(const std::string& staged, const std::string& bundle)> swap;
    // Starts the new build once this process has gone (on the main queue).
    std::function<void(const std::string& bundlePath)> relaunch;
  };
  static Ports standardPorts();

  struct Outcome {
    enum class Kind { upToDate, declined, installed, failed };
    Kind kind = Kind::failed;
    std::string message;
  };

  UpdateEngine(Setup setup, Ports ports);

  // Runs one whole cycle on the calling thread (never the main one).
  Outcome runCycle(YorvUpdaterDelegate& delegate, bool userInitiated);

  // Exchanges the two paths atomically; where the file system refuses that,
  // two renames, the first undone when the second fails.
  static std::optional<std::string> swapBundles(const std::string& staged, const std::string& bundle);

  // The folders carried over from the running bundle: links to this
  // machine's PostgreSQL and python3, never part of an update.
  // The largest download an update may be.
  static constexpr std::uint64_t maxDownloadBytes = std::uint64_t{1} << 30;

  static constexpr const char* machineLinks[] = {"Contents/Resources/pgsql", "Contents/Resources/runtime"};

 private:
  Setup setup_;
  Ports ports_;
};

}  // namespace shell
