// A scratch app home with the shell log in it and a manual main queue, for the
// tests of the shell's objects that log and hop between queues.
#pragma once
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "queues/MainQueue.hpp"
#include "product/AppHomePath.hpp"
#include "ScratchFolder.hpp"

namespace shelltest {

class ShellWorld {
 public:
  ShellWorld() : main(std::make_shared<shell::ManualExecutor>()) {
    shell::AppHomePath::useRootForTesting(home.path());
    shell::MainQueue::install(main);
  }
  ~ShellWorld() { shell::AppHomePath::useRootForTesting(std::nullopt); }

  // The messages logged so far, without the time and process prefix.
  std::vector<std::string> logLines() const {
    std::vector<std::string> out;
    std::istringstream in(home.read("logs/shell.log"));
    for (std::string line; std::getline(in, line);) {
      auto mark = line.find("] ");
      out.push_back(mark == std::string::npos ? line : line.substr(mark + 2));
    }
    return out;
  }
  std::size_t count(const std::string& message) const {
    std::size_t n = 0;
    for (const auto& line : logLines()) n += line == message;
    return n;
  }

  ScratchFolder home;
  std::shared_ptr<shell::ManualExecutor> main;
};

}  // namespace shelltest
