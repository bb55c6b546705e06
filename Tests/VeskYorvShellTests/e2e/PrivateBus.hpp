// A dbus-daemon of the test's own, in the world's folder, standing in for the
// session or the system bus: runs side by side never meet each other's
// services, and nothing can be started on it, so only the stand-ins answer.
#pragma once
#include "e2e/ShellProcess.hpp"

#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>

namespace e2e {

struct PrivateBus {
  std::unique_ptr<TestProgram> daemon;
  std::string address;

  PrivateBus(const World& world, const std::string& name) {
    const std::string dir = world.root() + "/" + name;
    fs::create_directories(dir);
    std::ofstream(dir + "/bus.conf")
        << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig><type>session</type><listen>unix:dir="
        << dir
        << "</listen><auth>EXTERNAL</auth><policy context=\"default\"><allow send_destination=\"*\" "
           "eavesdrop=\"true\"/><allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n";
    daemon = std::make_unique<TestProgram>(
        std::vector<std::string>{"/usr/bin/dbus-daemon", "--config-file=" + dir + "/bus.conf", "--nofork",
                                 "--print-address=1"},
        world.environment(false), dir + "/daemon", false);
    // Its first line is its address.
    if (!waitForText(daemon->out, "\n", 120)) throw std::runtime_error("no bus: " + readAll(daemon->err));
    address = daemon->output();
    address.erase(address.find('\n'));
  }
};

}  // namespace e2e
