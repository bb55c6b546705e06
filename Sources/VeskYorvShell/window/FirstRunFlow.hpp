// The main window's first-run pages: which one the page choice puts up for a
// managed library (the setup progress page, then the registered steps: the
// sources page and "Finish setting up"), the existing-library page on
// demand, and what the pages post to "veskOnboard" and "veskSources".
//
// It draws into the controller it is attached to and holds it weakly. Page
// messages arrive on the main queue; their helper work runs one at a time on
// the controller's onboarding queue, each reply is built there, right after
// the call it describes, and evaluated back on the main queue. While any of
// that work is out, the controller's `onboardingBusy` keeps the status
// refresh from replacing the page under it.
#pragma once
#include "queues/LocalNotifications.hpp"
#include "queues/MainTimer.hpp"
#include "integrations/MCPRegistrationModel.hpp"
#include "integrations/skills/SkillInstall.hpp"
#include "onboarding/FinishSetup.hpp"
#include "onboarding/LibrarySetupModel.hpp"
#include "onboarding/Onboarding.hpp"
#include "onboarding/SourcesStep.hpp"
#include "window/StatusWindowController.hpp"

#include <nlohmann/json_fwd.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace shell {

class FirstRunFlow : public std::enable_shared_from_this<FirstRunFlow> {
 public:
  struct Options {
    // Where the finish page reads and Connect puts the agent skills; the
    // running shell's own place when unset.
    std::function<SkillInstall::Place()> skillPlace;
    // The client tools of Connect and how they are found; the registration
    // model's own when unset.
    MCPRegistrationModel::Run run;
    MCPRegistrationModel::Executable executable;
  };

  // Time-outs of the first-run models' requests, and how long a page that
  // succeeded stays up before the window moves on.
  static constexpr double librarySetupTimeout = 240;
  static constexpr double sourcesTimeout = 120;
  static constexpr double registrationTimeout = 20;
  static constexpr double topicsTimeout = 30;
  static constexpr double runtimeTimeout = 60;  // as the tray's Start waits
  static constexpr double attachLeavesAfter = 1.2;
  static constexpr double sourcesLeaveAfter = 1.6;

  static std::shared_ptr<FirstRunFlow> make(Options options = {});
  ~FirstRunFlow();

  // Sets the controller's onboarding, sources and first-run flows to this
  // one; the flows keep it.
  void fill(StatusWindowController::Flows& flows);
  // The controller whose window the pages go into (made with those flows);
  // registers the "sources" and "finish-setup" steps that show its pages.
  void attach(const std::shared_ptr<StatusWindowController>& controller);

  // The page choice of a managed library: the setup page until the library
  // is ready, then the first step not yet satisfied. False when none is
  // owed and the library's own page may come.
  bool showFirstRun(const yorv::YorvStatus& status);

  void showLibrarySetupPage(const yorv::YorvLibraryState& state);
  // The existing-library page; shown again only when forced.
  void showOnboarding(bool force);
  // The existing-library page, forced, in the window raised: what the
  // Library pane's choose button asks for.
  void showLibrarySetup();
  void showSourcesPage();
  void showFinishPage();

  // What the pages post; bodies are JSON text.
  void handleOnboarding(const std::string& body);
  void handleSources(const std::string& body);

 private:
  explicit FirstRunFlow(Options options) : options_(std::move(options)) {}

  struct Reply;
  void handleFinish(const Onboarding::Request& request);
  // `choice` is the library choice the request came from: an answer that
  // arrives once the person has left it (Cancel, Back, a Go item) or opened
  // it afresh is not shown on the page now up.
  void finishOnboarding(const Onboarding::Request& request, const Reply& reply, int choice);
  // A switch the helper made after the person left its choice: the window
  // says so and shows the library the app is on now.
  void switchedAfterLeaving();
  void finishSources(const Reply& reply, bool saved);
  // The setup page asked for something, so its script has run: the state
  // held for it goes out now, and later ones at once.
  void setupPageAsked(StatusWindowController& controller);
  void sendSetup(StatusWindowController& controller, const nlohmann::json& payload);
  // The agent clients changed as the app heard of them (a keyring locked or
  // unlocked, a credential deleted): the Finish page's rows are drawn again
  // from the page's last facts with the new clients, with no click and no
  // other question to the helper. Held while the page's own work is out.
  void clientsChanged();
  // The library's services as the last status has them: while they do not
  // run, the Finish page says so where it says the library is ready.
  void followLibrary(yorv::YorvPhase phase);

  // Runs `work` on the onboarding queue while the controller lives, then
  // `done` with its answer on the main queue, with the window busy between.
  template <typename T>
  void offMain(std::function<T()> work, std::function<void(FirstRunFlow&, StatusWindowController&, T)> done);
  void showPage(StatusWindowController& controller, const std::string& html);
  void call(StatusWindowController& controller, const char* function, const nlohmann::json& payload);
  void log(const std::string& line) const;
  std::string appHome() const;
  std::function<StatusWindowController::Reply(const yorv::YorvRequest&, double)> sender() const;

  std::shared_ptr<LibrarySetupModel> librarySetup();
  std::shared_ptr<SourcesModel> sources();
  std::shared_ptr<MCPRegistrationModel> finishMCP();

  Options options_;
  std::weak_ptr<StatusWindowController> controller_;
  std::shared_ptr<LibrarySetupModel> librarySetup_;
  std::shared_ptr<SourcesModel> sources_;
  std::shared_ptr<MCPRegistrationModel> finishMCP_;
  int pending_ = 0;  // work out on the onboarding queue
  int choice_ = 0;   // counts the library choices shown
  std::optional<std::string> loggedStep_;
  // Whether the setup page shown last has run its script, and the call of
  // its function kept until it has.
  bool setupPageReady_ = false;
  std::optional<std::string> heldSetup_;
  // What the Finish page last showed, and whether the clients changed while
  // its work was out.
  std::optional<FinishSetup::Facts> finishFacts_;
  bool finishRowsBehind_ = false;
  // What the Finish page says of the library now, and whether it said
  // stopped since it was put up (so starting again is said too).
  std::optional<FinishSetup::Library> library_;
  bool stopSeen_ = false;
  std::optional<LocalNotifications::Token> clientsObserver_;
  MainTimer attachTimer_;
  MainTimer sourcesTimer_;
};

}  // namespace shell
