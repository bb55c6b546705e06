// The bare QWebEngineView the shell's window is measured against: the
// shell's window size, one address, nothing else.
#pragma once
#include <QApplication>
#include <QUrl>
#include <QWebEngineView>

#include <string>

namespace bench {

inline int bareView(const std::string& url) {
  int argc = 1;
  char name[] = "yorv-bench-bare-view";
  char* argv[] = {name, nullptr};
  QApplication app(argc, argv);
  QWebEngineView view;
  view.resize(1180, 800);  // the shell's window
  view.setUrl(QUrl(QString::fromStdString(url)));
  view.show();
  return app.exec();
}

}  // namespace bench
