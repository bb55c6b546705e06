// The application's own windows offscreen, as the delegate assembles them
// over a real main window: the Settings window with every tab and the
// General, Updates and Library panes placed and asking a helper over its
// real socket, "Choose Library…" putting the library choice in the main
// window, the automatic-checks item's check mark and the Updates tab
// following the updater, the Diagnostics window redrawn after each refresh,
// and the progress dialog the long steps run under, and the Integrations tab
// asking for a connection scan and redrawing each time it shows.
// Screenshots are kept.
#include "../../VeskYorvShellTests/window/FakeWindowPorts.hpp"
#include "qt/app/QtShellCommands.hpp"

#include "qt/app/CommandAlerts.hpp"

#include "qt/QtMainQueue.hpp"
#include "qt/QtMainTimers.hpp"
#include "qt/diagnostics/DiagnosticsWindow.hpp"
#include "qt/menu/QtMenuBar.hpp"
#include "qt/settings/SettingsWindowController.hpp"
#include "qt/web/QtStatusWindow.hpp"
#include "qt/window/MainWindow.hpp"
#include "support/WidgetTestSupport.hpp"

#include "../../PlatformTests/support/LoopbackHttpServer.hpp"

#include "clock/ShellClock.hpp"
#include "connections/AgentConnections.hpp"
#include "queues/SerialQueue.hpp"
#include "diagnostics/Diagnostics.hpp"
#include "helperclient/HelperClient.hpp"
#include "helperclient/UpdateSeam.hpp"
#include "integrations/MCPRegistrationModel.hpp"
#include "integrations/scan/MCPConnectionScanScheduler.hpp"
#include "product/AppHomePath.hpp"
#include "product/ProductName.hpp"
#include "qt/integrations/MCPSettingsWindowController.hpp"
#include "menu/ShellMenu.hpp"
#include "settings/PRSyncToggle.hpp"
#include "updates/UpdateFeed.hpp"
#include "uninstall/Uninstall.hpp"
#include "uninstall/UninstallOutcome.hpp"
#include "updates/UpdaterController.hpp"
#include "window/FirstRunFlow.hpp"

#include "Bundle.hpp"
#include "SecretStore.hpp"
#include "IpcTransport.hpp"
#include "YorvCoder.hpp"
#include "YorvNames.hpp"
#include "YorvPages.hpp"

#include <gtest/gtest.h>

#include <atomic>

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QScrollArea>
#include <QScrollBar>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QRegularExpression>
#include <QPlainTextEdit>
#include <QProgressDialog>
#include <QPushButton>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QToolBar>
#include <QWebEnginePage>
#include <QWebEngineView>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <thread>

namespace {

using shell::qt::QtShellCommands;
using shell::qt::QtStatusWindow;
using widgettest::keepGrab;
using widgettest::waitUntil;

// A helper on a real socket of this process: records each operation and
// answers the pull-request and topics questions.
class ScHelper {
 public:
  ScHelper() {
    bundleId_ = "net.ombrel.vesk.yorv.widget" + std::to_string(::getpid());
    const auto path = platform::ipcSocketPath(bundleId_ + ".helper", bundleId_);
    if (!path) return;
    auto listener = platform::IpcListener::bindPath(*path, true);
    if (!listener) return;
    listener_ = std::move(*listener);
    listener_->start([this](const platform::AuditToken&) { return std::make_unique<Session>(*this); });
  }
  ~ScHelper() {
    release();
    if (listener_) listener_->stop();
  }
  bool listening() const { return listener_ != nullptr; }
  shell::HelperClient::Target target() const {
    return {platform::selfExecutablePath(), bundleId_ + ".helper", bundleId_};
  }
  std::vector<std::string> ops() const {
    std::lock_guard g(lock_);
    return ops_;
  }
  bool asked(const std::string& op) const { return std::ranges::count(ops(), op) > 0; }
  // The connections (numbered from 1 as they came) each operation arrived on.
  std::vector<int> connectionsOf(const std::string& op) const {
    std::lock_guard g(lock_);
    std::vector<int> out;
    for (std::size_t i = 0; i < ops_.size(); ++i)
      if (ops_[i] == op) out.push_back(connections_[i]);
    return out;
  }
  // The operation is answered only once released: a request as slow as the
  // test wants, with no clock in it.
  void hold(const std::string& op) {
    std::lock_guard g(lock_);
    held_ = op;
  }
  void release() {
    {
      std::lock_guard g(lock_);
      held_.reset();
    }
    released_.notify_all();
  }
  bool holding() const {
    std::lock_guard g(lock_);
    return waiting_ > 0;
  }

 private:
  struct Session : platform::IpcSession {
    explicit Session(ScHelper& owner) : owner(owner) {
      std::lock_guard g(owner.lock_);
      number = ++owner.sessions_;
    }
    std::string handle(std::string request) override {
      auto decoded = yorv::YorvCoder::decode<yorv::YorvRequest>(request);
      yorv::YorvResponse reply(true);
      if (decoded) {
        std::unique_lock g(owner.lock_);
        const std::string op(yorv::rawValue(decoded->op));
        owner.ops_.push_back(op);
        owner.connections_.push_back(number);
        if (owner.held_ == op) {
          ++owner.waiting_;
          owner.released_.wait(g, [&] { return owner.held_ != op; });
          --owner.waiting_;
        }
        if (decoded->op == yorv::YorvOp::prSyncStatus) reply.prSyncEnabled = true;
        // The OpenAI key as the keyring holds it, and the embedding status
        // that says whether one is stored, as the helper does.
        if (decoded->op == yorv::YorvOp::providerStore) owner.keyStored_ = true;
        if (decoded->op == yorv::YorvOp::providerClear) owner.keyStored_ = false;
        if (decoded->op == yorv::YorvOp::providerStatus || decoded->op == yorv::YorvOp::providerStore ||
            decoded->op == yorv::YorvOp::providerClear) {
          yorv::YorvProviderStatus key;
          key.provider = "openai";
          key.capability = "embeddings";
          key.configured = owner.keyStored_;
          key.keychainService = "net.ombrel.vesk.yorv.provider";
          key.region = "global";
          if (owner.keyStored_) key.suffix = "fXYZ";
          reply.provider = key;
        }
        if (decoded->op == yorv::YorvOp::embedStatus) {
          yorv::YorvEmbedReport embed{.consentState = "awaiting_confirmation"};
          embed.libraryMode = yorv::YorvLibraryMode::managed;
          embed.runtimePhase = yorv::YorvPhase::ready;
          if (!owner.keyStored_) embed.schedule = "no OpenAI key is stored";
          reply.embed = embed;
        }
        if (decoded->op == yorv::YorvOp::entitiesStatus) {
          reply.entities = yorv::YorvEntitiesReport{};
          reply.entities->libraryMode = yorv::YorvLibraryMode::managed;
          reply.entities->enabled = false;
          reply.entities->note = "Topics are off in this library.";
        }
      }
      return yorv::YorvCoder::encode(reply);
    }
    ScHelper& owner;
    int number = 0;
  };

  std::string bundleId_;
  std::unique_ptr<platform::IpcListener> listener_;
  mutable std::mutex lock_;
  std::condition_variable released_;
  std::vector<std::string> ops_;
  std::vector<int> connections_;
  std::optional<std::string> held_;
  int waiting_ = 0;
  int sessions_ = 0;
  bool keyStored_ = false;
};

template <class W>
W* scTopLevel() {
  for (auto* widget : QApplication::topLevelWidgets())
    if (auto* found = dynamic_cast<W*>(widget)) return found;
  return nullptr;
}

template <class W>
W* scFind(QWidget& root, const QString& text) {
  for (auto* w : root.findChildren<W*>())
    if (w->text() == text) return w;
  return nullptr;
}

void scWrite(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path) << text;
}

// Where a widget sits in its window, top to bottom.
int scTop(QWidget* widget) { return widget ? widget->mapTo(widget->window(), QPoint(0, 0)).y() : -1; }

class ShellCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(userHome_.folder.isValid() && home_.isValid() && storage_.isValid());
    ASSERT_TRUE(helper_.listening());
    shell::MainQueue::install(std::make_shared<shell::qt::QtMainQueue>(qApp));
    shell::MainTimer::install(std::make_shared<shell::qt::QtMainTimers>(qApp));
    shell::AppHomePath::useRootForTesting(home_.path().toStdString());
  }

  void open(const std::function<void(shell::StatusWindowController::Ports&)>& adjust = {}) {
    shell::StatusWindowController::Ports ports;
    ports.log = [this](const std::string& line) {
      std::lock_guard g(logLock_);
      log_.push_back(line);
    };
    ports.send = [](const yorv::YorvRequest&, double) -> shell::StatusWindowController::Reply {
      return std::unexpected(std::string("the window's poll is not in this test"));
    };
    ports.backgroundItem = [this] { return item_; };
    ports.appHome = home_.path().toStdString();
    ports.bundleId = "net.ombrel.vesk.yorv.test";
    // As the delegate fills it.
    ports.diagnosticsRedraw = [this](yorv::YorvBackgroundItem item) {
      if (commands_) commands_->diagnosticsRedraw(item);
    };
    if (adjust) adjust(ports);
    shell::StatusWindowController::Flows flows;
    firstRun_ = shell::FirstRunFlow::make();
    firstRun_->fill(flows);
    window_ = std::make_unique<QtStatusWindow>(std::move(ports), std::move(flows), storage_.path(), &workspace_);
    firstRun_->attach(window_->controller().shared_from_this());
    // A user service manager answers, and has the helper's item on, unless
    // a test says there is none (the shell then runs the helper itself).
    client_ = std::make_shared<shell::HelperClient>(
        [this] { return managerAnswers_ ? shell::AgentStatus{1, true} : shell::HelperClient::noManager(); },
        helper_.target());
    commands_ = std::make_unique<QtShellCommands>(*window_, client_, std::make_shared<shell::UpdateSeam>(),
                                                  [this] { return home_.path().toStdString(); });
    commands_->chooseLibrary = [flow = std::weak_ptr<shell::FirstRunFlow>(firstRun_)] {
      if (auto first = flow.lock()) first->showLibrarySetup();
    };
  }

  void TearDown() override {
    commands_.reset();
    window_.reset();
    firstRun_.reset();
    shell::AppHomePath::useRootForTesting(std::nullopt);
    shell::MainTimer::install(nullptr);
    shell::MainQueue::install(nullptr);
  }

  // Opens the uninstall dialog and hands it to `inspect` once it shows,
  // which closes it; whether it showed.
  bool uninstallDialog(const std::function<void(QMessageBox*)>& inspect) {
    bool shown = false;
    QTimer poll;
    poll.setInterval(20);
    QObject::connect(&poll, &QTimer::timeout, [&] {
      auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
      if (!box || !box->isVisible() || !box->text().startsWith(QStringLiteral("Remove "))) return;
      poll.stop();
      shown = true;
      inspect(box);
    });
    poll.start();
    commands_->showUninstall();
    return shown;
  }

  bool logged(const std::string& line) {
    std::lock_guard g(logLock_);
    return std::ranges::find(log_, line) != log_.end();
  }
  bool loggedStarting(const std::string& head) {
    std::lock_guard g(logLock_);
    return std::ranges::any_of(log_, [&](const std::string& l) { return l.starts_with(head); });
  }

  shell::qt::SettingsWindowController& settings(shell::SettingsTab tab) {
    commands_->presentSettings(tab);
    auto* window = scTopLevel<shell::qt::SettingsWindowController>();
    EXPECT_NE(window, nullptr);
    QTest::qWait(0);
    return *window;
  }

  // The desktop's handler; `accepts` false is a desktop where nothing
  // opens an address.
  using ScWorkspace = windowtest::FakeWorkspace;

  // The person's home of these tests, so that the connection scans read
  // nothing of the machine's, and the windows keep their places in it. The
  // cache and data folders stay where they were (the helper's socket may be
  // in the cache). All are put back after.
  struct ScUserHome {
    static constexpr std::array<std::pair<const char*, const char*>, 2> pinned{
        {{"XDG_CACHE_HOME", "/.cache"}, {"XDG_DATA_HOME", "/.local/share"}}};
    static std::optional<std::string> read(const char* name) {
      const char* value = std::getenv(name);
      return value ? std::optional<std::string>(value) : std::nullopt;
    }
    static void put(const char* name, const std::optional<std::string>& value) {
      value ? ::setenv(name, value->c_str(), 1) : ::unsetenv(name);
    }
    QTemporaryDir folder;
    std::optional<std::string> home = read("HOME");
    std::map<std::string, std::optional<std::string>> saved;
    ScUserHome() {
      for (const auto& [name, under] : pinned) {
        saved[name] = read(name);
        if (!saved[name] && home) ::setenv(name, (*home + under).c_str(), 1);
      }
      ::setenv("HOME", folder.path().toUtf8().constData(), 1);
      saved["XDG_CONFIG_HOME"] = read("XDG_CONFIG_HOME");
      ::setenv("XDG_CONFIG_HOME", (folder.path() + QStringLiteral("/.config")).toUtf8().constData(), 1);
    }
    ~ScUserHome() {
      put("HOME", home);
      for (const auto& [name, value] : saved) put(name.c_str(), value);
    }
  };

  ScUserHome userHome_;
  QTemporaryDir home_, storage_;
  ScHelper helper_;
  ScWorkspace workspace_;
  yorv::YorvBackgroundItem item_ = yorv::YorvBackgroundItem::unknown;
  std::atomic<bool> managerAnswers_ = true;
  std::mutex logLock_;
  std::vector<std::string> log_;
  std::shared_ptr<shell::FirstRunFlow> firstRun_;
  std::unique_ptr<QtStatusWindow> window_;
  std::shared_ptr<shell::HelperClient> client_;
  std::unique_ptr<QtShellCommands> commands_;
};

}  // namespace

TEST_F(ShellCommandsTest, TheSettingsWindowHasEveryTabAndTheGeneralAndLibraryPanesReachTheHelper) {
  yorv::YorvPages pages;
  pages.atlas = false;
  scWrite(yorv::YorvPages::path(home_.path().toStdString()), yorv::YorvPages::encode(pages));
  open();
  auto& window = settings(shell::SettingsTab::general);
  QStringList tabs;
  for (auto* action : window.toolbar()->actions()) tabs << action->text();
  EXPECT_EQ(tabs, (QStringList{"General", "Sources", "Semantic Search", "Integrations", "Updates", "Library"}));

  // General, top to bottom: data folder, diagnostics, GitHub and its
  // switch, the version, then the Pages section.
  auto* prSwitch = scFind<QCheckBox>(window, QString::fromUtf8(shell::PRSyncToggle::title));
  ASSERT_NE(prSwitch, nullptr);
  ASSERT_TRUE(waitUntil([&] { return prSwitch->isEnabled(); }, 60)) << "the switch waits for the helper's answer";
  EXPECT_TRUE(prSwitch->isChecked());
  EXPECT_TRUE(helper_.asked("pr-sync.status"));
  const std::vector<QWidget*> column{scFind<QLabel>(window, "Data folder"),
                                     scFind<QPushButton>(window, "Open Logs"),
                                     scFind<QLabel>(window, "Diagnostics"),
                                     scFind<QPushButton>(window, QString::fromUtf8("Diagnostics\u2026")),
                                     scFind<QLabel>(window, "GitHub"),
                                     prSwitch,
                                     scFind<QLabel>(window, "Pages"),
                                     scFind<QCheckBox>(window, "Atlas"),
                                     scFind<QCheckBox>(window, "Open in browser on port")};
  for (std::size_t i = 0; i < column.size(); ++i) ASSERT_NE(column[i], nullptr) << i;
  for (std::size_t i = 1; i < column.size(); ++i) EXPECT_LT(scTop(column[i - 1]), scTop(column[i])) << i;
  const auto labels = window.findChildren<QLabel*>();
  const auto version = std::ranges::find_if(labels, [](QLabel* l) { return l->text().startsWith("Version "); });
  ASSERT_NE(version, labels.end());
  EXPECT_LT(scTop(prSwitch), scTop(*version));
  EXPECT_LT(scTop(*version), scTop(column[6]));

  // The Pages section reads the app home's pages file, again each time the
  // tab shows. (Its switches, which also bring agent skills in line in the
  // live home, are driven in the section's own test.)
  auto* atlas = static_cast<QCheckBox*>(column[7]);
  EXPECT_FALSE(atlas->isChecked());
  yorv::YorvPages atlasOn;
  atlasOn.atlas = true;
  scWrite(yorv::YorvPages::path(home_.path().toStdString()), yorv::YorvPages::encode(atlasOn));
  window.select(shell::SettingsTab::sources);
  window.select(shell::SettingsTab::general);
  EXPECT_TRUE(atlas->isChecked());
  // Open Logs shows the logs folder of the app home.
  QTest::mouseClick(column[1], Qt::LeftButton);
  ASSERT_EQ(workspace_.opened.size(), 1u);
  EXPECT_EQ(workspace_.opened[0], home_.path().toStdString() + "/logs");
  // The Pages section names the palette's shortcut with this system's key.
  EXPECT_NE(scFind<QLabel>(window, "Lists Stream, Entities, Assemble, Signals, Stats and every other page in the Go "
                                   "menu and the command palette (Ctrl+K)."),
            nullptr);
  // Wider than the notes: each still gets the height of all its lines.
  window.resize(760, 900);
  QApplication::processEvents();
  EXPECT_EQ(widgettest::clippedLabels(window), std::vector<std::string>());
  EXPECT_FALSE(keepGrab(window, "settings-general-placed").isEmpty());

  // Shown again, the General tab asks the helper again.
  const auto before = std::ranges::count(helper_.ops(), std::string("pr-sync.status"));
  window.select(shell::SettingsTab::library);
  window.select(shell::SettingsTab::general);
  ASSERT_TRUE(waitUntil([&] { return std::ranges::count(helper_.ops(), std::string("pr-sync.status")) > before; }, 60));

  // Library: the Topics section asks the helper and draws its note.
  window.select(shell::SettingsTab::library);
  ASSERT_TRUE(waitUntil([&] { return scFind<QLabel>(window, "Topics are off in this library.") != nullptr; }, 60));
  EXPECT_TRUE(helper_.asked("entities.status"));
  // The library in use (not known yet, with no status): the secondary
  // caption, 11 points.
  auto* now = scFind<QLabel>(window, "Not known yet: the app is still checking.");
  ASSERT_NE(now, nullptr);
  EXPECT_EQ(now->font().pointSizeF(), 11);
  EXPECT_EQ(now->palette().color(QPalette::WindowText), now->palette().color(QPalette::PlaceholderText));
  QApplication::processEvents();
  EXPECT_EQ(widgettest::clippedLabels(window), std::vector<std::string>());
  EXPECT_FALSE(keepGrab(window, "settings-library-placed").isEmpty());

  // "Choose Library…" puts the library choice in the main window, raised.
  auto* choose = scFind<QPushButton>(window, QString::fromUtf8("Choose Library\u2026"));
  ASSERT_NE(choose, nullptr);
  QTest::mouseClick(choose, Qt::LeftButton);
  EXPECT_TRUE(loggedStarting("onboarding shown (welcome step: "));
  EXPECT_TRUE(logged("window raised"));
  EXPECT_TRUE(window_->window().isVisible());
  EXPECT_TRUE(window_->controller().onboardingShown);

  // The backups are named with the page they are on, and its button opens
  // that page in the main window: here it leaves the library choice for it.
  EXPECT_NE(scFind<QLabel>(window, QString::fromUtf8("The library's backups are on its own page in the main window (Go "
                                                     "\u203a Library): choose the backup folder there, back up now, "
                                                     "print the recovery key, restore a backup or export a copy.")),
            nullptr);
  auto* openPage = scFind<QPushButton>(window, QStringLiteral("Open the Library Page"));
  ASSERT_NE(openPage, nullptr);
  QTest::mouseClick(openPage, Qt::LeftButton);
  EXPECT_TRUE(logged("library choice left \u2014 back to the library at /library"));
  EXPECT_FALSE(window_->controller().onboardingShown);
}

// The person's browser port was held by another program when the library
// started: the General tab says so under the port, in the helper's words,
// from the window's last status; a status without it leaves the note empty.
// The Semantic Search tab follows the OpenAI key above it: saved, the
// indexing section reads the state again and stops saying no key is stored;
// removed, it says so at once. The read is its own foreground one, not its
// timer's: a background read would leave the last result line as it was.
TEST_F(ShellCommandsTest, TheSemanticSectionAsksAgainWhenTheKeyAboveItIsSavedOrRemoved) {
  open();
  auto& window = settings(shell::SettingsTab::semantic);
  window.resize(760, 900);
  const QString noKey = QStringLiteral("Off. Estimate the cost to turn it on. No OpenAI key is stored.");
  const QString off = QStringLiteral("Off. Estimate the cost to turn it on.");
  auto stateIs = [&](const QString& text) { return scFind<QLabel>(window, text) != nullptr; };
  ASSERT_TRUE(waitUntil([&] { return stateIs(noKey); }, 30));
  auto* field = window.findChild<QLineEdit*>();
  for (auto* edit : window.findChildren<QLineEdit*>())
    if (edit->echoMode() == QLineEdit::Password) field = edit;
  ASSERT_NE(field, nullptr);
  auto* save = scFind<QPushButton>(window, "Save key");
  auto* remove = scFind<QPushButton>(window, "Remove");
  ASSERT_TRUE(save && remove);
  ASSERT_TRUE(waitUntil([&] { return save->isEnabled(); }, 30));
  auto asksAfter = [&](const std::string& change) {
    const auto ops = helper_.ops();
    const auto at = std::ranges::find(ops, change);
    return at != ops.end() && std::find(at, ops.end(), "embed.status") != ops.end();
  };

  QTest::keyClicks(field, QStringLiteral("sk-semantic-widget-key-fXYZ"));
  QTest::mouseClick(save, Qt::LeftButton);
  ASSERT_TRUE(waitUntil([&] { return stateIs(off) && !stateIs(noKey); })) << "still: no key is stored";
  EXPECT_TRUE(asksAfter("provider.store"));
  EXPECT_NE(scFind<QLabel>(window, QStringLiteral("Key added. openai \u00b7 embeddings \u00b7 ends fXYZ \u00b7 region "
                                                  "api.openai.com. Not validated yet \u2014 use Test.")),
            nullptr);
  EXPECT_FALSE(keepGrab(window, QStringLiteral("settings-semantic-key-saved")).isEmpty());

  ASSERT_TRUE(waitUntil([&] { return remove->isEnabled(); }));
  QTest::mouseClick(remove, Qt::LeftButton);
  ASSERT_TRUE(waitUntil([&] { return stateIs(noKey) && !stateIs(off); })) << "the removal is not said";
  EXPECT_TRUE(asksAfter("provider.clear"));
  EXPECT_FALSE(keepGrab(window, QStringLiteral("settings-semantic-key-removed")).isEmpty());
}

TEST_F(ShellCommandsTest, TheGeneralTabSaysUnderThePortThatAnotherProgramHeldIt) {
  yorv::YorvPages pages;
  pages.browserPort = 9000;
  scWrite(yorv::YorvPages::path(home_.path().toStdString()), yorv::YorvPages::encode(pages));
  const std::string sentence =
      "Port 9000 is in use by another program, so Open in browser is off. Quit that program, or choose another port "
      "in Settings > General, then quit and reopen Ombrel Viraro. (Address already in use)";
  auto answer = std::make_shared<yorv::YorvStatus>();
  answer->appHome = home_.path().toStdString();
  answer->phase = yorv::YorvPhase::ready;
  answer->libraryMode = yorv::YorvLibraryMode::managed;
  answer->web.health = yorv::YorvHealth::ready;
  answer->web.detail = sentence;
  open([answer](shell::StatusWindowController::Ports& p) {
    p.send = [answer](const yorv::YorvRequest& request, double) -> shell::StatusWindowController::Reply {
      if (request.op != yorv::YorvOp::status) return std::unexpected(std::string("only the status here"));
      yorv::YorvResponse reply(true);
      reply.status = *answer;
      return reply;
    };
  });
  window_->controller().refresh(false);
  ASSERT_TRUE(window_->controller().lastStatus);

  auto& window = settings(shell::SettingsTab::general);
  auto* port = window.findChild<QLineEdit*>();
  auto* note = scFind<QLabel>(window, QString::fromStdString(sentence));
  ASSERT_NE(port, nullptr);
  ASSERT_NE(note, nullptr) << "the sentence is not on the General tab";
  EXPECT_EQ(port->text(), QStringLiteral("9000"));
  EXPECT_TRUE(note->isVisible());
  EXPECT_LT(scTop(port), scTop(note));
  // The GitHub switch's answer, which lengthens its note, is in before the
  // picture.
  auto* prSwitch = scFind<QCheckBox>(window, QString::fromUtf8(shell::PRSyncToggle::title));
  ASSERT_NE(prSwitch, nullptr);
  ASSERT_TRUE(waitUntil([&] { return prSwitch->isEnabled(); }, 60));
  window.resize(760, 900);
  QApplication::processEvents();
  EXPECT_EQ(widgettest::clippedLabels(window), std::vector<std::string>());
  EXPECT_FALSE(keepGrab(window, "settings-general-browser-port-taken").isEmpty());

  // The port opened at a later start: shown again, the tab drops the sentence.
  answer->web.detail.reset();
  window_->controller().refresh(false);
  window.select(shell::SettingsTab::sources);
  window.select(shell::SettingsTab::general);
  EXPECT_EQ(scFind<QLabel>(window, QString::fromStdString(sentence)), nullptr);
}

// "Open Settings" of a failed Open in Browser ("Open in browser is off. Turn
// it on in Settings > General.") shows the switch itself: General, scrolled
// to it in a window too short for the whole tab, the switch focused.
TEST_F(ShellCommandsTest, TheBrowserSettingIsShownScrolledToAndFocused) {
  // A library of this app's own: the switch can be changed.
  auto answer = std::make_shared<yorv::YorvStatus>();
  answer->appHome = home_.path().toStdString();
  answer->phase = yorv::YorvPhase::ready;
  answer->libraryMode = yorv::YorvLibraryMode::managed;
  answer->web.health = yorv::YorvHealth::ready;
  open([answer](shell::StatusWindowController::Ports& p) {
    p.send = [answer](const yorv::YorvRequest& request, double) -> shell::StatusWindowController::Reply {
      if (request.op != yorv::YorvOp::status) return std::unexpected(std::string("only the status here"));
      yorv::YorvResponse reply(true);
      reply.status = *answer;
      return reply;
    };
  });
  window_->controller().refresh(false);
  ASSERT_TRUE(window_->controller().lastStatus);
  auto& window = settings(shell::SettingsTab::sources);
  window.resize(window.minimumSize());
  QApplication::processEvents();
  commands_->presentBrowserSetting();
  QApplication::processEvents();
  EXPECT_EQ(window.selected(), shell::SettingsTab::general);
  auto* box = scFind<QCheckBox>(window, "Open in browser on port");
  auto* scroll = window.findChild<QScrollArea*>();
  ASSERT_NE(box, nullptr);
  ASSERT_NE(scroll, nullptr);
  EXPECT_TRUE(box->isEnabled());
  // The tab is taller than the window, so the switch was out of sight.
  ASSERT_GT(scroll->widget()->height(), scroll->viewport()->height());
  EXPECT_GT(scroll->verticalScrollBar()->value(), 0);
  const QRect seen = scroll->viewport()->rect();
  const QRect placed(box->mapTo(scroll->viewport(), QPoint(0, 0)), box->size());
  EXPECT_TRUE(seen.contains(placed)) << "the switch is at " << placed.y() << " of " << seen.height();
  EXPECT_TRUE(waitUntil([&] { return window.focusWidget() == box; }, 10))
      << (window.focusWidget() ? window.focusWidget()->metaObject()->className() : "nothing") << " has the focus";
  EXPECT_FALSE(keepGrab(window, "settings-general-browser-switch-shown").isEmpty());
}

// The General tab's Open Logs is the window's: the folder's path is handed
// over as it is ("#", "?" and "%" are letters of it), and on a desktop where
// nothing opens it a dialog says where the logs are.
TEST_F(ShellCommandsTest, OpenLogsOnTheGeneralTabSaysWhereTheLogsAreWhenNothingOpensThem) {
  const std::string odd = home_.path().toStdString() + "/odd #1?x=%41";
  std::filesystem::create_directories(odd + "/logs");
  shell::AppHomePath::useRootForTesting(odd);
  open([&](shell::StatusWindowController::Ports& p) { p.appHome = odd; });
  workspace_.accepts = false;
  auto& window = settings(shell::SettingsTab::general);
  auto* logs = scFind<QPushButton>(window, "Open Logs");
  ASSERT_NE(logs, nullptr);
  QTest::mouseClick(logs, Qt::LeftButton);
  ASSERT_EQ(workspace_.opened.size(), 1u);
  EXPECT_EQ(workspace_.opened[0], odd + "/logs");

  QMessageBox* box = nullptr;
  ASSERT_TRUE(waitUntil(
      [&] {
        box = scTopLevel<QMessageBox>();
        return box && box->isVisible();
      },
      60))
      << "pressing Open Logs with nothing to open the folder shows a dialog";
  EXPECT_EQ(box->text(), QStringLiteral("The logs folder could not be opened."));
  EXPECT_EQ(box->informativeText(),
            QString::fromStdString("Nothing on this computer opened it. The logs are in\n\n    " + odd + "/logs"));
  EXPECT_TRUE(logged("could not open " + odd + "/logs: xdg-open found no program that opens folders"));
  EXPECT_FALSE(keepGrab(*box, "settings-general-open-logs-unopened").isEmpty());
  const auto buttons = box->findChildren<QPushButton*>();
  ASSERT_EQ(buttons.size(), 1u);
  EXPECT_EQ(buttons[0]->text(), QStringLiteral("OK"));
  QTest::mouseClick(buttons[0], Qt::LeftButton);
  EXPECT_TRUE(waitUntil([&] { return scTopLevel<QMessageBox>() == nullptr; }, 60)) << "OK closes it";
}

TEST_F(ShellCommandsTest, TheUpdatesTabAndTheMenuCheckMarkFollowTheUpdater) {
  testsupport::LoopbackHttpServer server;
  server.route("/feed.json", 200, R"({"items":[]})");
  platform::BundleInfo bundle;
  bundle.path = home_.path().toStdString() + "/Ombrel Viraro.app";
  bundle.identifier = yorv::YorvNames::productBundleID;
  bundle.version = "5";
  bundle.values[shell::UpdateFeed::feedURLKey] = server.baseURL() + "/feed.json";
  bundle.values[shell::UpdateFeed::publicKeyKey] = "ERERERERERERERERERERERERERERERERERERERERERE=";
  shell::UpdaterController::Environment environment{bundle, home_.path().toStdString(), home_.path().toStdString(),
                                                    "5"};
  auto updater = shell::UpdaterController::make(environment, {}, {});
  ASSERT_NE(updater, nullptr);
  updater->setAutomaticallyChecksForUpdates(true);
  open([&](shell::StatusWindowController::Ports& p) {
    p.updater = [&] { return updater.get(); };
    p.officialBuild = [] { return true; };
  });

  // The menu bar as the delegate builds it: the window validates and acts,
  // and gives the check mark.
  auto& controller = window_->controller();
  QMenuBar bar;
  shell::qt::QtMenuBar::build(
      bar, shell::ShellMenu::build("Ombrel Viraro", std::nullopt),
      {[&](const std::string& s, const std::optional<std::string>& p) { return controller.validate({s, p}); },
       [&](const std::string& s, const std::optional<std::string>& p) { controller.perform({s, p}); },
       [&](const std::string& s, const std::optional<std::string>& p) { return controller.checkMark({s, p}); }});
  auto* item = shell::qt::QtMenuBar::find(bar, "toggleAutomaticUpdateChecks:");
  ASSERT_NE(item, nullptr);
  auto* menu = bar.actions().front()->menu();
  emit menu->aboutToShow();
  EXPECT_TRUE(item->isCheckable());
  EXPECT_TRUE(item->isEnabled());
  EXPECT_TRUE(item->isChecked());
  EXPECT_FALSE(shell::qt::QtMenuBar::find(bar, "checkForUpdates:")->isCheckable());

  auto& window = settings(shell::SettingsTab::updates);
  auto* toggle = scFind<QCheckBox>(window, "Check for Updates Automatically");
  ASSERT_NE(toggle, nullptr);
  EXPECT_TRUE(toggle->isEnabled());
  EXPECT_TRUE(toggle->isChecked());
  EXPECT_NE(scFind<QLabel>(window, "Ombrel Viraro looks for a new version once a day."), nullptr);

  // Off from the menu: the mark goes, and the tab shows it when shown again.
  item->trigger();
  EXPECT_FALSE(updater->automaticallyChecksForUpdates());
  EXPECT_TRUE(logged("updates: scheduled checks turned off from the menu"));
  emit menu->aboutToShow();
  EXPECT_FALSE(item->isChecked());
  window.select(shell::SettingsTab::general);
  window.select(shell::SettingsTab::updates);
  EXPECT_FALSE(toggle->isChecked());
  EXPECT_NE(scFind<QLabel>(window, "Automatic checks are off. Check for Updates looks once, when you ask."), nullptr);

  // On from the tab: the menu's mark follows at its next opening.
  QTest::mouseClick(toggle, Qt::LeftButton);
  EXPECT_TRUE(updater->automaticallyChecksForUpdates());
  EXPECT_TRUE(toggle->isChecked());
  emit menu->aboutToShow();
  EXPECT_TRUE(item->isChecked());

  // "Check for Updates…" is the window's check.
  QTest::mouseClick(scFind<QPushButton>(window, QString::fromUtf8("Check for Updates\u2026")), Qt::LeftButton);
  EXPECT_TRUE(logged("user asked for an update check"));
  ASSERT_TRUE(waitUntil([&] { return !updater->busy(); }, 60));
  EXPECT_EQ(server.requests().size(), 1u);
  EXPECT_FALSE(keepGrab(window, "settings-updates-placed").isEmpty());
}

TEST_F(ShellCommandsTest, WithoutAnUpdaterTheUpdatesTabSaysSoAndTheMenuItemCarriesNoMark) {
  open();
  auto& window = settings(shell::SettingsTab::updates);
  auto* toggle = scFind<QCheckBox>(window, "Check for Updates Automatically");
  auto* check = scFind<QPushButton>(window, QString::fromUtf8("Check for Updates\u2026"));
  ASSERT_TRUE(toggle && check);
  EXPECT_FALSE(toggle->isEnabled());
  EXPECT_FALSE(toggle->isChecked());
  EXPECT_FALSE(check->isEnabled());
  EXPECT_NE(scFind<QLabel>(window, "This build does not check for updates on a schedule."), nullptr);
  EXPECT_EQ(window_->controller().checkMark({"toggleAutomaticUpdateChecks:", std::nullopt}), false);
  EXPECT_EQ(window_->controller().checkMark({"checkForUpdates:", std::nullopt}), std::nullopt);
}

TEST_F(ShellCommandsTest, TheDiagnosticsWindowRedrawsAfterEachRefreshWhileItShows) {
  open();
  commands_->showDiagnostics();
  auto* diagnostics = scTopLevel<shell::qt::DiagnosticsWindow>();
  ASSERT_NE(diagnostics, nullptr);
  EXPECT_TRUE(diagnostics->isVisible());
  EXPECT_EQ(diagnostics->size(), QSize(720, 460));
  EXPECT_EQ(diagnostics->windowTitle(), QStringLiteral("Diagnostics"));
  EXPECT_FALSE(diagnostics->text()->toPlainText().contains("Background item: on"));
  EXPECT_EQ(diagnostics->backgroundSwitch()->text(), QStringLiteral("Background item: unknown"));
  EXPECT_FALSE(diagnostics->backgroundSwitch()->isChecked());

  // The system turned the item on: the next refresh reads it and redraws.
  item_ = yorv::YorvBackgroundItem::on;
  window_->controller().refresh(false);
  EXPECT_EQ(diagnostics->backgroundSwitch()->text(), QStringLiteral("Background item: on"));
  EXPECT_TRUE(diagnostics->backgroundSwitch()->isChecked());
  EXPECT_TRUE(diagnostics->text()->toPlainText().contains("Background item: on")) << "the report too";
  EXPECT_FALSE(keepGrab(*diagnostics, "diagnostics-window").isEmpty());

  // Hidden, it is left alone; shown again, it reads the item afresh.
  diagnostics->close();
  EXPECT_FALSE(diagnostics->isVisible());
  item_ = yorv::YorvBackgroundItem::needsApproval;
  window_->controller().refresh(false);
  EXPECT_TRUE(diagnostics->backgroundSwitch()->isChecked());
  commands_->showDiagnostics();
  EXPECT_EQ(scTopLevel<shell::qt::DiagnosticsWindow>(), diagnostics) << "one window, kept";
  EXPECT_FALSE(diagnostics->backgroundSwitch()->isChecked());
  EXPECT_NE(diagnostics->backgroundSwitch()->text(), QStringLiteral("Background item: on"));
}

// Every window keeps its place in the app's own configuration folder, the
// Diagnostics window as the main window: moved, resized and closed, its
// place is there, and a window made again opens at that size. Nothing lands
// in the folder Qt names for an application without an organization.
TEST_F(ShellCommandsTest, EveryWindowKeepsItsPlaceInTheAppsOwnConfigurationFolder) {
  open();
  const std::string config = userHome_.folder.path().toStdString() + "/.config";
  const std::string own = config + "/" + yorv::YorvNames::bundleID();
  commands_->showDiagnostics();
  auto* diagnostics = scTopLevel<shell::qt::DiagnosticsWindow>();
  ASSERT_NE(diagnostics, nullptr);
  diagnostics->resize(812, 516);
  diagnostics->move(40, 30);
  EXPECT_FALSE(keepGrab(*diagnostics, "diagnostics-window-moved").isEmpty());
  diagnostics->close();
  window_->window().show();
  window_->window().close();

  std::set<std::string> entries;
  for (const auto& e : std::filesystem::recursive_directory_iterator(config))
    entries.insert(std::filesystem::relative(e.path(), config).string());
  EXPECT_EQ(entries, (std::set<std::string>{yorv::YorvNames::bundleID(), yorv::YorvNames::bundleID() + "/window.ini"}));
  QSettings kept(QString::fromStdString(own + "/window.ini"), QSettings::IniFormat);
  EXPECT_FALSE(kept.value(QString::fromLatin1(shell::qt::DiagnosticsWindow::geometryKey)).toByteArray().isEmpty());
  EXPECT_FALSE(kept.value(QString::fromLatin1(shell::qt::MainWindow::geometryKey)).toByteArray().isEmpty());

  shell::qt::DiagnosticsWindow again(client_->sibling(), {});
  EXPECT_EQ(again.size(), QSize(812, 516));
}

// Where no user service manager runs, nothing can start the helper at
// login: the box is off and locked, the reason is said beside it, and the
// window gives no advice that cannot be followed.
TEST_F(ShellCommandsTest, WithoutAServiceManagerTheBackgroundItemBoxSaysWhyAndAdvisesNothing) {
  managerAnswers_ = false;
  item_ = yorv::YorvBackgroundItem::missing;
  open();
  window_->controller().refresh(false);
  commands_->showDiagnostics();
  auto* diagnostics = scTopLevel<shell::qt::DiagnosticsWindow>();
  ASSERT_NE(diagnostics, nullptr);
  auto* box = diagnostics->backgroundSwitch();
  EXPECT_FALSE(box->isChecked());
  EXPECT_FALSE(box->isEnabled());
  EXPECT_EQ(box->text(), QStringLiteral("Background item: not available"));
  ASSERT_TRUE(diagnostics->backgroundNote()->isVisible());
  EXPECT_EQ(diagnostics->backgroundNote()->text().toStdString(), shell::Diagnostics::noManagerNote());
  EXPECT_TRUE(diagnostics->backgroundNote()->text().contains("systemd --user"));
  const QString text = diagnostics->text()->toPlainText();
  EXPECT_TRUE(text.contains("Background item: not available")) << text.toStdString();
  EXPECT_FALSE(text.contains("systemd --user")) << "said once, beside the box\n" << text.toStdString();
  for (const char* advice : {"Move the app", "Login Items", "System Settings", "turn the background item on"})
    EXPECT_FALSE(text.contains(QString::fromLatin1(advice))) << advice << "\n" << text.toStdString();
  QApplication::processEvents();
  EXPECT_EQ(widgettest::clippedLabels(*diagnostics), std::vector<std::string>());
  EXPECT_FALSE(keepGrab(*diagnostics, "diagnostics-window-no-service-manager").isEmpty());

  // A manager answers again (it was started): Re-check offers the box.
  managerAnswers_ = true;
  item_ = yorv::YorvBackgroundItem::off;
  window_->controller().refresh(false);
  diagnostics->refresh();
  EXPECT_TRUE(box->isEnabled());
  EXPECT_FALSE(diagnostics->backgroundNote()->isVisible());
}

// Every tab and the Diagnostics window, at the default size and with the
// application's font a quarter larger: each wrapped line shows whole, and
// no text names a place or a tool of another system.
TEST_F(ShellCommandsTest, EveryTabAndTheDiagnosticsWindowShowTheirWholeTextInThisSystemsWords) {
  open();
  for (const double scale : widgettest::fontScales) {
    SCOPED_TRACE(scale);
    const widgettest::ScaledFont font(scale);
    const QString size = font.suffix();
    auto& window = settings(shell::SettingsTab::general);
    for (const auto tab : {shell::SettingsTab::general, shell::SettingsTab::sources, shell::SettingsTab::semantic,
                           shell::SettingsTab::integrations, shell::SettingsTab::updates, shell::SettingsTab::library}) {
      const QString name = QString::fromUtf8(std::string(shell::rawValue(tab)));
      SCOPED_TRACE(name.toStdString());
      window.select(tab);
      // The helper's answers redraw the tab; each relayout comes as an event.
      waitUntil([&] { return widgettest::clippedLabels(window).empty(); }, 10);
      EXPECT_EQ(widgettest::clippedLabels(window), std::vector<std::string>());
      EXPECT_EQ(widgettest::foreignTexts(window), std::vector<std::string>());
      EXPECT_FALSE(keepGrab(window, "settings-" + name + size).isEmpty());
    }
    commands_->showDiagnostics();
    auto* diagnostics = scTopLevel<shell::qt::DiagnosticsWindow>();
    ASSERT_NE(diagnostics, nullptr);
    waitUntil([&] { return widgettest::clippedLabels(*diagnostics).empty(); }, 10);
    EXPECT_EQ(widgettest::clippedLabels(*diagnostics), std::vector<std::string>());
    EXPECT_EQ(widgettest::foreignTexts(*diagnostics), std::vector<std::string>());
    EXPECT_FALSE(keepGrab(*diagnostics, "diagnostics" + size).isEmpty());
    diagnostics->close();
  }
}

// The uninstall dialog as a person meets it, at both font sizes: the
// library's size at a glance, Cancel the default so that Return keeps
// everything, and each line whole.
TEST_F(ShellCommandsTest, TheUninstallDialogGivesTheSizeAtAGlanceAndCancelsOnReturn) {
  open();
  {
    std::ofstream data(home_.path().toStdString() + "/library-data.bin", std::ios::binary);
    data << std::string(1'234'567, 'x');
  }
  for (const double scale : widgettest::fontScales) {
    SCOPED_TRACE(scale);
    const widgettest::ScaledFont font(scale);
    QString chosen;
    const bool inspected = uninstallDialog([&](QMessageBox* box) {
      EXPECT_EQ(box->text(), QString::fromStdString("Remove " + shell::ProductName::visible() + "?"));
      const QString body = box->informativeText();
      EXPECT_TRUE(body.contains(QRegularExpression(QStringLiteral(R"(\n    \d+\.\d (kB|MB) \(\d+ bytes\)\n)"))))
          << body.toStdString();
      EXPECT_EQ(box->defaultButton() ? box->defaultButton()->text() : QString(), QStringLiteral("Cancel"));
      waitUntil([&] { return widgettest::clippedLabels(*box).empty(); }, 10);
      EXPECT_EQ(widgettest::clippedLabels(*box), std::vector<std::string>());
      EXPECT_EQ(widgettest::foreignTexts(*box), std::vector<std::string>());
      EXPECT_FALSE(keepGrab(*box, "uninstall-dialog" + font.suffix()).isEmpty());
      QTest::keyClick(box, Qt::Key_Return);
      chosen = box->clickedButton() ? box->clickedButton()->text() : QString();
    });
    EXPECT_TRUE(inspected) << "the dialog never showed";
    EXPECT_EQ(chosen, QStringLiteral("Cancel")) << "Return chose the safe button";
  }
}

// The words before and after the uninstall, as a person reads them: the
// dialog says the library stays and how to delete it once the app is gone,
// and the alert after says the same and names what the app left outside the
// library (here a key store item and a linked folder, as the run's own steps
// report them) with the lines that remove it; the page behind says what
// runs and never that the app opens again, whatever the poll hears.
TEST_F(ShellCommandsTest, TheWordsBeforeAndAfterTheUninstallAgreeAndNameWhatIsLeft) {
  // A backup folder chosen outside the app's folders, with a backup made.
  const std::string outside = userHome_.folder.path().toStdString() + "/Backups";
  std::filesystem::create_directories(outside + "/20261218T010000Z");
  std::ofstream(outside + "/.vesk-backup-dest") << "{}";
  std::ofstream(home_.path().toStdString() + "/backup.json") << "{\"dest\":\"" + outside + "\"}";
  open();
  QString before;
  ASSERT_TRUE(uninstallDialog([&](QMessageBox* box) {
    before = box->informativeText();
    EXPECT_FALSE(keepGrab(*box, "uninstall-words-before").isEmpty());
    QTest::keyClick(box, Qt::Key_Return);
  })) << "the dialog never showed";

  // The page behind, while the run goes on and a poll comes.
  auto pageText = [&] {
    return widgettest::evaluate(*window_->view().page(), "document.body ? document.body.innerText : ''")
        .value_or(QVariant())
        .toString();
  };
  window_->window().show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window_->window()));
  window_->controller().uninstallBegan();
  ASSERT_TRUE(waitUntil([&] { return pageText().contains(QStringLiteral("Removing ")); }, 30)) << pageText().toStdString();
  window_->controller().refresh(false);
  QTest::qWait(50);
  const QString during = pageText();
  EXPECT_TRUE(during.contains(QStringLiteral("stays stopped while this runs"))) << during.toStdString();
  EXPECT_FALSE(widgettest::keepPaintedGrab(window_->view(), "uninstall-page-behind").isEmpty());

  // What a run that removed the app hands over, from its own steps on this
  // home and the session's keyring: the secrets step with the key removed and
  // the backup key in the keyring (no region item), a link found in the place
  // of a folder of the app's own, and its configuration folder holding a
  // backup folder chosen there, with a backup, and a note of the person's.
  const std::string service = yorv::YorvNames::providerKeychainService();
  auto keyring = platform::makeSecretServiceStore();
  ASSERT_TRUE(keyring) << "no keyring answers on the session bus";
  (void)keyring->remove(service, yorv::YorvNames::providerRegionAccount);
  ASSERT_EQ(keyring->replace(service, yorv::YorvNames::backupKeyAccount, "Ombrel Viraro \u2014 backup key",
                             std::string(32, 'k')),
            platform::SecretStatusCode::success);
  struct ItemGone {
    platform::SecretStore& keyring;
    std::string service;
    ~ItemGone() { (void)keyring.remove(service, yorv::YorvNames::backupKeyAccount); }
  } itemGone{*keyring, service};
  yorv::YorvResponse embed(true);
  embed.embed = yorv::YorvEmbedReport{};
  embed.embed->consentState = "awaiting_confirmation";
  embed.embed->inFlight = 0;
  auto secrets = shell::Uninstall::removeProviderSecrets(
      home_.path().toStdString(), [&, asked = 0](const yorv::YorvRequest& r, double) mutable -> shell::HelperResult {
        if (r.op == yorv::YorvOp::embedStatus || r.op == yorv::YorvOp::embedRevoke) return embed;
        yorv::YorvResponse reply(true);
        reply.provider = yorv::YorvProviderStatus{};
        reply.provider->configured = r.op == yorv::YorvOp::providerStatus && asked++ == 0;
        return reply;
      });
  std::vector<std::string> left = secrets.left;
  const std::string scratch = userHome_.folder.path().toStdString();
  std::filesystem::create_directories(scratch + "/dotfiles");
  std::filesystem::create_directory_symlink(scratch + "/dotfiles", scratch + "/places");
  const std::string config = scratch + "/config", backups = config + "/backups";
  std::filesystem::create_directories(backups + "/20261217T010000Z");
  std::ofstream(backups + "/.vesk-backup-dest") << "{}";
  std::ofstream(backups + "/20261217T010000Z/library.enc") << "sealed";
  std::ofstream(config + "/window.ini") << "[General]\n";
  std::ofstream(config + "/notes.txt") << "mine";
  using Holds = shell::Uninstall::OwnFolder::Holds;
  for (const auto& folder : shell::Uninstall::removeOwnFolders(
           {{scratch + "/places", "the windows' places", Holds::namedEntries, {"window.ini"}},
            {config, "the windows' places", Holds::namedEntries, {"window.ini"}}},
           home_.path().toStdString(), false))
    if (folder.left) left.push_back(*folder.left);
  ASSERT_EQ(left.size(), 3u);
  EXPECT_TRUE(std::filesystem::exists(backups + "/20261217T010000Z/library.enc"));
  EXPECT_TRUE(std::filesystem::exists(config + "/notes.txt"));
  EXPECT_FALSE(std::filesystem::exists(config + "/window.ini"));
  const auto outcome = shell::UninstallOutcome::forExitCode(0, home_.path().toStdString(), home_.path().toStdString(),
                                                            left, shell::Uninstall::backupsKept());
  window_->controller().uninstallEnded(outcome.appRemoved);
  const auto box = shell::qt::CommandAlerts::uninstallOutcome(outcome, &window_->window());
  box->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(box.get()));
  const QString after = box->informativeText();
  waitUntil([&] { return widgettest::clippedLabels(*box).empty(); }, 10);
  EXPECT_EQ(widgettest::clippedLabels(*box), std::vector<std::string>());
  EXPECT_EQ(widgettest::foreignTexts(*box), std::vector<std::string>());
  EXPECT_FALSE(keepGrab(*box, "uninstall-words-after").isEmpty());
  box->close();

  // Before and after say the same of the library: it stays, and once the app
  // is gone a move to the Trash deletes it. Neither speaks of a step that
  // is gone with the app.
  const QString trash = QStringLiteral("move that folder to the Trash in the file manager");
  EXPECT_TRUE(before.contains(trash)) << before.toStdString();
  EXPECT_TRUE(after.contains(trash)) << after.toStdString();
  for (const QString& gone : {QStringLiteral("separate step"), QStringLiteral("confirm that size")})
    EXPECT_FALSE(before.contains(gone) || after.contains(gone)) << gone.toStdString();
  // What is left is named with its removal, as sentences: the keyring
  // items that are there and no other, the link, and what stays of the
  // configuration folder with why. Nothing says that nothing else needs to
  // be run.
  // The backup folder outside stays, named before and after with what is in
  // it, and so does the key that opens it.
  const QString kept = QString::fromStdString("\n\n    " + outside +
                                              "\n\nwith its backup 20261218T010000Z. The backup key that opens them "
                                              "stays in your keyring.");
  EXPECT_TRUE(before.contains(QStringLiteral("Your backups stay too, in") + kept)) << before.toStdString();
  EXPECT_TRUE(after.contains(QStringLiteral("Your backups remain in") + kept)) << after.toStdString();
  EXPECT_TRUE(before.contains(QStringLiteral("entries in Claude Code's and Codex's configurations are taken out")))
      << before.toStdString();
  EXPECT_TRUE(after.contains(QString::fromStdString("The keyring item \u201cOmbrel Viraro \u2014 backup key\u201d "
                                                    "stays: it opens your backups in " + outside + ".")))
      << after.toStdString();
  EXPECT_TRUE(after.contains(QString::fromStdString("secret-tool clear service " + service + " account backup.key")))
      << after.toStdString();
  EXPECT_FALSE(after.contains(QStringLiteral("OpenAI region"))) << after.toStdString();
  EXPECT_FALSE(after.contains(QStringLiteral("OpenAI key"))) << after.toStdString();
  EXPECT_TRUE(after.contains(QString::fromStdString(
      scratch + "/places (the windows' places) stays: it is a link, and where it leads is not this app's to remove.")))
      << after.toStdString();
  EXPECT_TRUE(after.contains(QString::fromStdString(
      config + " (the windows' places) was partly removed: what this app made in it is gone, and this stays:\n" +
      backups + " stays: it is your backup folder, with its backup 20261217T010000Z.\n" + config +
      "/notes.txt stays: this app did not make it.")))
      << after.toStdString();
  EXPECT_FALSE(after.contains(QStringLiteral("kept         "))) << "the report's columns";
  EXPECT_FALSE(after.contains(QStringLiteral("Nothing else needs to be run"))) << after.toStdString();

  // The page behind the alert says the app was removed, and promises nothing.
  ASSERT_TRUE(waitUntil([&] { return pageText().contains(QStringLiteral(" was removed.")); }, 30))
      << pageText().toStdString();
  window_->controller().refresh(false);
  QTest::qWait(50);
  for (const QString& text : {during, pageText()}) {
    EXPECT_FALSE(text.contains(QStringLiteral("opens by itself"))) << text.toStdString();
    EXPECT_FALSE(text.contains(QStringLiteral("keeps checking"))) << text.toStdString();
  }
  EXPECT_TRUE(pageText().contains(QStringLiteral(" was removed."))) << "a poll leaves it";
  EXPECT_FALSE(widgettest::keepPaintedGrab(window_->view(), "uninstall-page-after").isEmpty());
}

// Each showing of the Integrations tab asks the window's scans for a
// background scan, which runs for real over the test's home, and redraws
// the pane from what is on disk at once, before any scan is back.
TEST_F(ShellCommandsTest, ShowingTheIntegrationsTabAsksForABackgroundScanAndRedrawsThePane) {

  std::mutex scanLock;
  std::vector<bool> scans;  // manual or not, in order
  auto model = std::make_shared<shell::MCPRegistrationModel>(
      [](const yorv::YorvRequest&) -> std::expected<yorv::YorvResponse, std::string> {
        return std::unexpected(std::string("the scans do not talk to the helper"));
      });
  auto scheduler = shell::MCPConnectionScanScheduler::make(
      std::make_shared<shell::SerialQueue>("sc-connection-scans"), [&scanLock, &scans, model](bool manual) {
        {
          std::lock_guard g(scanLock);
          scans.push_back(manual);
        }
        return model->scanConnections(manual, {}, shell::ShellClock::now());
      });
  int published = 0;
  struct ScObserver {
    shell::LocalNotifications::Token token;
    ~ScObserver() { shell::LocalNotifications::center().removeObserver(token); }
  } observer{shell::LocalNotifications::center().addObserver(shell::MCPConnectionScanScheduler::didScan,
                                                             [&published] { ++published; })};
  auto scanCount = [&] {
    std::lock_guard g(scanLock);
    return scans.size();
  };
  open([&](shell::StatusWindowController::Ports& p) { p.connectionScans = scheduler; });

  auto& window = settings(shell::SettingsTab::integrations);
  auto* pane = scTopLevel<shell::qt::MCPSettingsWindowController>();
  ASSERT_NE(pane, nullptr);
  EXPECT_TRUE(helper_.asked("mcp.status")) << "the pane reads the clients from the helper";
  ASSERT_TRUE(waitUntil([&] { return published >= 1; }, 60)) << "the first showing asked for a scan";
  EXPECT_TRUE(std::filesystem::exists(home_.path().toStdString() + "/run/mcp-config-scan.json"));
  auto* notify = pane->notifyBox();
  ASSERT_NE(notify, nullptr);
  EXPECT_TRUE(notify->isChecked());

  // Turned off behind the pane's back (no notice of the change is posted):
  // only a redraw can show it, and showing the tab again redraws at once.
  ASSERT_TRUE(shell::AgentConnectionNoticeFile::setNotifyEnabled(
      false, home_.path().toStdString() + "/state/connection-notice.json"));
  window.select(shell::SettingsTab::general);
  EXPECT_TRUE(notify->isChecked()) << "nothing redrew it yet";
  window.select(shell::SettingsTab::integrations);
  EXPECT_FALSE(notify->isChecked()) << "the showing redrew the pane";
  ASSERT_TRUE(waitUntil([&] { return published >= 2; }, 60)) << "and asked for another scan";
  EXPECT_EQ(scanCount(), 2u);
  {
    std::lock_guard g(scanLock);
    EXPECT_EQ(scans, (std::vector<bool>{false, false})) << "background scans, never manual";
  }
  window.resize(760, 900);
  QApplication::processEvents();
  EXPECT_EQ(widgettest::clippedLabels(window), std::vector<std::string>());
  EXPECT_FALSE(keepGrab(window, "settings-integrations-shown").isEmpty());
}

TEST(ShellCommandsProgressTest, TheWorkRunsOnAWorkerUnderAnApplicationModalDialogWithoutCancel) {
  QWidget parent;
  parent.resize(400, 300);
  parent.show();
  std::promise<void> release;
  auto released = release.get_future().share();
  const auto main = std::this_thread::get_id();
  std::thread::id worker;
  bool inspected = false;
  QString grab;
  QTimer::singleShot(0, &parent, [&] {
    auto* dialog = qobject_cast<QProgressDialog*>(QApplication::activeModalWidget());
    if (dialog && waitUntil([&] { return dialog->isVisible(); }, 30)) {
      inspected = true;
      EXPECT_EQ(dialog->windowModality(), Qt::ApplicationModal);
      EXPECT_EQ(dialog->labelText(), QString::fromUtf8("Measuring your library\u2026"));
      EXPECT_TRUE(dialog->findChildren<QPushButton*>().isEmpty()) << "no Cancel";
      EXPECT_FALSE(dialog->windowFlags().testFlag(Qt::WindowCloseButtonHint));
      grab = keepGrab(*dialog, "progress-dialog");
    }
    release.set_value();
  });
  const std::int64_t bytes = QtShellCommands::withProgress(&parent, QString::fromUtf8("Measuring your library\u2026"), [&] {
    worker = std::this_thread::get_id();
    released.wait();
    return std::int64_t{4096};
  });
  EXPECT_TRUE(inspected) << "the dialog was up while the work ran";
  EXPECT_FALSE(grab.isEmpty());
  EXPECT_EQ(bytes, 4096);
  EXPECT_NE(worker, main);
  EXPECT_EQ(QApplication::activeModalWidget(), nullptr) << "the dialog is gone once the work is done";

  // A failure of the work reaches the caller as it was.
  EXPECT_THROW(QtShellCommands::withProgress(&parent, QStringLiteral("Exporting"),
                                             []() -> int { throw std::runtime_error("disk full"); }),
               std::runtime_error);
  // Work done before the dialog could show still answers.
  EXPECT_EQ(QtShellCommands::withProgress(&parent, QStringLiteral("Quick"), [] { return std::string("done"); }),
            "done");
}

// Each pane asks the helper over connections of its own, off the main thread:
// a request the helper takes its time over (held here until released) holds
// neither the window, whose events keep running, nor the window's own
// connection, whose status keeps answering.
TEST_F(ShellCommandsTest, APaneRequestTheHelperHoldsLeavesTheWindowAndItsConnectionFree) {
  open();
  struct Case {
    std::string op;
    std::function<void()> act;
    std::function<bool()> answered;
    // What the window says meanwhile, once it has waited a while.
    std::function<bool()> waiting = [] { return true; };
  };
  QPushButton* test = nullptr;
  shell::qt::DiagnosticsWindow* diagnostics = nullptr;
  const std::vector<Case> cases{
      {"provider.status",
       [&] {
         auto& window = settings(shell::SettingsTab::semantic);
         test = scFind<QPushButton>(window, "Test");
       },
       [&] { return test && test->isEnabled(); }},
      {"secret.store",
       [&] {
         commands_->showDiagnostics();
         diagnostics = scTopLevel<shell::qt::DiagnosticsWindow>();
         ASSERT_NE(diagnostics, nullptr);
         QTest::mouseClick(diagnostics->roundTripButton(), Qt::LeftButton);
       },
       [&] {
         const QString label = diagnostics ? diagnostics->keyringLabel()->text() : QString();
         return diagnostics && label != QString::fromStdString(shell::DiagnosticsController::untestedLabel) &&
                label != QString::fromStdString(shell::DiagnosticsController::waitingLabel);
       },
       // The keyring may be asking for its password: the label says so.
       [&] {
         return diagnostics && diagnostics->keyringLabel()->text() ==
                                   QString::fromStdString(shell::DiagnosticsController::waitingLabel);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.op);
    helper_.hold(c.op);
    c.act();
    ASSERT_TRUE(waitUntil([&] { return helper_.holding(); }, 60)) << "the request reached the helper";
    // The main thread runs events meanwhile (waitUntil turns the loop), and
    // the window's connection answers at once.
    bool ran = false;
    QMetaObject::invokeMethod(qApp, [&ran] { ran = true; }, Qt::QueuedConnection);
    EXPECT_TRUE(waitUntil([&] { return ran; }, 60));
    EXPECT_FALSE(c.answered());
    const auto status = client_->transport(yorv::YorvRequest(yorv::YorvOp::status), 30);
    ASSERT_TRUE(status.has_value()) << status.error();
    EXPECT_TRUE(status->ok);
    EXPECT_TRUE(helper_.holding());
    const auto held = helper_.connectionsOf(c.op);
    ASSERT_EQ(held.size(), 1u);
    EXPECT_NE(held[0], helper_.connectionsOf("status").back());
    EXPECT_TRUE(waitUntil(c.waiting, 60));
    EXPECT_FALSE(c.answered());
    if (diagnostics) {
      EXPECT_FALSE(keepGrab(*diagnostics, "diagnostics-keyring-waiting").isEmpty());
    }
    helper_.release();
    EXPECT_TRUE(waitUntil(c.answered, 60));
  }
  EXPECT_FALSE(keepGrab(*diagnostics, "diagnostics-keyring-answered").isEmpty());
}
