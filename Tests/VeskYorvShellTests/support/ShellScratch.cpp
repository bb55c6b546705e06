/*
 * Points the shell's app home at the scratch home for as long as a ScratchHome lives.
 */
#include "support/ShellScratch.hpp"

#include "product/AppHomePath.hpp"

namespace shelltest {

ScratchHome::ScratchHome() { shell::AppHomePath::useRootForTesting(scratch_.appHome()); }

ScratchHome::~ScratchHome() { shell::AppHomePath::useRootForTesting(std::nullopt); }

}  // namespace shelltest
