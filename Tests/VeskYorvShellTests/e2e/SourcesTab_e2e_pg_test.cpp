// The Sources tab's logic against the real helper at ready: untick a project
// and Save, and the stored approval leaves it out; a write from elsewhere in
// between is caught, nothing is overwritten, and the list is drawn again
// from what is stored.
#include "e2e/ShellClientLibrary.hpp"

#include <gtest/gtest.h>

#include <fstream>

using namespace e2e;

TEST(SourcesTabEndToEnd, UntickAProjectSaveItAndMeetAConflict) {
  World world;
  const std::string home = world.home();
  fs::create_directories(home + "/.claude/projects/alpha");
  fs::create_directories(home + "/.claude/projects/beta");
  std::ofstream(home + "/.claude/projects/alpha/one.jsonl") << "{}\n";
  std::ofstream(home + "/.claude/projects/beta/two.jsonl") << "{}\n";
  fs::create_directories(home + "/.codex/sessions");
  RunningHelper helper;
  startReadyLibraryForShellClient(world, helper);
  if (HasFatalFailure() || IsSkipped()) return;
  auto client = [&](std::vector<std::string> args) {
    args.insert(args.begin(), world.shell());
    return run(args, world.environment(false), 300);
  };
  const std::string alpha = home + "/.claude/projects/alpha";

  const Finished saved = client({"sources-tab", alpha});
  ASSERT_EQ(saved.status, 0) << saved.out << saved.err;
  EXPECT_NE(saved.out.find("saved: ok: Saved\n"), std::string::npos) << saved.out;
  EXPECT_NE(saved.out.find("unticked: " + alpha + "\n"), std::string::npos) << saved.out;
  EXPECT_NE(saved.out.find("stored: " + alpha + "\n"), std::string::npos) << saved.out;

  // This time another writer stores "everything ticked" first: the tab's
  // save of "beta unticked" is refused and the list shows what is stored.
  const Finished conflict = client({"sources-tab", home + "/.claude/projects/beta", "conflict"});
  ASSERT_EQ(conflict.status, 0) << conflict.out << conflict.err;
  EXPECT_NE(conflict.out.find("other: ok: Saved\n"), std::string::npos) << conflict.out;
  EXPECT_NE(conflict.out.find("saved: warning: Nothing was saved, and nothing was lost\n"), std::string::npos)
      << conflict.out;
  EXPECT_NE(conflict.out.find("unticked: -\n"), std::string::npos) << conflict.out;
  EXPECT_NE(conflict.out.find("stored: -\n"), std::string::npos) << conflict.out;
  EXPECT_NE(readAll(world.appHome() + "/logs/shell.log").find("sources settings: warning \u2014 Nothing was saved"),
            std::string::npos);
}
