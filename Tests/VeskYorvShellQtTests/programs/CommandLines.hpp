// The test programs' commands: one per line on standard input, a verb and its
// words. "quit" or the end of the input ends the program; every other command
// is answered with "done <verb>" on standard output once it has been handled.
#pragma once
#include <QCoreApplication>
#include <QSocketNotifier>

#include <unistd.h>

#include <functional>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>

inline void onCommandLines(QCoreApplication& app,
                           std::function<void(const std::string& verb, std::istringstream& words)> handle) {
  auto* input = new QSocketNotifier(STDIN_FILENO, QSocketNotifier::Read, &app);
  auto pending = std::make_shared<std::string>();
  QObject::connect(input, &QSocketNotifier::activated, [&app, input, pending, handle] {
    char buf[4096];
    ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n <= 0) {
      input->setEnabled(false);
      return app.quit();
    }
    pending->append(buf, static_cast<std::size_t>(n));
    for (auto nl = pending->find('\n'); nl != std::string::npos; nl = pending->find('\n')) {
      std::istringstream words(pending->substr(0, nl));
      pending->erase(0, nl + 1);
      std::string verb;
      words >> verb;
      if (verb == "quit") return app.quit();
      handle(verb, words);
      std::cout << "done " << verb << std::endl;
    }
  });
}
