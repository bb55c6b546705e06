// Revealing a configuration file against a file manager of the test's own on
// a private bus: the file is shown selected by its URI; a missing file, or no
// file manager on the bus, opens the parent folder through the workspace,
// and the file itself never reaches the workspace.
#include <gtest/gtest.h>

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVirtualObject>
#include <QStringList>

#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "integrations/pane/ConfigReveal.hpp"
#include "qt/reveal/QtFileManager.hpp"
#include "support/QtTestSupport.hpp"
#include "window/WindowPorts.hpp"

using shell::ConfigReveal;
using shell::qt::QtFileManager;

namespace revealtest {

// org.freedesktop.FileManager1 as a file manager offers it, recording each ShowItems.
class RecordingFileManager : public QDBusVirtualObject {
 public:
  // One entry per call: the URIs and the startup id.
  std::vector<std::pair<QStringList, QString>> shown;

  bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
    if (message.member() != QLatin1String("ShowItems") || message.arguments().size() != 2) return false;
    shown.emplace_back(message.arguments()[0].toStringList(), message.arguments()[1].toString());
    QDBusConnection(connection).send(message.createReply());
    return true;
  }
  QString introspect(const QString&) const override {
    return QStringLiteral(
        "<interface name=\"org.freedesktop.FileManager1\"><method name=\"ShowItems\">"
        "<arg type=\"as\" direction=\"in\"/><arg type=\"s\" direction=\"in\"/></method></interface>");
  }
};

// Pages and folders land in the same list, so one comparison shows both what was opened and that
// nothing else was. The callbacks are never called.
class RecordingWorkspace : public shell::WorkspacePort {
 public:
  std::vector<std::string> opened;
  std::expected<void, shell::BrowserTrouble> openPage(const std::string& url,
                                                      std::function<void(const shell::BrowserTrouble&)>) override {
    opened.push_back(url);
    return {};
  }
  void openFolder(const std::string& folder, std::function<void(const std::string&)>) override {
    opened.push_back(folder);
  }
};

// Each test gets a bus, a scratch folder and recorders of its own. The file manager is on the bus
// only after offer().
struct RevealBench : ::testing::Test {
  shellqt::PrivateBus bus;
  RecordingFileManager fileManager;
  std::shared_ptr<RecordingWorkspace> workspace = std::make_shared<RecordingWorkspace>();
  std::string folder;

  void SetUp() override {
    // mkdtemp writes the final name over the X's, so it needs a string it may change.
    std::string pattern = (std::filesystem::temp_directory_path() / "yorv-reveal-XXXXXX").string();
    folder = ::mkdtemp(pattern.data());
    // The space and the "#" are there for the URI: both must be percent-encoded, and a bare "#"
    // would start a fragment.
    std::filesystem::create_directories(folder + "/my project #1");
    std::ofstream(folder + "/my project #1/.mcp.json") << "{}";
  }
  void TearDown() override {
    // Qt keeps connections by name for the whole process. Without this, the next test's client()
    // would get back the connection to this test's bus.
    QDBusConnection::disconnectFromBus(QStringLiteral("reveal-client"));
    std::filesystem::remove_all(folder);
  }
  void offer() {
    auto service = bus.connection();
    ASSERT_TRUE(service.registerVirtualObject(QStringLiteral("/org/freedesktop/FileManager1"), &fileManager));
    ASSERT_TRUE(service.registerService(QStringLiteral("org.freedesktop.FileManager1")));
  }
  // A different name from the one bus.connection() uses, so client and file manager are separate
  // connections and the call really crosses the bus.
  QDBusConnection client() {
    return QDBusConnection::connectToBus(QString::fromStdString(bus.address()), QStringLiteral("reveal-client"));
  }
};

TEST_F(RevealBench, AFileIsShownSelectedByItsURIAndNeverOpened) {
  offer();
  QtFileManager files(client());
  const std::string path = folder + "/my project #1/.mcp.json";
  ConfigReveal::reveal(path, &files, workspace, nullptr, {});
  // The file manager answers from this same process, so the event loop has to turn before the call
  // can arrive.
  ASSERT_TRUE(shellqt::pumpUntil([&] { return !fileManager.shown.empty(); }));
  EXPECT_EQ(fileManager.shown[0].first,
            QStringList{QString::fromStdString("file://" + folder + "/my%20project%20%231/.mcp.json")});
  EXPECT_EQ(fileManager.shown[0].second, QString());
  // The condition is never true, so this only lets 0.2 seconds of events pass, in which a late
  // call to the workspace would show.
  shellqt::pumpUntil([] { return false; }, 0.2);
  EXPECT_TRUE(workspace->opened.empty());

  // A missing file: its folder opens, and the file manager is not asked.
  ConfigReveal::reveal(folder + "/my project #1/gone.json", &files, workspace, nullptr, {});
  // Checked without pumping: for a missing file the folder must be opened before reveal returns.
  EXPECT_EQ(workspace->opened, std::vector<std::string>{folder + "/my project #1"});
  EXPECT_EQ(fileManager.shown.size(), 1u);
}

TEST_F(RevealBench, WithoutAFileManagerTheParentFolderOpensNotTheFile) {
  QtFileManager files(client());
  ConfigReveal::reveal(folder + "/my project #1/.mcp.json", &files, workspace, nullptr, {});
  // Here the fallback follows a failed call over the bus, so its result has to be waited for.
  ASSERT_TRUE(shellqt::pumpUntil([&] { return !workspace->opened.empty(); }, 15));
  EXPECT_EQ(workspace->opened, std::vector<std::string>{folder + "/my project #1"});

  // No bus at all: the folder too.
  workspace->opened.clear();
  ConfigReveal::reveal(folder + "/my project #1/.mcp.json", nullptr, workspace, nullptr, {});
  EXPECT_EQ(workspace->opened, std::vector<std::string>{folder + "/my project #1"});
  // Repeated and trailing slashes count as one separator: "/x//y/" is y inside "/x". A bare name
  // lies in ".", and an empty path or one of slashes alone gives "/".
  const std::vector<std::pair<std::string, std::string>> parents = {
      {"/a.json", "/"}, {"/x//y/", "/x"}, {"//a", "/"}, {"///", "/"}, {"", "/"}, {"a/b", "a"}, {"name", "."}};
  for (const auto& [path, parent] : parents) EXPECT_EQ(ConfigReveal::parentFolder(path), parent) << path;
}

}  // namespace revealtest
