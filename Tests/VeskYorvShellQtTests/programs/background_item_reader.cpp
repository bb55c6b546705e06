// The shell's background-item service (SystemdBackgroundItem) in a process
// of its own, with an application object, on the session bus named by
// DBUS_SESSION_BUS_ADDRESS: what it keeps lives as long as the process, as
// in the shell. It writes "ready", then answers each command on standard
// input:
//   read      "status <raw> <1 when a manager answered, else 0>"
//   settled   "settled <raw> <0|1>", or "settled none" when only asking tells
//   quit
#include <QCoreApplication>

#include "CommandLines.hpp"
#include "qt/registration/SystemdBackgroundItem.hpp"

#include <iostream>
#include <sstream>
#include <string>

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  shell::qt::SystemdBackgroundItem item(
      shell::HelperClient::Target{"/opt/yorv-test/Contents/MacOS/vesk-yorv-helper", "net.ombrel.test.helper",
                                  "net.ombrel.test"},
      "/opt/yorv-test/Contents/Resources");
  auto said = [](const std::string& what, const shell::AgentStatus& s) {
    std::cout << what << " " << s.raw << " " << (s.managerAnswered ? 1 : 0) << std::endl;
  };
  onCommandLines(app, [&](const std::string& verb, std::istringstream&) {
    if (verb == "read") {
      said("status", item.status());
    } else if (verb == "settled") {
      if (const auto known = item.settled())
        said("settled", *known);
      else
        std::cout << "settled none" << std::endl;
    }
  });
  std::cout << "ready" << std::endl;
  return app.exec();
}
