// VeskYorvShell: the tray application.
#include "qt/QtMainQueue.hpp"

#include <QApplication>
#include <memory>

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  shell::MainQueue::install(std::make_shared<shell::qt::QtMainQueue>(&app));
  return 0;
}
