// The real helper with a managed library brought to ready, and the test
// program on the shell's core staged in the bundle's shell slot, so the
// helper admits it as the shell.
#pragma once
#include "e2e/HelperProcess.hpp"
#include "postgres/PgTestCluster.hpp"

#include <gtest/gtest.h>

namespace e2e {

inline void startReadyLibraryForShellClient(World& world, RunningHelper& helper) {
  pgtest::requireUnprivileged();
  detail::copyWithTail(built(YORV_TEST_SHELL_CLIENT), world.shell(), "");
  linkBuiltResources(world, {"pgsql", "payload", "runtime"});
  auto failed = helper.start(world);
  ASSERT_FALSE(failed.has_value()) << *failed;
  // The first start sets the library up and brings it to ready.
  ASSERT_TRUE(waitForText(world.helperLog(), "runtime ready:", 120)) << readAll(world.helperLog());
}

}  // namespace e2e
