// The Integrations pane without its widgets: the pane's state (the helper's
// last word on the clients, the instructions each row can copy, which
// switches may change, the scan's findings, a publication failure, the one
// busy flag) and every action, turned into one view state that the Qt layer
// draws as it is. Actions run their work on a background executor, one at a
// time across all rows, and come back on the main queue.
#pragma once
#include "YorvCopy.hpp"
#include "YorvMCPClient.hpp"
#include "connections/AgentClientState.hpp"
#include "connections/AgentConnections.hpp"
#include "queues/MainQueue.hpp"
#include "queues/MainTimer.hpp"
#include "integrations/MCPRegistrationModel.hpp"
#include "integrations/pane/ConnectionFindings.hpp"
#include "integrations/pane/MCPRowState.hpp"
#include "product/PaneText.hpp"

#include <algorithm>
#include <array>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace shell {

class PasteboardPort;

// What the pane asks of the registration model and its ledgers; the live one
// wraps MCPRegistrationModel, tests script their own. Actions are called on
// the background executor, the ledger reads on the main queue.
class MCPPaneModel {
 public:
  virtual ~MCPPaneModel() = default;
  virtual MCPRegistrationResult refresh() = 0;
  // The person's own Refresh at a row: a keyring that keeps a credential
  // locked may ask them to unlock it, once.
  virtual MCPRegistrationResult refreshUnlocking() { return refresh(); }
  virtual std::vector<yorv::YorvMCPClientStatus> clients() const = 0;
  virtual MCPRegistrationResult connect(yorv::YorvMCPClient client) = 0;
  virtual MCPRegistrationResult test(yorv::YorvMCPClient client) = 0;
  virtual MCPRegistrationResult rotate(yorv::YorvMCPClient client) = 0;
  virtual MCPRegistrationResult remove(yorv::YorvMCPClient client) = 0;
  virtual MCPRegistrationResult setWrite(yorv::YorvMCPClient client, bool on) = 0;
  virtual MCPRegistrationResult turnOnWiki() = 0;
  virtual MCPRegistrationResult turnOffWiki() = 0;
  virtual std::string skillsLine(yorv::YorvMCPClient client) = 0;
  virtual std::expected<void, std::string> recordIntent(ConnectionIntent intent, yorv::YorvMCPClient client,
                                                        const std::string& configPath, double now) = 0;
  virtual std::string scannedConfigPath(yorv::YorvMCPClient client) = 0;
  virtual std::optional<std::string> readScanSnapshot() = 0;
  virtual std::optional<std::string> launcherLastStarted(yorv::YorvMCPClient client) = 0;
  virtual MCPRegistrationModel::SavedScanRoots saveScanRoots(const std::vector<std::string>& paths) = 0;
};

// The registration model itself, with the ledgers' static members.
class LiveMCPPaneModel : public MCPPaneModel {
 public:
  explicit LiveMCPPaneModel(MCPRegistrationModel::Send send);
  MCPRegistrationResult refresh() override;
  MCPRegistrationResult refreshUnlocking() override;
  std::vector<yorv::YorvMCPClientStatus> clients() const override;
  MCPRegistrationResult connect(yorv::YorvMCPClient client) override;
  MCPRegistrationResult test(yorv::YorvMCPClient client) override;
  MCPRegistrationResult rotate(yorv::YorvMCPClient client) override;
  MCPRegistrationResult remove(yorv::YorvMCPClient client) override;
  MCPRegistrationResult setWrite(yorv::YorvMCPClient client, bool on) override;
  MCPRegistrationResult turnOnWiki() override;
  MCPRegistrationResult turnOffWiki() override;
  std::string skillsLine(yorv::YorvMCPClient client) override;
  std::expected<void, std::string> recordIntent(ConnectionIntent intent, yorv::YorvMCPClient client,
                                                const std::string& configPath, double now) override;
  std::string scannedConfigPath(yorv::YorvMCPClient client) override;
  std::optional<std::string> readScanSnapshot() override;
  std::optional<std::string> launcherLastStarted(yorv::YorvMCPClient client) override;
  MCPRegistrationModel::SavedScanRoots saveScanRoots(const std::vector<std::string>& paths) override;

 private:
  mutable std::mutex lock_;  // the model is used by one action at a time, its list read from the main queue
  MCPRegistrationModel model_;
};

struct MCPRowView {
  PaneText state{"checking\u2026"};
  PaneText result;
  PaneText headline{"Checking\u2026", PaneTone::label};
  std::string times, profile;
  std::optional<std::string> coverage;  // Claude Code only
  std::string entries;                  // hidden when empty
  bool writeOn = false;
  bool writeUnknown = false;  // neither on nor off: not read since the start
  bool writeEnabled = false;
  std::string writeNote, skills;
  std::map<ConnectionRowPlan::Action, bool> visible;  // every action's button
  std::string notNowTitle = "Not now";
  bool copyEnabled = false;
  bool enabled = true;  // every other control of the row
  bool operator==(const MCPRowView&) const = default;
};

struct MCPWikiView {
  PaneText state{"checking\u2026"};
  PaneText result;
  std::optional<std::string> command;  // the command, its introduction and Copy command hidden without one
  bool turnOnVisible = true;
  bool turnOffVisible = true;
  bool pushOn = false;
  bool pushEnabled = false;
  std::string pushNote;
  bool copyCommandEnabled = false;
  bool enabled = true;  // Turn on and Turn off
  bool operator==(const MCPWikiView&) const = default;
};

struct MCPPaneView {
  std::string pathLabel;
  bool notify = true;
  bool allowNotificationsVisible = false;
  bool allowNotificationsEnabled = true;
  std::map<yorv::YorvMCPClient, MCPRowView> rows;  // Claude Code and Codex
  MCPWikiView wiki;
  std::string wikiCaveat;
  bool operator==(const MCPPaneView&) const = default;
};

class MCPSettingsPresenter : public std::enable_shared_from_this<MCPSettingsPresenter> {
 public:
  enum class Rescan { none, background, manual };

  struct Ports {
    std::shared_ptr<MCPPaneModel> model;
    std::shared_ptr<Executor> background;  // where an action's work and refresh run
    std::function<void(bool manual)> requestScan;  // default: the shared scheduler
    std::function<double()> now;                   // default: ShellClock::now
    std::function<std::string()> home;             // default: $HOME, else the account's home
    std::function<std::string()> noticePath;       // default: <app home>/state/connection-notice.json
    std::function<std::optional<AgentConnectionsReading>()> reading;  // default: AgentConnectionsStore::latest
    // Whether a reading is on its way. Default: AgentConnectionsStore::awaited
    // with the store's reading, and always with a reading of a port's own.
    std::function<bool()> readingAwaited;
    // Whether the library answered its last health check. Default:
    // AgentConnectionsStore::answered with the store's reading, and never
    // with a reading of a port's own.
    std::function<bool()> libraryAnswered;
    // Default: ConnectionFaultWatcher::shared, else the record file directly.
    std::function<void(bool, std::function<void(std::expected<void, std::string>)>)> setNotify;
    std::function<void(std::function<void(std::optional<bool>)>)> askPermission;  // default: YorvNotifier
    std::function<void(bool)> permissionAnswered;                                  // default: the fault watcher
    std::function<void(const std::string&)> copy;                                  // the clipboard
    std::function<void(const std::string&)> reveal;                                // shows a file or its folder
    std::function<void(const std::string&)> log;                                   // default: AppLog::write
  };

  // A Connect or Rotate still running this long may be waiting on the
  // keyring's password prompt; its line says so from then on.
  static constexpr double keyringNoteAfter = 3;
  static constexpr const char* keyringNote = yorv::YorvCopy::keyringWaiting;
  // A locked client's Refresh whose keyring prompt was cancelled or not
  // answered: said at the row where it was asked.
  static constexpr const char* refreshPromptCancelled =
      "The keyring stayed locked: its password prompt was cancelled or not answered";

  static constexpr const char* foldersPrompt = "Check These Folders";
  static constexpr const char* foldersMessage =
      "Ombrel Viraro will read the .mcp.json files of your Claude Code projects inside these folders, and no "
      "others: they replace any folders chosen before. It never changes them.";

  // Fills the defaults. Call start() next.
  static std::shared_ptr<MCPSettingsPresenter> make(Ports ports, std::function<void(const MCPPaneView&)> draw);
  ~MCPSettingsPresenter();

  // Main queue: the first refresh, synchronously, the first drawing and the
  // four observers (removed when the presenter goes).
  void start();

  // A sender's tag to its client: 0 Claude Code, 1 Codex, anything past the
  // last client the wiki.
  static yorv::YorvMCPClient client(int tag);

  // The actions, main queue only.
  void connect(yorv::YorvMCPClient client);
  void test(yorv::YorvMCPClient client);
  void rotate(yorv::YorvMCPClient client);
  void remove(yorv::YorvMCPClient client);
  void refreshScan(yorv::YorvMCPClient client);
  void notNow(yorv::YorvMCPClient client);
  void toggleWrite(yorv::YorvMCPClient client, bool on);
  void turnOnWiki();
  void turnOffWiki();
  void copyInstructions(yorv::YorvMCPClient client);
  void copyWikiCommand();
  void reveal(yorv::YorvMCPClient client);
  // The folders chosen in the project-folder panel.
  void foldersChosen(const std::vector<std::string>& paths);
  void toggleNotify(bool on);
  void askForNotifications();
  // Runs on every change the pane may show; the tab calls it when shown.
  void redrawConnections();
  // What the pane reads changed behind it (a Connect or Remove of the
  // Finish page): asks the helper again on the background executor and
  // draws its answer, the skills of each row with it, as after an action of
  // its own but with no line at any row. One at a time, a later wish asked
  // once after it; an answer that comes while an action of the pane runs is
  // dropped (the action's own end draws a newer one).
  void runAgain();

  const MCPPaneView& view() const { return view_; }
  bool busy() const { return busy_; }
  const std::map<yorv::YorvMCPClient, std::string>& pendingInstructions() const { return pending_; }
  const std::map<yorv::YorvMCPClient, std::string>& stateInstructions() const { return stateInstructions_; }
  const std::optional<std::string>& wikiCommandText() const { return wikiCommand_; }
  // The configuration file a reveal button shows for the client.
  std::string revealPath(yorv::YorvMCPClient client) const;

 private:
  using Work = std::function<MCPRegistrationResult(yorv::YorvMCPClient)>;
  MCPSettingsPresenter(Ports ports, std::function<void(const MCPPaneView&)> draw);
  void act(yorv::YorvMCPClient client, const std::string& working, Rescan rescan, Work work);
  void finish(yorv::YorvMCPClient client, const MCPRegistrationResult& result, const MCPRegistrationResult& refresh,
              std::vector<yorv::YorvMCPClientStatus> statuses, Rescan rescan);
  void show(yorv::YorvMCPClient client, const MCPRegistrationResult& result, bool keepingInstructions);
  void redrawStates(const std::optional<MCPRegistrationResult>& refresh);
  void redrawWiki(const std::optional<MCPRegistrationResult>& refresh);
  void setEnabled(bool on);
  void refreshCopy(yorv::YorvMCPClient client);
  std::optional<yorv::YorvMCPClientStatus> status(yorv::YorvMCPClient client) const;
  std::string scannedConfigPath(yorv::YorvMCPClient client) const;
  std::string noticePathNow() const;
  void drawNow();
  // Hands the helper's last list of clients to the rest of the app.
  void shareStatuses();
  // Takes the clients' newest list. Each client whose state it changes, or
  // whose launcher connected since (the client used it), has the library's
  // check of it made stale, and the library asked again.
  void adopt(std::vector<yorv::YorvMCPClientStatus> statuses);
  // The client's configuration changed: the library's check of it waits
  // for a scan asked after that, and for its reading.
  void configurationChanged(yorv::YorvMCPClient client);
  void scanEnded(const LocalNotifications::UserInfo& info);
  void libraryAnswered();
  void ranAgain(const MCPRegistrationResult& refresh, std::vector<yorv::YorvMCPClientStatus> statuses);

  Ports ports_;
  std::function<void(const MCPPaneView&)> draw_;
  MCPPaneView view_;
  std::vector<yorv::YorvMCPClientStatus> statuses_;
  std::map<yorv::YorvMCPClient, std::string> pending_;
  std::map<yorv::YorvMCPClient, std::string> stateInstructions_;
  std::map<yorv::YorvMCPClient, bool> writeEnabled_;
  std::map<yorv::YorvMCPClient, ConnectionRowPlan::Found> found_;
  // The findings each row last showed with the library's reading of them.
  std::map<yorv::YorvMCPClient, ConnectionRowPlan::Found> settled_;
  std::map<yorv::YorvMCPClient, AgentConnectionClientReading> settledReading_;
  // When each client was last seen taken out while the pane was open.
  std::map<yorv::YorvMCPClient, double> removedAt_;
  std::optional<std::string> publishFailure_;
  std::optional<std::string> wikiCommand_;
  bool busy_ = false;
  bool runningAgain_ = false;
  bool runAgainOwed_ = false;
  // Turns a Connect's or Rotate's line into the keyring's, while it waits.
  MainTimer keyringNote_;
  // The client's state when its row's result line was drawn: the line goes
  // once the state is another, so no earlier outcome stands under a later
  // headline.
  std::map<yorv::YorvMCPClient, AgentClientState::Kind> resultShownWith_;
  void noteKeyringAfterAWhile(yorv::YorvMCPClient client);
  // The clients whose library's check is older than their last change:
  // their headline says their state until the library answers a check asked
  // after `asked` (AgentConnectionsStore's numbering), and, when the change
  // was of their configuration, after a scan has published it.
  struct Stale {
    std::uint64_t asked = 0;
    bool scanOwed = false;
    // The Connect or Remove that changed the configuration has said it is
    // done; until then only a scan that finds what the state says settles
    // it (the helper registers a client before its configuration is written).
    bool written = false;
  };
  std::map<yorv::YorvMCPClient, Stale> stale_;
  // Configurations changed while an action of this pane ran; made stale
  // when it ends.
  std::set<yorv::YorvMCPClient> changedMeanwhile_;
  // Each client's write switch as last read with its credential: the
  // keyring keeps it locked with the credential, and it stands meanwhile.
  std::map<yorv::YorvMCPClient, bool> savedWrite_;
  std::vector<LocalNotifications::Token> observers_;
};

}  // namespace shell
