/*
 * Builds a profile, a page on it and a view over that page, then loads HTML by running the event
 * loop until the loadFinished handler has set a flag.
 */
#include "support/ShellPageHost.hpp"

#include "support/WidgetTestSupport.hpp"

#include <QCoreApplication>
#include <QWebEngineProfile>
#include <QWebEngineView>

namespace widgettest {

ShellPageHost::ShellPageHost(const QString& profileName, int height) {
  profile_ = shell::qt::ShellWebPage::makeProfile(
      QStringLiteral("%1-%2").arg(profileName).arg(QCoreApplication::applicationPid()), nullptr, storage_.path());
  page_ = new shell::qt::ShellWebPage(profile_, nullptr);
  QObject::connect(page_, &shell::qt::ShellWebPage::scriptMessage,
                   [this](const QString& name, const QString& world, bool mainFrame, const QString& body,
                          bool shellDocument) { posts.push_back({name, world, mainFrame, body, shellDocument}); });
  QObject::connect(page_, &QWebEnginePage::loadFinished, [this](bool ok) { loaded_ = ok ? 1 : -1; });
  view_ = std::make_unique<QWebEngineView>();
  view_->setPage(page_);
  view_->resize(900, height);
  view_->show();
}

// The view goes before the page it shows, and a profile must outlive its pages. The scratch folder
// is a member, so it goes after all three.
ShellPageHost::~ShellPageHost() {
  view_.reset();
  delete page_;
  delete profile_;
}

bool ShellPageHost::load(const std::string& html) {
  // Reset first, so an earlier load's outcome cannot end this wait.
  loaded_ = 0;
  page_->showShellPage(QString::fromStdString(html));
  return waitUntil([&] { return loaded_ != 0; }) && loaded_ == 1;
}

}  // namespace widgettest
