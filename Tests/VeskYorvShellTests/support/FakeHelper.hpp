// The fake helper placed in a scratch bundle as its vesk-yorv-helper, so the
// client's pin is the fake's own code, and started on the socket the client
// will look for.
#pragma once
#include "helperclient/HelperClient.hpp"
#include "support/ShellScratch.hpp"

#include <string>
#include <sys/types.h>
#include <vector>

namespace shelltest {

class FakeHelper {
 public:
  // A scratch home with a private runtime folder, a bundle holding the fake,
  // and the fake started with `script` (a JSON list of steps).
  explicit FakeHelper(const std::string& script, bool start = true);
  ~FakeHelper();

  shell::HelperClient::Target target() const;
  const std::string& folder() const { return folder_; }
  pid_t pid() const { return pid_; }
  void setScript(const std::string& script) const;
  // The operations the fake was asked, in order, and their values ("-" for none).
  std::vector<std::string> requests() const;
  std::vector<std::string> values() const;
  // Starts the fake again on its socket after it has exited, as a service
  // manager would on the next connection; its script starts over.
  void restart() { (void)restartNumbered(0); }
  // The same, with the new fake given the number `pid` (the ended one's):
  // a helper started where the machine gave an ended helper's pid again.
  // False where this process may not choose a pid (that takes root).
  bool restartNumbered(pid_t pid);
  const ScratchHome& home() const { return home_; }
  std::string logText() const;  // the shell log

 private:
  ScratchHome home_;
  std::string folder_, helper_, id_;
  pid_t pid_ = -1;
};

}  // namespace shelltest
