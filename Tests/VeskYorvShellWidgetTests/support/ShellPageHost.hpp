// One of the shell's own pages on a real engine: a ShellWebPage on a
// profile of its own in a scratch folder, shown in a view 900 points wide,
// with every post its relay carries kept in order.
#pragma once
#include "qt/web/ShellWebPage.hpp"

#include <QString>
#include <QTemporaryDir>

#include <memory>
#include <string>
#include <vector>

class QWebEngineProfile;
class QWebEngineView;

namespace widgettest {

struct Post {
  QString name, world;
  bool mainFrame = false;
  QString body;
  bool shellDocument = false;  // from the committed document of the shell's page
};

class ShellPageHost {
 public:
  explicit ShellPageHost(const QString& profileName, int height = 720);
  ~ShellPageHost();
  ShellPageHost(const ShellPageHost&) = delete;
  ShellPageHost& operator=(const ShellPageHost&) = delete;

  // Shows the HTML through showShellPage and waits for the load; whether it loaded.
  bool load(const std::string& html);

  shell::qt::ShellWebPage& page() { return *page_; }
  QWebEngineView& view() { return *view_; }
  std::vector<Post> posts;

 private:
  QTemporaryDir storage_;
  QWebEngineProfile* profile_ = nullptr;
  shell::qt::ShellWebPage* page_ = nullptr;
  std::unique_ptr<QWebEngineView> view_;
  int loaded_ = 0;
};

}  // namespace widgettest
