/*
 * Sets the helper's app home override on construction and clears it on destruction.
 */
#include "support/Scratch.hpp"

#include "core/AppHome.hpp"

namespace testsupport {

ScratchHome::ScratchHome() { helper::AppHome::useRootForTesting(appHome()); }

ScratchHome::~ScratchHome() { helper::AppHome::useRootForTesting(std::nullopt); }

}  // namespace testsupport
