#include "web/BrowserHandoff.hpp"

#include "TestScratch.hpp"
#include "Text.hpp"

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
  ASSERT_TRUE(handoff) << handoff.error().reason;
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

TEST(BrowserHandoffTest, ThePageAndTheOfferLastTheMinuteWhoeverReadsThePage) {
  testsupport::ScratchDir scratch;
  const std::string folder = scratch.path() + "/sign-in";
  {
    // Read by the desktop's opener before the browser starts: the page is
    // still there for the browser, and the link still offered, until the
    // minute is up; then both go, and the folder with its last page.
    auto handoff = BrowserHandoff::write(folder, signInLink, 100);
    ASSERT_TRUE(handoff);
    const std::string path = handoff->path();
    EXPECT_EQ(handoff->check(100), BrowserHandoff::State::offered);
    readAsTheBrowser(path);
    EXPECT_EQ(handoff->check(100 + BrowserHandoff::lifetime - 1), BrowserHandoff::State::offered);
    EXPECT_TRUE(exists(path));
    EXPECT_EQ(handoff->link(), signInLink);
    EXPECT_EQ(handoff->check(100 + BrowserHandoff::lifetime), BrowserHandoff::State::gone);
    EXPECT_FALSE(exists(path));
    EXPECT_FALSE(exists(folder));
    EXPECT_EQ(handoff->check(1000), BrowserHandoff::State::gone);
  }
  // A folder holding something else stays when its page goes.
  auto kept = BrowserHandoff::write(folder, signInLink, 100);
  ASSERT_TRUE(kept) << kept.error().reason;
  testsupport::writeFile(folder + "/notes.txt", "kept");
  const std::string path = kept->path();
  { auto moved = std::move(*kept); }
  EXPECT_FALSE(exists(path));
  EXPECT_EQ(listNames(folder), std::vector<std::string>{"notes.txt"});
}

TEST(BrowserHandoffTest, TheAddressIsThePathWithEveryOtherByteEscaped) {
  EXPECT_EQ(platform::fileAddress("/home/a b/100%/#1?x/é.html"),
            "file:///home/a%20b/100%25/%231%3Fx/%C3%A9.html");
  EXPECT_EQ(platform::fileAddress("/h/net.ombrel-x_y~z/sign-in-AB_c.html"),
            "file:///h/net.ombrel-x_y~z/sign-in-AB_c.html");
}

TEST(BrowserHandoffTest, AFolderAboveThePagesFolderThatOthersMayChangeIsRefused) {
  testsupport::ScratchDir scratch;
  const std::string open = scratch.path() + "/open";
  testsupport::makeDirs(open);
  ASSERT_EQ(::chmod(open.c_str(), 0777), 0);
  auto handoff = BrowserHandoff::write(open + "/sign-in", signInLink, 0);
  ASSERT_FALSE(handoff);
  EXPECT_NE(handoff.error().reason.find("others may change its folder " + open), std::string::npos)
      << handoff.error().reason;
  // What the person changes to end it.
  ASSERT_TRUE(handoff.error().notPrivate);
  EXPECT_EQ(handoff.error().notPrivate->openToOthers, open);
  EXPECT_FALSE(exists(open + "/sign-in"));
}
