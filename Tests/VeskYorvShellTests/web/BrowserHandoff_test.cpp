#include "web/BrowserHandoff.hpp"

#include "TestScratch.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

using namespace shell;
using testsupport::exists;
using testsupport::listNames;
using testsupport::modeOf;
using testsupport::readFile;

namespace {

const std::string signInLink = "http://127.0.0.1:8123/login?code=abcdefghijABCDEFGHIJ0123456789abcdefghij";
const std::string signInCode = "abcdefghijABCDEFGHIJ0123456789abcdefghij";

// Opens and closes the page the way a browser reading it does.
void readAsTheBrowser(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ::close(fd);
}

}  // namespace

TEST(BrowserHandoffTest, ThePageIsPrivateAndOnlyItsContentHoldsTheCode) {
  testsupport::ScratchDir scratch;
  const std::string folder = scratch.path() + "/sign-in";
  testsupport::makeDirs(folder);
  ::chmod(folder.c_str(), 0755);
  testsupport::writeFile(folder + "/sign-in-left-by-a-crash.html", "old");
  testsupport::writeFile(folder + "/notes.txt", "kept");

  auto handoff = BrowserHandoff::write(folder, signInLink, 100);
  ASSERT_TRUE(handoff) << handoff.error();
  EXPECT_EQ(modeOf(folder), 0700u);
  EXPECT_EQ(modeOf(handoff->path()), 0600u);
  EXPECT_EQ(handoff->address(), "file://" + handoff->path());
  EXPECT_EQ(handoff->address().find(signInCode), std::string::npos);
  const std::string page = readFile(handoff->path());
  EXPECT_NE(page.find("content=\"0;url=" + signInLink + "\""), std::string::npos) << page;
  EXPECT_NE(page.find("location.replace"), std::string::npos);
  EXPECT_NE(page.find("no-referrer"), std::string::npos);
  EXPECT_FALSE(exists(folder + "/sign-in-left-by-a-crash.html"));
  EXPECT_TRUE(exists(folder + "/notes.txt"));

  // A second page for another click replaces nothing of the first's name.
  auto second = BrowserHandoff::write(folder, signInLink, 101);
  ASSERT_TRUE(second);
  EXPECT_NE(second->path(), handoff->path());
}

TEST(BrowserHandoffTest, AFolderThatIsALinkOrNotAFolderIsRefused) {
  testsupport::ScratchDir scratch;
  testsupport::makeDirs(scratch.path() + "/elsewhere");
  ASSERT_EQ(::symlink((scratch.path() + "/elsewhere").c_str(), (scratch.path() + "/linked").c_str()), 0);
  testsupport::writeFile(scratch.path() + "/plain", "x");
  for (const char* name : {"/linked", "/plain"}) {
    auto handoff = BrowserHandoff::write(scratch.path() + name, signInLink, 0);
    EXPECT_FALSE(handoff) << name;
  }
  EXPECT_TRUE(listNames(scratch.path() + "/elsewhere").empty());
}

TEST(BrowserHandoffTest, AnOpenedPageGoesSoonAfterAndAnUnopenedOneIsOfferedForCopyThenGoes) {
  testsupport::ScratchDir scratch;
  {
    auto handoff = BrowserHandoff::write(scratch.path(), signInLink, 100);
    ASSERT_TRUE(handoff);
    EXPECT_EQ(handoff->check(100 + BrowserHandoff::openWait - 1), BrowserHandoff::State::waiting);
    readAsTheBrowser(handoff->path());
    EXPECT_EQ(handoff->check(100 + BrowserHandoff::openWait - 0.5), BrowserHandoff::State::opened);
    EXPECT_TRUE(exists(handoff->path()));
    const std::string path = handoff->path();
    EXPECT_EQ(handoff->check(100 + BrowserHandoff::openWait - 0.5 + BrowserHandoff::afterOpen),
              BrowserHandoff::State::gone);
    EXPECT_FALSE(exists(path));
    EXPECT_EQ(handoff->check(1000), BrowserHandoff::State::gone);
  }
  {
    auto handoff = BrowserHandoff::write(scratch.path(), signInLink, 100);
    ASSERT_TRUE(handoff);
    const std::string path = handoff->path();
    EXPECT_EQ(handoff->check(100 + BrowserHandoff::openWait), BrowserHandoff::State::unopened);
    EXPECT_FALSE(exists(path));
    EXPECT_EQ(handoff->link(), signInLink);
  }
  {
    // Opened and never checked again: it still goes at its lifetime, and
    // with the value at the latest.
    auto handoff = BrowserHandoff::write(scratch.path(), signInLink, 100);
    ASSERT_TRUE(handoff);
    const std::string path = handoff->path();
    readAsTheBrowser(path);
    EXPECT_EQ(handoff->check(100 + BrowserHandoff::lifetime), BrowserHandoff::State::gone);
    EXPECT_FALSE(exists(path));
  }
  auto kept = BrowserHandoff::write(scratch.path(), signInLink, 100);
  ASSERT_TRUE(kept);
  const std::string path = kept->path();
  { auto moved = std::move(*kept); }
  EXPECT_FALSE(exists(path));
  EXPECT_TRUE(listNames(scratch.path()).empty());
}
