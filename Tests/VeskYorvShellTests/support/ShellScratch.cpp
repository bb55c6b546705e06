#include "support/ShellScratch.hpp"

#include "app/AppHomePath.hpp"

namespace shelltest {

ScratchHome::ScratchHome() { shell::AppHomePath::useRootForTesting(scratch_.appHome()); }

ScratchHome::~ScratchHome() { shell::AppHomePath::useRootForTesting(std::nullopt); }

}  // namespace shelltest
