// The main window's roads for the library page's actions: facts sent into
// the page when it loads and on "measure" (and the backup status every
// second while a backup or restore runs), the export copy, the review and
// confirmation of a waiting library update, ending a stuck statement, and
// the seven backup actions handed to LibraryBackupUI. Every road ends in
// result calls into the page; helper calls run on the user-initiated queue
// through a helper client of their own, and their outcome comes back on the
// main queue, dropped once the flow has gone.
#pragma once
#include "settings/LibraryBackupUI.hpp"
#include "settings/LibraryBridge.hpp"
#include "window/WindowPorts.hpp"

#include "YorvStatus.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace shell {

class LibraryFlow : public std::enable_shared_from_this<LibraryFlow> {
 public:
  struct Ports {
    WebViewPort* web = nullptr;
    DialogsPort* dialogs = nullptr;
    // The loaded library web interface's base address, if one is loaded.
    std::function<std::optional<std::string>()> loadedURL;
    std::function<std::optional<yorv::YorvStatus>()> lastStatus;
    std::string appHome;  // the library folder when no status is known
    std::string home;     // the user's home, for the cloud refusal
    // A new helper client per action; send is transport then version check.
    std::function<LibraryBackupUI::Send()> makeClient;
    std::shared_ptr<Executor> background;
    std::function<double()> now;
    std::function<void(const std::string&)> log;
    // Waits the given seconds on a background thread; a real sleep when unset.
    std::function<void(double)> wait;
    LibraryBridge::IsUbiquitous isUbiquitous = LibraryBridge::neverUbiquitous;
  };

  static constexpr double factsTimeout = 20;
  static constexpr double exportTimeout = 3700;
  static constexpr double migrateTimeout = 240;
  static constexpr double endQueryTimeout = 60;
  // While a backup or restore runs, the page is sent its status this often,
  // so its progress moves in place.
  static constexpr double followInterval = 1;

  static std::shared_ptr<LibraryFlow> make(Ports ports);

  // A click message the router let through (the text the click script sent).
  void handle(const std::string& text);
  // A main-frame load finished: facts go to the library page.
  void pageLoaded();
  void sendFacts();

  bool exportBusy() const { return exportBusy_; }
  bool migrateBusy() const { return migrateBusy_; }
  bool endQueryBusy() const { return endQueryBusy_; }

 private:
  explicit LibraryFlow(Ports ports) : ports_(std::move(ports)) {}
  using Reply = LibraryBackupUI::Reply;
  // Sends on the background queue; `then` runs on the main queue while the
  // flow exists.
  void ask(yorv::YorvRequest request, double timeout, std::function<void(LibraryFlow&, const Reply&)> then);
  void post(LibraryBridge::Action action, bool ok, const std::string& text);
  void log(const std::string& line) const;
  bool onLibraryPage() const;
  std::string libraryFolder() const;
  void exportCopy();
  void reviewUpdate();
  void confirmUpdate(const LibraryBridge::MigrateReview& review);
  void endStuckQuery(const std::string& text);
  void confirmEnd(const yorv::YorvEndQueryRequest& request, const std::string& text);
  void followRunning();

  Ports ports_;
  bool exportBusy_ = false;
  bool migrateBusy_ = false;
  bool endQueryBusy_ = false;
  bool following_ = false;  // a status request of followRunning is on its way
  // The backup status the page was last sent: where its panels start, and
  // whether the keyring is yet to make the backup key.
  std::optional<yorv::YorvBackupStatus> lastBackup_;
};

}  // namespace shell
