/*
 * Fills the scratch folder with symlinks, so the payload is the source tree's own and not a copy,
 * and overrides the payload root until destruction.
 */
#include "support/StagedPayload.hpp"

#include "core/AppHome.hpp"

#include <unistd.h>

namespace testsupport {

StagedPayload::StagedPayload() {
  // symlink creates no parent folders, so this comes first.
  makeDirs(resources() + "/runtime/bin");
  ::symlink("/usr/bin/python3", python().c_str());
  ::symlink((std::string(YORV_SOURCE_DIR) + "/Resources/payload").c_str(), (resources() + "/payload").c_str());
  helper::PayloadRoot::useForTesting(resources());
}

StagedPayload::~StagedPayload() { helper::PayloadRoot::useForTesting(std::nullopt); }

void StagedPayload::steer(const std::string& appHome, const std::string& json) {
  makeDirs(appHome + "/run");
  writeFile(appHome + "/run/payload-control.json", json);
}

}  // namespace testsupport
