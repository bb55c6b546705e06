/*
 * Chooses which setup page the window shows before the application and answers what those pages
 * send. Each status enters through showFirstRun, which puts up the library setup page or the next
 * onboarding step, or clears the way for the application. Messages from the pages are decoded on
 * the main queue, their work runs on the onboarding queue through offMain, and the answer returns
 * to the main queue to call a page function. The page flags on the controller, `choice_` and
 * `pending_` decide whether a late answer still counts, and so are touched on the main queue
 * alone.
 */
#include "window/FirstRunFlow.hpp"
#include "connections/AgentCredentials.hpp"

#include "queues/MainQueue.hpp"
#include "helperclient/HelperClient.hpp"
#include "onboarding/OnboardingFlow.hpp"
#include "state/ShellState.hpp"
#include "web/WebBridge.hpp"
#include "web/WebNavigationPolicy.hpp"

#include "YorvJSON.hpp"
#include "YorvPages.hpp"
#include "YorvStatus.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>

namespace shell {

using nlohmann::json;
using yorv::YorvOp;

// An answer built on the onboarding queue for the main queue: the payload of
// the page function, and what the main queue does besides.
struct FirstRunFlow::Reply {
  json payload;
  // Tells handleOnboarding's main-queue half where the payload goes: true sends it through
  // sendSetup, false through finishOnboarding.
  bool setup = false;  // a library state for window.__veskSetup
  bool ok = false;     // the result's kind was ok
  std::optional<std::string> line;
  std::optional<FinishSetup::Facts> facts;  // the Finish page's, when the reply carries its rows
  std::optional<FinishSetup::Note> note;    // the Finish page's, with its rows
  // Set even when the start failed, since the controller is told of either outcome; empty for
  // every other action.
  std::optional<StatusWindowController::Reply> runtime;  // the answer to the page's Start
};

namespace {

// Packs the lookups FinishSetup::gather needs into callables. They hold copies of the place or its
// environment, because they are called on the onboarding queue after the caller's own variables
// may be gone.
FinishSetup::Skills skillsOf(const SkillInstall::Place& place) {
  FinishSetup::Skills skills;
  skills.environment = place.environment;
  skills.connectedClients = [place] {
    const auto clients = SkillInstall::connectedClients(place);
    return std::set<yorv::YorvMCPClient>(clients.begin(), clients.end());
  };
  skills.root = [environment = place.environment](yorv::YorvMCPClient client) {
    return SkillInstall::root(client, environment);
  };
  skills.wanted = [](const yorv::YorvPages& pages, bool connected) { return SkillInstall::wanted(pages, connected); };
  return skills;
}

// Sends "entities.set" and turns the answer into the finish page's note.
FinishSetup::Note topicsNote(const StatusWindowController::Reply& reply) {
  if (!reply) return {"bad", "Topics did not change", reply.error()};
  // Success needs both an ok answer and a Topics report in it. A report that leaves `enabled`
  // unset reads as "Topics are off", because only an explicit true compares equal.
  if (reply->ok && reply->entities)
    return {"ok", reply->entities->enabled == std::optional<bool>(true) ? "Topics are on" : "Topics are off",
            reply->entities->note.value_or("")};
  return {"bad", "Topics did not change", reply->error.value_or("the helper sent no Topics report")};
}

}  // namespace

// Creates the flow already owned by a shared_ptr, which fill, attach and offMain rely on:
// shared_from_this throws std::bad_weak_ptr on an object no shared_ptr owns.
std::shared_ptr<FirstRunFlow> FirstRunFlow::make(Options options) {
  return std::shared_ptr<FirstRunFlow>(new FirstRunFlow(std::move(options)));
}

void FirstRunFlow::fill(StatusWindowController::Flows& flows) {
  // The controller keeps its flows and so this one; this one holds the
  // controller only weakly.
  auto self = shared_from_this();
  flows.onboarding = [self](const std::string& body) { self->handleOnboarding(body); };
  flows.sources = [self](const std::string& body) { self->handleSources(body); };
  flows.firstRun = [self](const yorv::YorvStatus& status) { return self->showFirstRun(status); };
}

FirstRunFlow::~FirstRunFlow() {
  if (clientsObserver_) LocalNotifications::center().removeObserver(*clientsObserver_);
}

// Must run before a model is first used: sender() copies the controller's send function when the
// model is built and the model is kept, so one built earlier would answer "the window is gone" for
// good. A second call swaps the controller and registers the steps again but keeps the one
// observer.
void FirstRunFlow::attach(const std::shared_ptr<StatusWindowController>& controller) {
  controller_ = controller;
  std::weak_ptr<FirstRunFlow> weak = shared_from_this();
  if (!clientsObserver_)
    clientsObserver_ = LocalNotifications::center().addObserver(std::string(AgentCredentialStore::didChange), [weak] {
      if (auto self = weak.lock()) self->clientsChanged();
    });
  SourcesStep::registerSteps([weak] { auto self = weak.lock(); return self ? self->appHome() : std::string(); },
                             [weak] {
                               if (auto self = weak.lock()) self->showSourcesPage();
                             },
                             [weak] {
                               if (auto self = weak.lock()) self->showFinishPage();
                             });
}

// ---------------------------------------------------------------- plumbing

void FirstRunFlow::log(const std::string& line) const {
  if (auto controller = controller_.lock(); controller && controller->ports().log) controller->ports().log(line);
}

std::string FirstRunFlow::appHome() const {
  auto controller = controller_.lock();
  return controller ? controller->ports().appHome : std::string();
}

// Returns a callable that outlives this call and holds no strong reference to the flow or the
// controller. With the controller gone or no send function, the request fails with a sentence
// instead of calling an empty std::function, which would throw.
std::function<StatusWindowController::Reply(const yorv::YorvRequest&, double)> FirstRunFlow::sender() const {
  auto controller = controller_.lock();
  std::weak_ptr<StatusWindowController> weak = controller;
  auto send = controller ? controller->ports().send : nullptr;
  // The models send from the onboarding queue: the controller is only looked
  // at, never kept, so it is never released there.
  return [weak, send](const yorv::YorvRequest& request, double timeout) -> StatusWindowController::Reply {
    if (weak.expired() || !send) return std::unexpected(std::string("the window is gone"));
    return send(request, timeout);
  };
}

std::shared_ptr<LibrarySetupModel> FirstRunFlow::librarySetup() {
  if (!librarySetup_)
    librarySetup_ = std::make_shared<LibrarySetupModel>(
        [send = sender()](const yorv::YorvRequest& request) { return send(request, librarySetupTimeout); });
  return librarySetup_;
}

std::shared_ptr<SourcesModel> FirstRunFlow::sources() {
  if (!sources_)
    sources_ = std::make_shared<SourcesModel>(
        [send = sender()](const yorv::YorvRequest& request) { return send(request, sourcesTimeout); });
  return sources_;
}

// Built on the first Connect and kept. The wait for each request comes from HelperClient::waitFor,
// with registrationTimeout as its input, rather than one fixed time for all as in the two models
// above.
std::shared_ptr<MCPRegistrationModel> FirstRunFlow::finishMCP() {
  if (!finishMCP_) {
    finishMCP_ = std::make_shared<MCPRegistrationModel>(
        [send = sender()](const yorv::YorvRequest& request) {
          return send(request, HelperClient::waitFor(request, registrationTimeout));
        },
        options_.run, options_.executable);
    if (options_.skillPlace) finishMCP_->skillPlace = options_.skillPlace();
  }
  return finishMCP_;
}

// Runs `work` on the onboarding queue and `done` on the main queue, and must itself be called on
// the main queue, since `pending_` is not locked. `work` must not touch the flow or the
// controller: it gets what it needs by capture. If the controller goes before `work` starts,
// neither runs; if the flow or the controller goes later, the answer is dropped.
template <typename T>
void FirstRunFlow::offMain(std::function<T()> work,
                           std::function<void(FirstRunFlow&, StatusWindowController&, T)> done) {
  auto controller = controller_.lock();
  if (!controller) return;
  ++pending_;
  controller->onboardingBusy = true;
  std::weak_ptr<FirstRunFlow> weakSelf = shared_from_this();
  std::weak_ptr<StatusWindowController> weakController = controller;
  controller->ports().onboardingQueue->post([weakSelf, weakController, work = std::move(work), done = std::move(done)] {
    if (weakController.expired()) return;
    // std::function needs a closure that can be copied, so the answer sits behind a shared_ptr; it
    // can be moved out below because the posted closure runs once.
    auto answer = std::make_shared<T>(work());
    MainQueue::post([weakSelf, weakController, answer, done] {
      auto self = weakSelf.lock();
      auto controller = weakController.lock();
      if (!self || !controller) return;
      // Lowered before `done` runs, so that a `done` which calls clientsChanged sees only the
      // other work still under way. With two jobs out, the first to return leaves `pending_` at 1
      // and the window busy; the second makes it 0 and clears the flag.
      self->pending_ = std::max(0, self->pending_ - 1);
      controller->onboardingBusy = self->pending_ > 0;
      done(*self, *controller, std::move(*answer));
    });
  });
}

// Replaces whatever the window shows with a page of the shell's own. The navigation marks describe
// the page being replaced; left in place, a later refresh could take the library page for still
// loaded and leave this one up.
void FirstRunFlow::showPage(StatusWindowController& controller, const std::string& html) {
  auto& navigation = controller.navigation();
  navigation.loadedURL.reset();
  navigation.lastToken.reset();
  navigation.pinnedWebPort.reset();
  controller.lastRecoveryPage.reset();
  controller.ports().web->showShellPage(html);
}

void FirstRunFlow::call(StatusWindowController& controller, const char* function, const json& payload) {
  controller.ports().web->evaluate(WebBridge::call(function, payload), {});
}

// ---------------------------------------------------------------- page choice

bool FirstRunFlow::showFirstRun(const yorv::YorvStatus& status) {
  auto controller = controller_.lock();
  if (!controller) return false;
  if (!status.libraryState.isReady()) {
    loggedStep_.reset();
    showLibrarySetupPage(status.libraryState);
    return true;
  }
  // Cleared as soon as the library is ready, so that a later status which is not ready draws the
  // setup page afresh instead of sending progress to a page that has been replaced.
  controller->setupPageShown = false;
  if (const auto step = OnboardingFlow::nextStep(status)) {
    const auto reason = SourcesStep::reasonToAskAgain(status);
    const std::string line =
        "onboarding step " + step->id + (reason ? ": " + *reason : std::string(" before the application"));
    // Said once while it stays the step, not on every poll.
    if (line != loggedStep_) log(line);
    loggedStep_ = line;
    step->show(status);
    // Comes after show(), because showFinishPage resets `library_` and `stopSeen_`; followed the
    // other way round, the phase that came with this status would be forgotten.
    if (controller->finishPageShown) followLibrary(status.phase);
    return true;
  }
  loggedStep_.reset();
  controller->sourcesPageShown = false;
  controller->finishPageShown = false;
  return false;
}

// The first status that is not ready seeds the pages file, where the state calls for it, and puts
// the page up; those after it only send the new state. The reply carries id 0, as no request of
// the page asked for it.
void FirstRunFlow::showLibrarySetupPage(const yorv::YorvLibraryState& state) {
  auto controller = controller_.lock();
  if (!controller) return;
  const std::string home = appHome();
  if (!controller->setupPageShown) {
    controller->setupPageShown = true;
    controller->onboardingShown = false;
    controller->finishPageShown = false;
    if (FinishSetup::seedNewLibraryPages(home, state))
      log(std::string("new library: wrote ") + yorv::YorvPages::relativePath +
          " (show_every_page false, atlas and wiki on)");
    // Must be false before the new page loads: a true left from an earlier setup page would let
    // sendSetup call a function that the new page has not defined yet.
    setupPageReady_ = false;
    showPage(*controller, Onboarding::setupPage());
    log("library setup page shown (state: " + state.name() + ")");
  }
  sendSetup(*controller, Onboarding::setupReply(0, state, home));
}

void FirstRunFlow::sendSetup(StatusWindowController& controller, const json& payload) {
  // The page's function exists once its script has run, which the page says
  // by asking for progress; until then only the latest state is kept.
  std::string script = WebBridge::call("window.__veskSetup", payload);
  if (setupPageReady_) controller.ports().web->evaluate(script, {});
  else heldSetup_ = std::move(script);
}

// Marks the page's script as running and hands over the state held for it. It acts on the first
// ask only; after that sendSetup goes straight to the page, so a held state is never sent twice.
void FirstRunFlow::setupPageAsked(StatusWindowController& controller) {
  if (!controller.setupPageShown || setupPageReady_) return;
  setupPageReady_ = true;
  if (heldSetup_) controller.ports().web->evaluate(*heldSetup_, {});
  heldSetup_.reset();
}

// Without `force` a choice already on screen is left alone; with it the page is drawn again from
// the start. Either way a drawn page counts `choice_` up, which makes answers and timers belonging
// to the earlier one stale.
void FirstRunFlow::showOnboarding(bool force) {
  auto controller = controller_.lock();
  if (!controller || (controller->onboardingShown && !force)) return;
  controller->onboardingShown = true;
  controller->finishPageShown = false;
  ++choice_;
  const auto report = librarySetup()->current();
  // The welcome step is left out only when a report exists and says a library is recorded; no
  // report yet counts as a first run. In the same way, no status yet counts as not managed.
  const bool welcome = !(report && report->recorded);
  const bool managed = controller->lastStatus && controller->lastStatus->libraryMode == yorv::YorvLibraryMode::managed;
  showPage(*controller, Onboarding::page(welcome, managed));
  log(std::string("onboarding shown (welcome step: ") + (welcome ? "true" : "false") +
      ", on a managed library: " + (managed ? "true" : "false") + ")");
}

void FirstRunFlow::showLibrarySetup() {
  showOnboarding(true);
  if (auto controller = controller_.lock()) controller->raise();
  log("window raised");
}

// Does nothing while the page is up, so polls don't reload it and lose what the person has ticked.
// Clearing the other flags matters as much: handlers read them to tell whose page is in the
// window.
void FirstRunFlow::showSourcesPage() {
  auto controller = controller_.lock();
  if (!controller || controller->sourcesPageShown) return;
  controller->sourcesPageShown = true;
  controller->onboardingShown = controller->setupPageShown = controller->finishPageShown = false;
  showPage(*controller, SourcesStep::page());
  log("source approval page shown");
}

void FirstRunFlow::showFinishPage() {
  auto controller = controller_.lock();
  if (!controller || controller->finishPageShown) return;
  controller->finishPageShown = true;
  controller->sourcesPageShown = controller->onboardingShown = controller->setupPageShown = false;
  // A new page starts from its own words; the status that put it up says
  // at once whether the library runs.
  library_.reset();
  stopSeen_ = false;
  showPage(*controller, FinishSetup::page());
  log("finish setup shown");
}

// ---------------------------------------------------------------- veskOnboard

void FirstRunFlow::handleOnboarding(const std::string& body) {
  const auto parsed = yorv::parseJson(body);
  const auto request = parsed ? Onboarding::decode(*parsed) : std::nullopt;
  if (!request) {
    log("onboarding sent a message this shell does not accept — dropped");
    return;
  }
  if (Onboarding::isFinishAction(request->action)) {
    handleFinish(*request);
    return;
  }
  using Action = Onboarding::Action;
  if (request->action == Action::cancel) {
    // Only the library choice offers it; from any other page it is dropped.
    auto controller = controller_.lock();
    if (!controller || !controller->onboardingShown) {
      log("a Cancel of the library choice arrived while it was not shown — dropped");
      return;
    }
    controller->leaveLibraryChoice(std::nullopt);
    return;
  }
  if (request->action == Action::progress || request->action == Action::retry)
    if (auto controller = controller_.lock()) setupPageAsked(*controller);
  auto model = librarySetup();
  const std::string home = appHome();
  offMain<Reply>(
      [model, home, request = *request]() -> Reply {
        auto answered = [&](const ActionResult& result) {
          return Reply{Onboarding::reply(request.id, ActionResult::pageKind(result.kind), result.headline,
                                         result.detail, model->current()),
                       false, result.kind == ActionResult::Kind::ok, std::nullopt};
        };
        switch (request.action) {
          // Probe and attach read the proposal without a check, so Onboarding::decode has to
          // refuse either action when it comes without one.
          case Action::probe: return answered(model->check(*request.proposal, request.password));
          case Action::attach: return answered(model->use(*request.proposal, request.password));
          case Action::progress: return {Onboarding::setupReply(request.id, model->progress(), home), true};
          case Action::retry: return {Onboarding::setupReply(request.id, model->retry(), home), true};
          default: return answered(model->refresh());
        }
      },
      [request = *request, choice = choice_](FirstRunFlow& self, StatusWindowController& controller, Reply reply) {
        if (!reply.setup) {
          self.finishOnboarding(request, reply, choice);
          return;
        }
        if (controller.setupPageShown) self.sendSetup(controller, reply.payload);
      });
}

// Delivers an answer only to the choice that asked. Say attach is pressed in choice 3 and the
// person leaves and reopens the page as choice 4: 3 differs from 4, so the page is told nothing,
// but a successful attach has already moved the library and goes to switchedAfterLeaving. A
// probe's answer in the same case is just logged and dropped.
void FirstRunFlow::finishOnboarding(const Onboarding::Request& request, const Reply& reply, int choice) {
  auto controller = controller_.lock();
  if (!controller) return;
  const bool attached = reply.ok && request.action == Onboarding::Action::attach;
  if (!controller->onboardingShown || choice != choice_) {
    if (attached) {
      switchedAfterLeaving();
    } else {
      log("an answer of a library choice no longer shown — dropped");
    }
    return;
  }
  call(*controller, "window.__veskOnboard", reply.payload);
  if (!attached) return;
  log("attached — leaving onboarding for the application");
  // The delay leaves the page's success message readable before the application replaces it. The
  // conditions are checked again when the timer fires, since the person can leave or reopen the
  // choice in between.
  attachTimer_ = MainTimer::once(attachLeavesAfter, [weak = weak_from_this(), choice] {
    auto self = weak.lock();
    auto controller = self ? self->controller_.lock() : nullptr;
    // Left meanwhile, the library page is up already; opened afresh, the
    // new choice stays.
    if (!controller || !controller->onboardingShown || choice != self->choice_) return;
    controller->onboardingShown = false;
    controller->refresh(true);
  });
}

// Handles a switch that succeeded after its page was left. The window is refreshed before the
// alert is raised, because the alert's text says the window already shows the new library.
void FirstRunFlow::switchedAfterLeaving() {
  auto controller = controller_.lock();
  if (!controller) return;
  log("the library switch finished after its choice was left — showing the library the app is on now");
  // The library page up may be the one the app has just left: it is loaded
  // again, unless the person has opened the choice once more.
  controller->navigation().loadedURL.reset();
  controller->navigation().lastToken.reset();
  controller->refresh(true);
  if (controller->ports().dialogs)
    controller->ports().dialogs->alert(
        "Ombrel Viraro switched to the library you chose.",
        "The switch was already under way when you left the library choice, so it went ahead. The window now "
        "shows that library. To use another one, click Choose Library\u2026 in Settings \u203a Library.",
        {"OK"}, {});
}

// ---------------------------------------------------------------- the finish page

void FirstRunFlow::handleFinish(const Onboarding::Request& request) {
  auto controller = controller_.lock();
  if (!controller) return;
  // The flag alone is not enough, as the window may have moved to a real address while it is still
  // set; an action is then taken only from an "about" page. A URL that is not known yet passes.
  const auto url = controller->ports().web->currentURL();
  if (!controller->finishPageShown || (url && WebNavigationPolicy::scheme(*url) != "about")) {
    log("a Finish setup action arrived while the card was not shown — dropped");
    return;
  }
  using Action = Onboarding::Action;
  if (request.action == Action::semantic && controller->ports().presentSettings)
    controller->ports().presentSettings("semantic");
  if (request.action == Action::start) log("finish setup asked for start");
  const bool modeKnown = controller->lastStatus && controller->lastStatus->libraryModeKnown();
  const std::string home = appHome();

  if (request.action == Action::finishDone) {
    offMain<bool>(
        [home] {
          // Set before the write and whatever its result, so a marker that cannot be written does
          // not hold the person on the card: the page is left for this run, and the log line tells
          // of the next launch.
          FinishSetup::leftThisRun = true;
          return FinishSetup::write(FinishSetup::Mark::done, home);
        },
        [home](FirstRunFlow& self, StatusWindowController& controller, bool wrote) {
          if (!wrote)
            self.log("finish setup: could not write " + home + "/" + FinishSetup::relativeMarkerPath +
                     "; the card shows again at the next launch");
          // Both the flag and the saved location have to change before refresh(true), which
          // decides from them what the window opens next.
          controller.finishPageShown = false;
          controller.state().location = AppLocation::defaultLocation();
          controller.persistState();
          self.log("finish setup left — opening Today");
          controller.refresh(true);
        });
    return;
  }

  // Null unless the action is Connect and the library mode is known; the worker below turns a null
  // into the "still opening your library" note. The model is made here, on the main queue, because
  // finishMCP() writes a member.
  auto registration = request.action == Action::connect && modeKnown ? finishMCP() : nullptr;
  const auto place = options_.skillPlace ? options_.skillPlace() : SkillInstall::Place::live();
  offMain<Reply>(
      [request, modeKnown, home, registration, place, send = sender()]() -> Reply {
        Reply reply;
        std::optional<FinishSetup::Note> note;
        switch (request.action) {
          case Action::connect:
            if (registration) {
              const auto result = registration->connect(*request.client);
              reply.line = "finish setup: connect " + std::string(yorv::rawValue(*request.client)) + " → " +
                           ActionResult::rawValue(result.kind);
              note = FinishSetup::Note{ActionResult::pageKind(result.kind), result.headline,
                                       FinishSetup::pageDetail(result.detail)};
            } else {
              note = FinishSetup::Note{"warn", "Ombrel Viraro is still opening your library",
                                       "Connect waits until it knows which library it is on. Press it again in a "
                                       "few seconds."};
            }
            break;
          case Action::semantic:
            note = FinishSetup::Note{"ok", "Semantic Search is open in Settings",
                                     "Add your OpenAI key there and read the price before you turn it on. This page "
                                     "reads it again when you come back."};
            break;
          case Action::topics:
            // Only an explicit false sends "off"; any other value turns Topics on.
            note = topicsNote(send(yorv::YorvRequest(YorvOp::entitiesSet, request.on == false ? "off" : "on"),
                                   topicsTimeout));
            break;
          case Action::start: {
            reply.runtime = send(yorv::YorvRequest(YorvOp::start), runtimeTimeout);
            const auto& answer = *reply.runtime;
            if (!answer || !answer->ok)
              note = FinishSetup::Note{"bad", "Ombrel Viraro did not start",
                                       !answer ? answer.error() : answer->error.value_or("no reason given")};
            break;
          }
          default: break;
        }
        // Gathered after the action, so the rows already show what it changed, for instance a
        // client just connected. It runs for failed actions too: every reply redraws the rows
        // along with its note.
        reply.facts = FinishSetup::gather(send, home, skillsOf(place), modeKnown);
        reply.note = note;
        return reply;
      },
      [request](FirstRunFlow& self, StatusWindowController& controller, Reply reply) {
        if (reply.line) self.log(*reply.line);
        // As after the tray's Start: logged, and the window asks for the
        // status, which brings the page's words on the library with it.
        if (reply.runtime) controller.ranRuntime(YorvOp::start, *reply.runtime);
        // The log line and the runtime's outcome above matter even when the card has been left;
        // what follows only serves a card still on screen.
        if (!controller.finishPageShown) return;
        // Filled in here because `library_` belongs to the main queue and may have changed while
        // the worker was gathering.
        reply.facts->library = self.library_;
        self.call(controller, "window.__veskFinish", FinishSetup::reply(request.id, *reply.facts, reply.note));
        // Stored before the credential store is updated: the notice of that update can lead back
        // to clientsChanged, which then compares the new clients with these rows and finds nothing
        // to redraw.
        self.finishFacts_ = std::move(reply.facts);
        // The helper's answer just now is the newest word on the clients:
        // the tray and Integrations hear it too.
        if (self.finishFacts_)
          if (const auto* clients = std::get_if<std::vector<yorv::YorvMCPClientStatus>>(&self.finishFacts_->clients))
            AgentCredentialStore::update(*clients);
        // Makes up for a change that arrived while work was pending. Should other work still be
        // out, clientsChanged sets the flag again and the next answer tries once more.
        if (self.finishRowsBehind_) self.clientsChanged();
      });
}

// Redraws the client rows when the clients changed outside the card. It needs the card on screen,
// a first reply to build on and a known client list; otherwise it does nothing.
void FirstRunFlow::clientsChanged() {
  auto controller = controller_.lock();
  const auto& clients = AgentCredentialStore::latest();
  if (!controller || !controller->finishPageShown || !finishFacts_ || !clients) return;
  // An answer under way brings rows of its own, gathered perhaps before this change, and would
  // overwrite a redraw made now. The change is only remembered until that answer has been drawn.
  if (pending_ > 0) {
    finishRowsBehind_ = true;
    return;
  }
  finishRowsBehind_ = false;
  // A client connected or removed elsewhere (Settings › Integrations) is
  // in the registration ledgers by now: the rows count it with the newest
  // word on the clients.
  const auto place = options_.skillPlace ? options_.skillPlace() : SkillInstall::Place::live();
  const auto ledgers = SkillInstall::connectedClients(place);
  const std::set<yorv::YorvMCPClient> connected(ledgers.begin(), ledgers.end());
  // Null when the last gathering holds something other than a client list; the rows are then
  // redrawn whatever the list says.
  const auto* shown = std::get_if<std::vector<yorv::YorvMCPClientStatus>>(&finishFacts_->clients);
  if (shown && *shown == *clients && finishFacts_->connected == connected) return;
  finishFacts_->clients = *clients;
  finishFacts_->connected = connected;
  // No id of a press: the page keeps its result line and a row's outcome
  // only while that row still says what it said when the outcome came.
  call(*controller, "window.__veskFinish", FinishSetup::reply(0, *finishFacts_, std::nullopt));
  log("finish setup: the agent clients changed; their rows drawn again");
}

// Turns the phase into the card's words on the library and redraws only when they change.
// `stopSeen_` remembers a stop across the start that follows: stopped sets it, starting keeps it,
// and any other phase clears it. A start with no stop seen before it passes false, which lets
// FinishSetup::library tell the two apart.
void FirstRunFlow::followLibrary(yorv::YorvPhase phase) {
  using yorv::YorvPhase;
  if (phase == YorvPhase::stopped || phase == YorvPhase::stopping) stopSeen_ = true;
  const auto library = FinishSetup::library(phase, stopSeen_);
  // Cleared only after the words are chosen, so the first phase after a restart is still judged
  // with the stop in mind.
  if (phase != YorvPhase::stopped && phase != YorvPhase::stopping && phase != YorvPhase::starting) stopSeen_ = false;
  if (library == library_) return;
  library_ = library;
  auto controller = controller_.lock();
  // Before the page's first reply there is nothing to draw again: that
  // reply carries these words.
  if (!controller || !controller->finishPageShown || !finishFacts_) return;
  finishFacts_->library = library_;
  call(*controller, "window.__veskFinish", FinishSetup::reply(0, *finishFacts_, std::nullopt));
  log(std::string("finish setup: the library is ") + std::string(yorv::rawValue(phase)) + "; the page says so");
}

// ---------------------------------------------------------------- veskSources

void FirstRunFlow::handleSources(const std::string& body) {
  const auto parsed = yorv::parseJson(body);
  const auto request = parsed ? SourcesStep::decode(*parsed) : std::nullopt;
  if (!request) {
    log("the approval page sent a message this shell does not accept — dropped");
    return;
  }
  auto model = sources();
  offMain<Reply>(
      [model, request = *request]() -> Reply {
        ActionResult result;
        bool saved = false;
        if (request.action == SourcesStep::Action::discover) {
          result = model->refresh();
        } else if (const auto& report = model->report()) {
          result = model->save(SourcesModel::document(*report, request.rootsEnabled, request.excluded), true);
          // Taken before the refresh below, so it speaks of the save itself. A conflict counts as
          // not saved even when the result is no failure, which keeps the page up for the person
          // to look again.
          saved = result.kind != ActionResult::Kind::failure && !model->conflicted();
          (void)model->refresh();  // the reply shows the approval as stored now
        } else {
          result = SourcesStep::nothingToSave();
        }
        return {SourcesStep::reply(request.id, result, *model, saved), false, saved, std::nullopt};
      },
      [](FirstRunFlow& self, StatusWindowController&, Reply reply) { self.finishSources(reply, reply.ok); });
}

// Sends the reply in every case but leaves the page only after a save; after a refusal or a plain
// discover it stays for another try.
void FirstRunFlow::finishSources(const Reply& reply, bool saved) {
  auto controller = controller_.lock();
  if (!controller) return;
  call(*controller, "window.__veskSources", reply.payload);
  if (!saved) return;
  log("sources approved — leaving onboarding for the application");
  sourcesTimer_ = MainTimer::once(sourcesLeaveAfter, [weak = controller_] {
    if (auto controller = weak.lock()) {
      // Cleared before the refresh because showSourcesPage returns at once while it is set: if the
      // next status still asks for approval, the page has to be drawn anew.
      controller->sourcesPageShown = false;
      controller->refresh(true);
    }
  });
}

}  // namespace shell
