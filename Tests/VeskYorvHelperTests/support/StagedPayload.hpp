// A scratch bundle Resources folder holding the stand-in payload from the
// source tree and the runtime's python3, set as the process's payload root.
#pragma once
#include "support/Scratch.hpp"

#include <string>

namespace testsupport {

class StagedPayload {
 public:
  StagedPayload();
  ~StagedPayload();
  StagedPayload(const StagedPayload&) = delete;
  StagedPayload& operator=(const StagedPayload&) = delete;

  // The Resources folder (the payload root).
  const std::string& resources() const { return dir_.path(); }
  std::string python() const { return resources() + "/runtime/bin/python3"; }
  std::string script(const std::string& name) const { return resources() + "/payload/" + name; }

  // Writes run/payload-control.json under the app home.
  static void steer(const std::string& appHome, const std::string& json);

 private:
  ScratchDir dir_;
};

}  // namespace testsupport
