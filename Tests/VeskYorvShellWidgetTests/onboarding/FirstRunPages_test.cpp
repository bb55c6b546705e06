// The first-run pages on a real engine, offscreen, through ShellWebPage: what
// each page posts reaches C++ and decodes as the shell will decode it, the
// replies built by the shell are drawn as text, the checks that keep a page
// from waiting for ever post nothing, and a screenshot of each is kept.
#include "qt/web/ShellWebPage.hpp"

#include "connections/AgentClientState.hpp"
#include "onboarding/FinishSetup.hpp"
#include "YorvCopy.hpp"
#include "onboarding/Onboarding.hpp"
#include "onboarding/SourcesStep.hpp"
#include "state/ShellState.hpp"
#include "support/ShellPageHost.hpp"
#include "support/WidgetTestSupport.hpp"
#include "web/WebBridge.hpp"

#include "YorvLibraryState.hpp"
#include "YorvRoles.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <QCoreApplication>
#include <QTemporaryDir>
#include <QWebEngineProfile>
#include <QWebEngineView>

#include <memory>

namespace {

using nlohmann::json;
using shell::qt::ShellWebPage;
using widgettest::evaluate;
using widgettest::keepGrab;
using widgettest::waitUntil;


// The Finish page's facts with nothing connected and the library's mode known.
shell::FinishSetup::Facts finishFacts() {
  shell::FinishSetup::Facts facts;
  facts.clients = std::vector<yorv::YorvMCPClientStatus>{};
  facts.embed = yorv::YorvEmbedReport{};
  facts.home = "/home/me";
  facts.modeKnown = true;
  return facts;
}

class FirstRunPageTest : public ::testing::Test {
 protected:
  bool show(const std::string& html) {
    host_.posts.clear();
    return host_.load(html);
  }
  QVariant js(const std::string& script) {
    return evaluate(*page_, QString::fromStdString(script)).value_or(QVariant());
  }
  std::string text(const std::string& script) { return js(script).toString().toStdString(); }
  void call(const std::string& function, const json& payload) { js(shell::WebBridge::call(function, payload)); }
  // The n-th post (1-based), waited for, as the JSON the shell decodes; every
  // post comes from the page world and the main frame.
  json post(std::size_t n, const std::string& name) {
    EXPECT_TRUE(waitUntil([&] { return host_.posts.size() >= n; }, 30)) << "no post " << n;
    if (host_.posts.size() < n) return json();
    const auto& p = host_.posts[n - 1];
    EXPECT_EQ(p.name.toStdString(), name);
    EXPECT_EQ(p.world, QStringLiteral("page"));
    EXPECT_TRUE(p.mainFrame);
    EXPECT_TRUE(p.shellDocument);
    return json::parse(p.body.toStdString());
  }
  QString grab(const QString& name) { return widgettest::keepPaintedGrab(*view_, name); }
  // Lets the page run what is queued, then says whether it posted more.
  bool postedBeyond(std::size_t n) {
    js("0");
    QCoreApplication::processEvents();
    js("0");
    return host_.posts.size() > n;
  }

  widgettest::ShellPageHost host_{QStringLiteral("vesk-firstrun"), 900};
  ShellWebPage* page_ = &host_.page();
  QWebEngineView* view_ = &host_.view();
};

TEST_F(FirstRunPageTest, SetupPageAsksForProgressAndDrawsThePhases) {
  ASSERT_TRUE(show(shell::Onboarding::setupPage()));
  auto first = shell::Onboarding::decode(post(1, "veskOnboard"));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->action, shell::Onboarding::Action::progress);
  EXPECT_EQ(first->id, 1);

  using yorv::YorvLibraryState;
  call("window.__veskSetup",
       shell::Onboarding::setupReply(0, YorvLibraryState::failed(yorv::YorvLibraryPhase::migrations, "migration 0007 failed"),
                                     "/home/me/.local/share/vesk"));
  EXPECT_EQ(text("Array.from(document.querySelectorAll('#phases li')).map(function(l){return l.dataset.state;}).join()"),
            "done,done,done,failed,pending,pending,pending");
  EXPECT_EQ(text("document.querySelector('#phases li[data-state=failed]').textContent"), "\u2715failed: Laying out your library");
  EXPECT_EQ(text("document.getElementById('headline').textContent"), "Setup stopped.");
  EXPECT_EQ(text("document.getElementById('detail').className"), "bad");
  EXPECT_EQ(text("document.getElementById('home').textContent"), "Library: /home/me/.local/share/vesk");
  EXPECT_FALSE(js("document.getElementById('retry').hidden").toBool());
  EXPECT_FALSE(grab("first-run-setup-failed").isEmpty());

  js("document.getElementById('retry').click()");
  auto retry = shell::Onboarding::decode(post(2, "veskOnboard"));
  ASSERT_TRUE(retry);
  EXPECT_EQ(retry->action, shell::Onboarding::Action::retry);
  EXPECT_EQ(retry->id, 2);
  EXPECT_EQ(text("document.getElementById('detail').textContent"), "Trying again\u2026");

  call("window.__veskSetup", shell::Onboarding::setupReply(0, YorvLibraryState::ready(9), ""));
  EXPECT_EQ(text("document.getElementById('headline').textContent"), "Your library is ready.");
  EXPECT_TRUE(js("document.getElementById('retry').hidden").toBool());
  EXPECT_EQ(text("document.getElementById('home').textContent"), "");
  js("window.__veskSetup('not json')");
  EXPECT_EQ(text("document.getElementById('headline').textContent"), "Your library is ready.");
}

TEST_F(FirstRunPageTest, ExistingLibraryPageFillsOnlyEmptyFieldsAndPostsTypedValues) {
  ASSERT_TRUE(show(shell::Onboarding::page(false, true)));
  auto status = shell::Onboarding::decode(post(1, "veskOnboard"));
  ASSERT_TRUE(status);
  EXPECT_EQ(status->action, shell::Onboarding::Action::status);

  js("document.getElementById('host').value='db.example'");
  yorv::YorvLibraryReport report;
  report.detected = yorv::YorvLibraryProposal{"/home/me/<b>vesk</b>", {"127.0.0.1", 5433, "vesk_viraro", "vesk"},
                                              std::nullopt};
  call("window.__veskOnboard", shell::Onboarding::reply(1, "warn", "No library has been chosen yet", "x", report));
  EXPECT_EQ(text("document.getElementById('host').value"), "db.example");  // typing is never overwritten
  EXPECT_EQ(text("document.getElementById('corpusRoot').value"), "/home/me/<b>vesk</b>");
  EXPECT_EQ(text("document.getElementById('port').value"), "5433");
  EXPECT_EQ(text("document.getElementById('resultHead').textContent"), "");  // a warn status is not shown

  // A form the decoder would refuse is never posted.
  js("document.getElementById('port').value='70000'; document.getElementById('check').click()");
  EXPECT_FALSE(postedBeyond(1));
  EXPECT_EQ(text("document.getElementById('resultHead').textContent"), "Some fields are missing.");
  EXPECT_EQ(text("document.getElementById('resultDetail').textContent"),
            "Fill in the folder, host, port (1 to 65535), database and user, then try again.");
  EXPECT_FALSE(js("document.getElementById('check').disabled").toBool());

  js("document.getElementById('port').value=' +5433 '; document.getElementById('password').value=' pw ';"
     "document.getElementById('check').click()");
  auto probe = shell::Onboarding::decode(post(2, "veskOnboard"));
  ASSERT_TRUE(probe);
  EXPECT_EQ(probe->action, shell::Onboarding::Action::probe);
  EXPECT_EQ(probe->proposal->postgres.port, 5433);
  EXPECT_EQ(probe->proposal->postgres.host, "db.example");
  EXPECT_EQ(probe->password, std::optional<std::string>(" pw "));
  EXPECT_TRUE(js("document.getElementById('use').disabled").toBool());
  EXPECT_EQ(text("document.getElementById('resultHead').textContent"), "Checking\u2026");

  call("window.__veskOnboard",
       shell::Onboarding::reply(2, "bad", "The database did not answer", "<img src=x onerror=\"document.title='x'\">",
                                std::nullopt));
  EXPECT_EQ(text("document.getElementById('resultDetail').textContent"), "<img src=x onerror=\"document.title='x'\">");
  EXPECT_EQ(js("document.querySelectorAll('img').length").toInt(), 0);
  EXPECT_EQ(text("document.getElementById('result').className"), "result bad");
  EXPECT_FALSE(js("document.getElementById('use').disabled").toBool());
  EXPECT_FALSE(grab("first-run-existing-library").isEmpty());

  js("document.getElementById('use').click()");
  ASSERT_TRUE(shell::Onboarding::decode(post(3, "veskOnboard")));
  call("window.__veskOnboard", shell::Onboarding::reply(3, "ok", "Opened", "/home/me/vesk \u00b7 writes blocked.", std::nullopt));
  EXPECT_FALSE(js("document.getElementById('done').hidden").toBool());
  EXPECT_EQ(text("document.getElementById('doneDetail').textContent"), "/home/me/vesk \u00b7 writes blocked.");
}

// The library choice offers a way back from both its sections, even while a
// check is out; its folder reads as a path of this computer.
TEST_F(FirstRunPageTest, ExistingLibraryPageOffersCancelOnBothSectionsAndALinuxFolder) {
  ASSERT_TRUE(show(shell::Onboarding::page(true, true)));
  EXPECT_FALSE(js("document.getElementById('cancelWelcome').hidden || "
                  "document.getElementById('welcome').hidden").toBool());
  EXPECT_FALSE(grab("first-run-library-choice-welcome").isEmpty());
  js("document.getElementById('cancelWelcome').click()");
  auto cancel = shell::Onboarding::decode(post(1, "veskOnboard"));
  ASSERT_TRUE(cancel);
  EXPECT_EQ(cancel->action, shell::Onboarding::Action::cancel);

  js("document.getElementById('choose').click()");
  ASSERT_TRUE(shell::Onboarding::decode(post(2, "veskOnboard")));  // the library section asks for status
  EXPECT_EQ(text("document.getElementById('corpusRoot').placeholder"), "/home/you/vesk-memory");
  js("['corpusRoot','host','port','database','user'].forEach(function (f, i) {"
     "  document.getElementById(f).value = ['/home/me/vesk', '127.0.0.1', '5433', 'vesk_viraro', 'vesk'][i]; });"
     "document.getElementById('check').click()");
  ASSERT_TRUE(shell::Onboarding::decode(post(3, "veskOnboard")));
  EXPECT_TRUE(js("document.getElementById('check').disabled").toBool()) << "a check is out";
  EXPECT_FALSE(js("document.getElementById('cancel').disabled").toBool());
  EXPECT_FALSE(grab("first-run-library-choice-with-cancel").isEmpty());
  js("document.getElementById('cancel').click()");
  cancel = shell::Onboarding::decode(post(4, "veskOnboard"));
  ASSERT_TRUE(cancel);
  EXPECT_EQ(cancel->action, shell::Onboarding::Action::cancel);
}

TEST_F(FirstRunPageTest, FinishPageDrawsRowsAndPostsItsButtons) {
  ASSERT_TRUE(show(shell::FinishSetup::page()));
  ASSERT_TRUE(shell::Onboarding::decode(post(1, "veskOnboard")));
  EXPECT_EQ(post(1, "veskOnboard")["action"], "finish");

  shell::FinishSetup::Facts facts;
  facts.clients = std::vector<yorv::YorvMCPClientStatus>{};
  facts.embed = yorv::YorvEmbedReport{};
  yorv::YorvEntitiesReport topics;
  topics.libraryMode = yorv::YorvLibraryMode::managed;
  topics.enabled = false;
  facts.topics = topics;
  facts.home = "/home/me";
  facts.modeKnown = true;
  call("window.__veskFinish", shell::FinishSetup::reply(1, facts, std::nullopt));
  EXPECT_EQ(js("document.querySelectorAll('#agents li').length").toInt(), 2);
  EXPECT_EQ(js("document.querySelectorAll('#more li').length").toInt(), 2);
  EXPECT_EQ(text("document.querySelector('#more li[data-id=topics] button').textContent"), "Turn on Topics");

  js("document.querySelector('#more li[data-id=topics] button').click()");
  auto turnOn = shell::Onboarding::decode(post(2, "veskOnboard"));
  ASSERT_TRUE(turnOn);
  EXPECT_EQ(turnOn->action, shell::Onboarding::Action::topics);
  EXPECT_EQ(turnOn->on, std::optional<bool>(true));
  EXPECT_TRUE(js("document.getElementById('done').disabled").toBool());

  topics.enabled = true;
  topics.phase = "ready";
  facts.topics = topics;
  facts.modeKnown = false;
  call("window.__veskFinish", shell::FinishSetup::reply(2, facts, shell::FinishSetup::Note{"ok", "Topics are on", ""}));
  EXPECT_EQ(text("document.getElementById('resultHead').textContent"), "Topics are on");
  EXPECT_EQ(text("document.querySelector('#more li[data-id=topics]').dataset.state"), "done");
  EXPECT_TRUE(js("document.querySelector('#agents li[data-id=codex] button').disabled").toBool());  // held
  EXPECT_FALSE(js("document.getElementById('done').disabled").toBool());
  EXPECT_FALSE(grab("first-run-finish").isEmpty());

  js("document.querySelector('#agents li[data-id=codex] button').click()");
  EXPECT_FALSE(postedBeyond(2));
  js("document.getElementById('done').click()");
  auto done = shell::Onboarding::decode(post(3, "veskOnboard"));
  ASSERT_TRUE(done);
  EXPECT_EQ(done->action, shell::Onboarding::Action::finishDone);
}

// A keyring that keeps Claude Code's credential locked: the Finish page's row
// says so and what to do, and offers Connect, never "Connected.".
TEST_F(FirstRunPageTest, FinishPageSaysALockedKeyringAtItsRow) {
  ASSERT_TRUE(show(shell::FinishSetup::page()));
  ASSERT_TRUE(shell::Onboarding::decode(post(1, "veskOnboard")));
  shell::FinishSetup::Facts facts;
  yorv::YorvMCPClientStatus locked;
  locked.client = "claude-code";
  locked.credential = "locked";
  facts.clients = std::vector<yorv::YorvMCPClientStatus>{locked};
  facts.connected = {yorv::YorvMCPClient::claudeCode};
  facts.embed = yorv::YorvEmbedReport{};
  facts.home = "/home/me";
  facts.modeKnown = true;
  const QImage empty = view_->grab().toImage();
  call("window.__veskFinish", shell::FinishSetup::reply(1, facts, std::nullopt));
  // The rows drawn, not only in the document.
  EXPECT_TRUE(waitUntil([&] { return view_->grab().toImage() != empty; }, 30));
  const std::string row = text("document.querySelector('#agents li[data-id=\"claude-code\"]').textContent");
  EXPECT_NE(row.find("Ombrel Viraro can't read Claude Code's credential because your keyring is locked. Unlock it "
                     "(for example in Passwords and Keys), then try Claude Code again."),
            std::string::npos)
      << row;
  EXPECT_EQ(text("document.querySelector('#agents li[data-id=\"claude-code\"]').getAttribute('data-state')"),
            "attention");
  EXPECT_EQ(row.find("Connected."), std::string::npos) << row;
  EXPECT_EQ(text("document.querySelector('#agents li[data-id=\"claude-code\"] button').textContent"),
            "Connect Claude Code");
  EXPECT_FALSE(grab("first-run-finish-keyring-locked").isEmpty());
}

// Connect on the Finish page, as a person meets it: its row says it is
// connecting, after a few seconds that it may be waiting on the keyring (the
// words Settings uses), and then how it went, at that row rather than at
// the foot of the page; a refresh of the rows keeps it there.
TEST_F(FirstRunPageTest, FinishPageShowsAConnectsWaitAndOutcomeAtItsRow) {
  ASSERT_TRUE(show(shell::FinishSetup::page()));
  ASSERT_TRUE(shell::Onboarding::decode(post(1, "veskOnboard")));
  const auto facts = finishFacts();
  call("window.__veskFinish", shell::FinishSetup::reply(1, facts, std::nullopt));
  const std::string outcome = "document.querySelector('#agents li[data-id=\"claude-code\"] .outcome')";

  js("document.querySelector('#agents li[data-id=\"claude-code\"] button').click()");
  auto connect = shell::Onboarding::decode(post(2, "veskOnboard"));
  ASSERT_TRUE(connect);
  EXPECT_EQ(connect->action, shell::Onboarding::Action::connect);
  EXPECT_EQ(text(outcome + ".textContent"), "Connecting\u2026");
  EXPECT_TRUE(waitUntil([&] { return text(outcome + ".textContent") == yorv::YorvCopy::keyringWaiting; }, 30))
      << text(outcome + ".textContent");
  EXPECT_FALSE(grab("first-run-finish-keyring-wait").isEmpty());

  const std::string cancelled =
      "The keyring's password prompt was cancelled, so Claude Code is not connected; press Connect again and answer "
      "the keyring to connect it";
  call("window.__veskFinish", shell::FinishSetup::reply(2, facts, shell::FinishSetup::Note{"bad", cancelled, ""}));
  EXPECT_EQ(text(outcome + ".textContent"), cancelled + ".");
  EXPECT_EQ(text(outcome + ".className"), "outcome bad");
  // The foot of the page keeps it for screen readers only.
  EXPECT_TRUE(js("document.getElementById('result').classList.contains('sr')").toBool());
  EXPECT_FALSE(js("document.querySelector('#agents li[data-id=\"claude-code\"] button').disabled").toBool());
  call("window.__veskFinish", shell::FinishSetup::reply(3, facts, std::nullopt));
  EXPECT_EQ(text(outcome + ".textContent"), cancelled + ".");
  EXPECT_EQ(js("document.querySelectorAll('#agents li .outcome').length").toInt(), 1);
  EXPECT_FALSE(grab("first-run-finish-cancelled").isEmpty());

  // The row itself changes later (the keyring locked while the app runs):
  // the outcome spoke of the row as it was and goes with it.
  auto later = facts;
  yorv::YorvMCPClientStatus locked;
  locked.client = "claude-code";
  locked.credential = "locked";
  later.clients = std::vector<yorv::YorvMCPClientStatus>{locked};
  call("window.__veskFinish", shell::FinishSetup::reply(0, later, std::nullopt));
  EXPECT_EQ(js("document.querySelectorAll('#agents li .outcome').length").toInt(), 0);
  EXPECT_EQ(text("document.querySelector('#agents li[data-id=\"claude-code\"] .status').textContent"),
            shell::AgentClientState::of(yorv::YorvMCPClient::claudeCode, locked).sentence());
}

// Each Connect is followed at its own row from the press to its own reply,
// whatever redraws come between: the window regaining focus as the person
// clicks (its refresh posted just before the press and answered first) and
// the clients' changes drawn while the keyring's prompt is up. Four
// cancelled Connects in a row, then one that connects: after each the row
// says that Connect's outcome, and while each is out it says it is
// connecting, then waiting for the keyring, with every button held.
TEST_F(FirstRunPageTest, FinishPageFollowsEachConnectToItsOwnReplyWhateverRedrawsComeBetween) {
  ASSERT_TRUE(show(shell::FinishSetup::page()));
  ASSERT_TRUE(shell::Onboarding::decode(post(1, "veskOnboard")));
  auto facts = finishFacts();
  call("window.__veskFinish", shell::FinishSetup::reply(1, facts, std::nullopt));
  const std::string codex = "document.querySelector('#agents li[data-id=\"codex\"]')";
  auto outcome = [&] { return text("(" + codex + ".querySelector('.outcome')||{}).textContent||''"); };
  auto held = [&] {
    return js("Array.from(document.querySelectorAll('button')).every(function(b){return b.disabled;})").toBool();
  };
  const std::string cancelled =
      "The keyring's password prompt was cancelled, so Codex is not connected; press Connect again and answer the "
      "keyring to connect it";
  std::size_t posts = 1;
  for (int round = 1; round <= 5; ++round) {
    SCOPED_TRACE(round);
    const bool last = round == 5;
    // The click that brings the window forward: its focus refresh goes out
    // first, then the press.
    js("window.dispatchEvent(new Event('focus'));" + codex + ".querySelector('button').click()");
    const auto refresh = shell::Onboarding::decode(post(posts + 1, "veskOnboard"));
    const auto connect = shell::Onboarding::decode(post(posts + 2, "veskOnboard"));
    ASSERT_TRUE(refresh && connect);
    EXPECT_EQ(refresh->action, shell::Onboarding::Action::finish);
    EXPECT_EQ(connect->action, shell::Onboarding::Action::connect);
    EXPECT_EQ(connect->client, std::optional(yorv::YorvMCPClient::codex));
    posts += 2;
    EXPECT_EQ(outcome(), "Connecting\u2026");
    EXPECT_TRUE(held());

    // The refresh is answered first, and the clients change while the
    // prompt is up: the row still says it is connecting, nothing is let go.
    call("window.__veskFinish", shell::FinishSetup::reply(refresh->id, facts, std::nullopt));
    EXPECT_EQ(outcome(), "Connecting\u2026");
    EXPECT_TRUE(held());
    auto other = facts;
    yorv::YorvMCPClientStatus locked;
    locked.client = "claude-code";
    locked.credential = round % 2 ? "locked" : "missing";
    other.clients = std::vector<yorv::YorvMCPClientStatus>{locked};
    call("window.__veskFinish", shell::FinishSetup::reply(0, other, std::nullopt));
    EXPECT_TRUE(waitUntil([&] { return outcome() == yorv::YorvCopy::keyringWaiting; }, 30)) << outcome();
    EXPECT_TRUE(held());
    if (round == 1) EXPECT_FALSE(grab("first-run-finish-connect-waiting").isEmpty());

    // Its own reply ends it, with its outcome at the row.
    if (last) {
      yorv::YorvMCPClientStatus connected;
      connected.client = "codex";
      connected.registered = true;
      facts.clients = std::vector<yorv::YorvMCPClientStatus>{connected};
      facts.connected = {yorv::YorvMCPClient::codex};
    }
    const auto note = last ? shell::FinishSetup::Note{"ok", "Codex is connected", ""}
                           : shell::FinishSetup::Note{"bad", cancelled, ""};
    call("window.__veskFinish", shell::FinishSetup::reply(connect->id, facts, note));
    EXPECT_EQ(outcome(), last ? "Codex is connected." : cancelled + ".");
    EXPECT_EQ(text(codex + ".querySelector('.outcome').className"), last ? "outcome ok" : "outcome bad");
    EXPECT_EQ(text(codex + ".getAttribute('data-state')"), last ? "done" : "todo");
    EXPECT_FALSE(js("document.getElementById('done').disabled").toBool());
    if (!last) EXPECT_FALSE(js(codex + ".querySelector('button').disabled").toBool());
    // A later redraw of the same rows keeps it.
    call("window.__veskFinish", shell::FinishSetup::reply(0, facts, std::nullopt));
    EXPECT_EQ(outcome(), last ? "Codex is connected." : cancelled + ".");
    EXPECT_FALSE(grab(QString("first-run-finish-connect-%1").arg(round)).isEmpty());
  }
  EXPECT_FALSE(js(codex + ".querySelector('button')").toBool()) << "a connected row has no button";
}

// While the library is stopped the page says so where it says the library
// is ready, in the stopped page's words, and offers Start; the rows keep
// their states. Start posts its message and waits for its own reply; the
// page says starting, then ready again once the library runs.
TEST_F(FirstRunPageTest, FinishPageSaysTheLibraryIsStoppedOffersStartAndIsReadyAgain) {
  ASSERT_TRUE(show(shell::FinishSetup::page()));
  ASSERT_TRUE(shell::Onboarding::decode(post(1, "veskOnboard")));
  auto facts = finishFacts();
  yorv::YorvMCPClientStatus claude;
  claude.client = "claude-code";
  claude.registered = true;
  facts.clients = std::vector<yorv::YorvMCPClientStatus>{claude};
  facts.connected = {yorv::YorvMCPClient::claudeCode};
  const std::string ready =
      "Your library is ready, and Ombrel Viraro is reading your sessions now. Search covers what it has read so far.";
  auto library = [&] { return text("document.getElementById('library').textContent"); };
  auto startShown = [&] { return !js("document.getElementById('startLine').hidden").toBool(); };
  auto states = [&] {
    return text("Array.from(document.querySelectorAll('ol.rows li')).map(function(l){return l.dataset.id+'='+"
                "l.dataset.state;}).join()");
  };
  call("window.__veskFinish", shell::FinishSetup::reply(1, facts, std::nullopt));
  EXPECT_EQ(library(), ready);
  EXPECT_FALSE(startShown());
  const std::string rows = states();
  EXPECT_EQ(rows, "claude-code=done,codex=todo,semantic=todo,topics=unknown");

  // Stopped: the words of the stopped page and Start; the rows as they were.
  facts.library = shell::FinishSetup::library(yorv::YorvPhase::stopped, false);
  call("window.__veskFinish", shell::FinishSetup::reply(0, facts, std::nullopt));
  EXPECT_EQ(library(), "Ombrel Viraro is stopped. Nothing is running.");
  EXPECT_TRUE(startShown());
  EXPECT_EQ(text("document.getElementById('start').textContent"), "Start Ombrel Viraro");
  EXPECT_EQ(states(), rows);
  EXPECT_FALSE(grab("first-run-finish-library-stopped").isEmpty());

  js("document.getElementById('start').click()");
  const auto start = shell::Onboarding::decode(post(2, "veskOnboard"));
  ASSERT_TRUE(start);
  EXPECT_EQ(start->action, shell::Onboarding::Action::start);
  EXPECT_EQ(text("document.getElementById('resultHead').textContent"), "Starting\u2026");
  EXPECT_TRUE(js("document.getElementById('start').disabled").toBool());
  // The window's status comes first: starting, with no Start to press.
  facts.library = shell::FinishSetup::library(yorv::YorvPhase::starting, true);
  call("window.__veskFinish", shell::FinishSetup::reply(0, facts, std::nullopt));
  EXPECT_EQ(library(), "Starting\u2026 Ombrel Viraro is opening your library.");
  EXPECT_FALSE(startShown());
  EXPECT_TRUE(js("document.getElementById('done').disabled").toBool()) << "Start is still out";
  call("window.__veskFinish", shell::FinishSetup::reply(start->id, facts, std::nullopt));
  EXPECT_EQ(text("document.getElementById('resultHead').textContent"), "");
  EXPECT_FALSE(js("document.getElementById('done').disabled").toBool());
  EXPECT_FALSE(grab("first-run-finish-library-starting").isEmpty());

  // Running again: ready, as before the Stop.
  facts.library = shell::FinishSetup::library(yorv::YorvPhase::ready, true);
  EXPECT_FALSE(facts.library.has_value());
  call("window.__veskFinish", shell::FinishSetup::reply(0, facts, std::nullopt));
  EXPECT_EQ(library(), ready);
  EXPECT_FALSE(startShown());
  EXPECT_EQ(states(), rows);
  EXPECT_FALSE(grab("first-run-finish-library-ready-again").isEmpty());

  // A Start that fails says why at the foot of the page, and Start stays.
  facts.library = shell::FinishSetup::library(yorv::YorvPhase::stopped, false);
  call("window.__veskFinish", shell::FinishSetup::reply(0, facts, std::nullopt));
  js("document.getElementById('start').click()");
  const auto again = shell::Onboarding::decode(post(3, "veskOnboard"));
  ASSERT_TRUE(again);
  call("window.__veskFinish", shell::FinishSetup::reply(again->id, facts, shell::FinishSetup::Note{
                                                                           "bad", "Ombrel Viraro did not start",
                                                                           "no reply within 60s"}));
  EXPECT_EQ(text("document.getElementById('resultHead').textContent"), "Ombrel Viraro did not start");
  EXPECT_FALSE(js("document.getElementById('result').classList.contains('sr')").toBool());
  EXPECT_TRUE(startShown());
  EXPECT_FALSE(js("document.getElementById('start').disabled").toBool());
}

// Before its first reply the Finish page shows no heading over an empty
// list; a failure's reason finishes its headline after a colon at its row,
// as the Integrations pane writes it.
TEST_F(FirstRunPageTest, FinishPageHeadingsWaitForRowsAndAFailuresReasonFollowsAColon) {
  ASSERT_TRUE(show(shell::FinishSetup::page()));
  const std::string bothHidden = "document.getElementById('agentsHead').hidden&&document.getElementById('moreHead').hidden";
  EXPECT_TRUE(js(bothHidden).toBool());
  ASSERT_TRUE(shell::Onboarding::decode(post(1, "veskOnboard")));
  const auto facts = finishFacts();
  call("window.__veskFinish", shell::FinishSetup::reply(1, facts, std::nullopt));
  EXPECT_FALSE(js("document.getElementById('agentsHead').hidden||document.getElementById('moreHead').hidden").toBool());

  js("document.querySelector('#agents li[data-id=\"claude-code\"] button').click()");
  ASSERT_TRUE(shell::Onboarding::decode(post(2, "veskOnboard")));
  call("window.__veskFinish",
       shell::FinishSetup::reply(2, facts, shell::FinishSetup::Note{"bad", "Ombrel Viraro did not answer",
                                                                     "no reply on its socket within 260s"}));
  EXPECT_EQ(text("document.querySelector('#agents li[data-id=\"claude-code\"] .outcome').textContent"),
            "Ombrel Viraro did not answer: no reply on its socket within 260s.");
  EXPECT_FALSE(grab("first-run-finish-failure-reason").isEmpty());
}

// A model holding what a scripted helper answered.
struct ModelWith {
  std::vector<yorv::YorvResponse> answers;
  std::size_t next = 0;
  shell::SourcesModel model{[this](const yorv::YorvRequest&) -> std::expected<yorv::YorvResponse, std::string> {
    if (next >= answers.size()) return std::unexpected(std::string("unscripted"));
    return answers[next++];
  }};
};

yorv::YorvSourcesReport sourcesReport() {
  yorv::YorvSourcesReport report;
  report.approvalState = "absent";
  report.approvalPath = "/lib/approved_sources.json";
  std::vector<yorv::YorvSourceProject> projects;
  for (int i = 0; i < 650; ++i) {
    yorv::YorvSourceProject p;
    p.dir = "/home/me/.claude/projects/p" + std::to_string(i);
    p.readable = true;
    p.sessions = i % 3;
    projects.push_back(p);
  }
  projects[0].dir = "/home/me/.claude/projects/alpha";
  projects[0].displayName = "alpha";
  projects[1].displayName = "<img src=x onerror=document.title='x'>";
  projects[1].namedFromSession = true;
  report.roots = {
      yorv::YorvDiscoveredRoot::make(yorv::YorvSourceKind::claude, "/home/me/.claude/projects", std::nullopt, true,
                                     true, 651, false, false, std::nullopt, projects),
      yorv::YorvDiscoveredRoot::make(yorv::YorvSourceKind::codex, "/home/me/.codex/sessions", std::nullopt, true, true,
                                     2, false, false, std::nullopt, {}),
      yorv::YorvDiscoveredRoot::make(yorv::YorvSourceKind::droid, "/home/me/.factory", std::nullopt, false, false, 0,
                                     false, false, std::nullopt, {}),
  };
  return report;
}

TEST_F(FirstRunPageTest, SourcesPageDrawsCardsAsTextAndSavesWhatIsTicked) {
  ASSERT_TRUE(show(shell::SourcesStep::page()));
  auto discover = shell::SourcesStep::decode(post(1, "veskSources"));
  ASSERT_TRUE(discover);
  EXPECT_EQ(discover->action, shell::SourcesStep::Action::discover);
  EXPECT_TRUE(js("document.getElementById('continue').disabled").toBool());
  // Until the first answer the empty list says the page is looking.
  EXPECT_EQ(text("document.getElementById('resultHead').textContent"), "Looking\u2026");
  EXPECT_FALSE(grab(QStringLiteral("first-run-sources-looking")).isEmpty());

  ModelWith m;
  yorv::YorvResponse found(true);
  found.sourcesReport = sourcesReport();
  found.sourcesDigest = "d1";
  m.answers.push_back(found);
  auto result = m.model.refresh();
  js("document.title='clean'");
  call("window.__veskSources", shell::SourcesStep::reply(1, result, m.model, false));
  EXPECT_EQ(js("document.querySelectorAll('#roots section.root').length").toInt(), 3);
  EXPECT_EQ(js("document.querySelectorAll('#roots img').length").toInt(), 0);
  EXPECT_EQ(text("document.title"), "clean");
  EXPECT_EQ(text("document.querySelectorAll('#roots ul.projects li')[1].querySelector('.label').textContent"),
            "<img src=x onerror=document.title='x'>");
  EXPECT_EQ(js("document.querySelectorAll('#roots section.root')[0].querySelectorAll('li').length").toInt(), 501);
  EXPECT_EQ(text("document.querySelector('#roots li.more').textContent"),
            "and 150 more folders, kept as they are. The count above covers all of them.");
  EXPECT_EQ(text("document.querySelectorAll('#roots .badge')[2].textContent"), "not here");
  EXPECT_TRUE(js("document.querySelectorAll('#roots section.root')[2].querySelector('input').disabled").toBool());
  EXPECT_FALSE(js("document.getElementById('continue').disabled").toBool());
  EXPECT_NE(text("document.getElementById('system').textContent").find("Linux does not gate"), std::string::npos);
  EXPECT_FALSE(grab("first-run-sources").isEmpty());

  // Untick alpha and Codex; Continue posts what collect() gathers.
  js("document.querySelector('#roots ul.projects li input').click();"
     "document.querySelectorAll('#roots section.root')[1].querySelector('input').click();"
     "document.getElementById('continue').click()");
  auto save = shell::SourcesStep::decode(post(2, "veskSources"));
  ASSERT_TRUE(save);
  EXPECT_EQ(save->action, shell::SourcesStep::Action::save);
  EXPECT_EQ(save->rootsEnabled, (std::map<std::string, bool>{{"/home/me/.claude/projects", true},
                                                             {"/home/me/.codex/sessions", false},
                                                             {"/home/me/.factory", false}}));
  EXPECT_EQ(save->excluded, std::set<std::string>{"/home/me/.claude/projects/alpha"});
  EXPECT_TRUE(js("document.getElementById('continue').disabled").toBool());

  // The guard caught a write from elsewhere: the page forgets its ticks and
  // draws what is stored (alpha ticked, Codex on as approved).
  yorv::YorvResponse conflict(false, "somebody else changed what this app may read while this window was open.");
  conflict.sourcesConflict = true;
  conflict.sourcesDigest = "d2";
  auto stored = sourcesReport();
  stored.approvalState = "ok";
  stored.roots[1].enabled = true;
  stored.roots[0].enabled = true;
  yorv::YorvResponse again(true);
  again.sourcesReport = stored;
  again.sourcesDigest = "d2";
  m.answers.push_back(conflict);
  m.answers.push_back(again);
  const auto conflicted = m.model.save(shell::SourcesModel::document(*m.model.report(), save->rootsEnabled, save->excluded), true);
  m.model.refresh();
  call("window.__veskSources", shell::SourcesStep::reply(2, conflicted, m.model, false));
  EXPECT_TRUE(js("document.querySelector('#roots ul.projects li input').checked").toBool());
  EXPECT_TRUE(js("document.querySelectorAll('#roots section.root')[1].querySelector('input').checked").toBool());
  EXPECT_EQ(text("document.getElementById('result').className"), "result warn");
  EXPECT_NE(text("document.getElementById('resultDetail').textContent").find("Check it and choose again."), std::string::npos);
  EXPECT_FALSE(grab("first-run-sources-conflict").isEmpty());

  // A stored save with a known ingest lane: the summary follows the detail.
  yorv::YorvResponse saved(true);
  saved.sources = shell::SourcesModel::document(stored, {}, {});
  saved.sourcesDigest = "d3";
  yorv::YorvResponse started(true);
  started.ingest = yorv::YorvLane{};
  started.ingest->health = yorv::YorvHealth::ready;
  m.answers.push_back(saved);
  m.answers.push_back(started);
  const auto ok = m.model.save(*saved.sources, true);
  call("window.__veskSources", shell::SourcesStep::reply(3, ok, m.model, true));
  const std::string drawn = text("document.getElementById('resultDetail').textContent");
  const auto reading = drawn.find("Reading new sessions: ");
  ASSERT_NE(reading, std::string::npos) << drawn;
  EXPECT_EQ(drawn.find("Reading new sessions: ", reading + 1), std::string::npos) << "said once: " << drawn;
  // A discovery after it carries the summary behind its own detail.
  yorv::YorvResponse listed(true);
  listed.sourcesReport = stored;
  listed.sourcesDigest = "d4";
  m.answers.push_back(listed);
  call("window.__veskSources", shell::SourcesStep::reply(4, m.model.refresh(), m.model, false));
  EXPECT_NE(text("document.getElementById('resultDetail').textContent").find(". Reading new sessions: "),
            std::string::npos);

  // A failed discovery leaves nothing to save: Continue posts nothing.
  m.model.refresh();  // unscripted: the helper did not answer
  call("window.__veskSources", shell::SourcesStep::reply(4, shell::SourcesStep::nothingToSave(), m.model, false));
  EXPECT_TRUE(js("document.getElementById('continue').disabled").toBool());
  const std::size_t before = host_.posts.size();
  js("save()");
  EXPECT_FALSE(postedBeyond(before));
  EXPECT_EQ(text("document.getElementById('resultHead').textContent"), "Nothing to save yet");
  EXPECT_EQ(text("document.getElementById('resultDetail').textContent"),
            "The list of sources has not been read. Press Look again.");
}

TEST(FirstRunPageWithoutShellTest, EveryPageSaysItCouldNotRunOutsideTheWindow) {
  QWebEngineProfile profile;
  QWebEnginePage page(&profile);
  QWebEngineView view;
  view.setPage(&page);
  view.resize(900, 720);
  view.show();
  struct Row {
    const char* name;
    std::string html;
    std::string script;
  };
  const std::vector<Row> rows{
      {"setup", shell::Onboarding::setupPage(), "document.getElementById('detail').textContent"},
      {"existing", shell::Onboarding::page(false, false),
       "document.getElementById('resultHead').textContent+' '+document.getElementById('resultDetail').textContent"},
      {"finish", shell::FinishSetup::page(),
       "document.getElementById('resultHead').textContent+' '+document.getElementById('resultDetail').textContent"},
      {"sources", shell::SourcesStep::page(),
       "document.getElementById('resultHead').textContent+' '+document.getElementById('resultDetail').textContent"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    int loaded = 0;
    auto c = QObject::connect(&page, &QWebEnginePage::loadFinished, [&](bool ok) { loaded = ok ? 1 : -1; });
    page.setHtml(QString::fromStdString(row.html));
    ASSERT_TRUE(waitUntil([&] { return loaded != 0; }));
    QObject::disconnect(c);
    EXPECT_EQ(evaluate(page, QString::fromStdString(row.script))->toString().toStdString(),
              "Ombrel Viraro could not run that button. Quit and reopen Ombrel Viraro.");
    EXPECT_FALSE(keepGrab(view, QStringLiteral("first-run-without-shell-%1").arg(row.name)).isEmpty());
  }
}

}  // namespace
