// Where no user service manager answers, or it cannot start this copy's
// helper (a character in its path systemd refuses), the shell does its socket
// activation: it keeps the helper's socket and starts the helper on the first
// connection, and again on the first connection after the helper ended.
#pragma once
#include "helperclient/HelperClient.hpp"

#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace shell {

class HelperActivator {
 public:
  explicit HelperActivator(HelperClient::Target target);
  ~HelperActivator();

  // Leaves a helper that already answers on the socket alone, and follows
  // it: once it has ended (a helper the last shell asked to stop, say), the
  // socket is taken and the helper started as below, with one line in the
  // log. Otherwise binds the socket (0600), replacing a stale socket file,
  // and watches it. Nothing on success, else why the socket could not be kept.
  std::optional<std::string> start();

  // The helper started last; 0 before the first start.
  pid_t helper() const;

  // The command line and environment a helper is started with: its own
  // process id in LISTEN_PID, the socket as descriptor 3.
  static std::vector<std::string> commandLine(const std::string& helper);
  static std::vector<std::string> environment();
  // The folder a helper starts in: the home, where the user's service
  // manager starts its services, so that nothing the helper runs inherits
  // the folder this shell was started in (one its programs may not be able
  // to enter, which they then complain of on their output); the root folder
  // when the home is not a folder this user may enter.
  static std::string workingDirectory();

 private:
  struct State;
  void follow(const std::string& path);
  // Binds the socket and starts the helper on each first connection; `line`
  // says why in the log once it is held.
  static std::optional<std::string> takeSocket(const std::shared_ptr<State>& state, const std::string& helper,
                                               const std::string& path, const std::string& line);
  HelperClient::Target target_;
  std::shared_ptr<State> state_;
};

}  // namespace shell
