/*
 * Checks the rules by which a copy of the app may repair, take or leave the background
 * registration. Volume facts feed classify, which says where the bundle sits; evidence says who
 * holds the registration; decide weighs both against the user's intent, and startupGate turns the
 * decision into a startup action. The same location and item state also choose the pages and notes
 * the user reads. These rules take their inputs as arguments, so the tests can feed them made-up
 * paths, mount tables and process lookups. The marker test at the end instead works on real files
 * in a scratch app home, shared by BackgroundItemPreference and RegistrationOwnership.
 */
#include "registration/BackgroundItemPreference.hpp"
#include "registration/RegistrationOwnership.hpp"

#include "product/AppHomePath.hpp"
#include "support/ShellScratch.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

using namespace shell;
using namespace shelltest;
using yorv::YorvBackgroundItem;
namespace fs = std::filesystem;
using RO = RegistrationOwnership;
using LK = RO::BundleLocation::Kind;
using EK = RO::Evidence::Kind;
using I = RO::Intent;

namespace {

// The wording for these two places comes from the kind; the second field holds the reason classify
// gives when it cannot place a path.
const RO::BundleLocation stable{LK::stable, ""};
const RO::BundleLocation mounted{LK::mountedVolume, ""};

// Location matters only after ownership and intent are weighed. A running helper of ours heals
// even from a mounted volume, a recorded helper that is missing does so there only when the user
// asks, and a foreign holder yields only to a confirmed choice made from a stable place.
TEST(RegistrationOwnership, DecideCoversEveryRowOfTheTable) {
  const RO::Evidence ours{EK::runningHelperIsOurs, "/A.app/Contents/MacOS/h"};
  const RO::Evidence recorded{EK::recordedHelperMissing, "/gone.app/Contents/MacOS/h"};
  const RO::Evidence foreign{EK::recordedHelperIsForeign, "/B.app/Contents/MacOS/h"};
  const RO::Evidence none{EK::none, "nobody answered"};
  // Both refusals over a mounted volume carry this same explanation, one for an automatic start
  // and one for a confirmed choice.
  const std::string stop = "a login item registered from here would name a path that can stop existing";
  struct Row {
    RO::Evidence e;
    RO::BundleLocation l;
    I intent;
    // The flag given to healing is true where the evidence itself speaks for this copy, and false
    // where the user's request is the only ground. startupGate passes it on unchanged.
    RO::Decision d;
  } rows[] = {
      {ours, mounted, I::automatic, RO::Decision::healing(ours.spoken(), true)},
      {recorded, stable, I::automatic, RO::Decision::healing(recorded.spoken(), true)},
      {recorded, mounted, I::userInitiated, RO::Decision::healing(recorded.spoken(), true)},
      {recorded, mounted, I::automatic,
       RO::Decision::refusing(recorded.spoken() + ", but this copy is on a mounted volume (/Volumes) \u2014 " + stop)},
      {none, stable, I::automatic,
       RO::Decision::refusing("nobody answered \u2014 nothing proves this copy owns the registration, and being at a "
                              "stable install location is not proof")},
      {foreign, stable, I::userInitiated,
       RO::Decision::refusing("another copy of the app holds the registration (/B.app/Contents/MacOS/h); open that "
                              "copy and change it there, or confirm this one")},
      {none, mounted, I::userInitiated,
       RO::Decision::healing("asked for directly, and no other copy of the app was found holding the registration "
                             "(nobody answered)",
                             false)},
      {foreign, stable, I::userConfirmed,
       RO::Decision::healing("the user chose this copy for background launch (" + foreign.spoken() + ")", false)},
      {foreign, mounted, I::userConfirmed,
       RO::Decision::refusing("the user chose this copy, but it is on a mounted volume (/Volumes) \u2014 " + stop +
                              ". Move this copy to a folder of its own (for example ~/.local/lib) and open it there")},
  };
  // The evidence is printed on failure because the rows have no names; several rows share it, so
  // the intent and location must be read from the compared decisions.
  for (const auto& r : rows) EXPECT_EQ(RO::decide(r.l, r.e, r.intent), r.d) << r.e.spoken();
}

// The path rules are tried with the facts of a fixed internal disk, so the path alone must give
// the answer; the later rows keep a plain /opt path and vary the facts.
TEST(RegistrationOwnership, ClassifyFollowsItsOrder) {
  // The fields run read-only, internal, removable, ejectable. Each may be unset, which means the
  // flag could not be read and is not the same as false.
  const RO::VolumeFacts fixed{false, true, false, false};
  const RO::VolumeFacts unknown{};
  EXPECT_EQ(RO::classify("/opt/Ombrel Viraro.app", fixed, false).kind, LK::stable);
  EXPECT_EQ(RO::classify("/Volumes/X/A.app", fixed, false).kind, LK::mountedVolume);
  EXPECT_EQ(RO::classify("/tmp/a/A.app", fixed, false).kind, LK::temporary);
  // The last argument lifts the rule for temporary folders: the same /tmp path is then judged by
  // its volume and comes out stable.
  EXPECT_EQ(RO::classify("/tmp/a/A.app", fixed, true).kind, LK::stable);
  EXPECT_EQ(RO::classify("/var/folders/x/AppTranslocation/y/A.app", fixed, false).kind, LK::temporary);
  // A folder matches by whole path components, so /tmpx is not inside /tmp.
  EXPECT_EQ(RO::classify("/tmpx/A.app", fixed, false).kind, LK::stable);
  EXPECT_EQ(RO::classify("/opt/A.app", {true, true, false, false}, false).kind, LK::readOnlyVolume);
  // Ejectable alone makes the volume removable, even on a disk reported as internal.
  EXPECT_EQ(RO::classify("/opt/A.app", {false, true, false, true}, false).kind, LK::removableVolume);
  // A volume known not to be internal is enough too, although the removable and ejectable flags
  // are unset.
  EXPECT_EQ(RO::classify("/opt/A.app", {false, false, std::nullopt, std::nullopt}, false).kind,
            LK::removableVolume);
  // With no flag read, the copy is not assumed stable; the location stays unclassified and the
  // text says which flags were wanted.
  auto u = RO::classify("/opt/A.app", unknown, false);
  EXPECT_EQ(u.spoken(), "at a location that could not be classified (the volume's read-only, internal, removable and "
                        "ejectable flags could not all be read)");
  EXPECT_EQ(RO::classify("A.app", fixed, false).reason, "bundle path is not an absolute path: A.app");
  // Stripping the slashes from this path leaves only the root, which cannot be a bundle, so it
  // gets a reason of its own.
  EXPECT_EQ(RO::classify("///", fixed, false).reason, "bundle path resolved to the filesystem root: ///");
  // Trailing slashes are dropped so that two spellings of a folder compare equal, but the root
  // keeps its single slash.
  EXPECT_EQ(RO::canonical("/opt///"), "/opt");
  EXPECT_EQ(RO::canonical("/"), "/");
}

// A small /sys and mount table: an NVMe partition, a USB stick, a loop
// device, and an encrypted volume over an SD card.
struct SysFixture {
  // The process id keeps test processes running at the same time out of each other's tree.
  fs::path root = fs::temp_directory_path() / ("volfacts-" + std::to_string(::getpid()));
  SysFixture() {
    // A run that was killed may have left a tree under a reused process id, and creating a symlink
    // that already exists would throw.
    fs::remove_all(root);
    disk("devices/pci0000:00/0000:00:1d.0/nvme/nvme0/nvme0n1", "0", "nvme0n1p2");
    // The USB stick is the one disk here whose removable file says 1, and its device path also
    // runs through a usb node.
    disk("devices/pci0000:00/0000:00:14.0/usb2/2-1/2-1:1.0/host0/target0:0:0/0:0:0:0/block/sda", "1", "sda1");
    disk("devices/virtual/block/loop3", "0", "");
    // The SD card's removable file says 0, so that file alone does not tell it from the internal
    // NVMe disk; the device path does.
    disk("devices/platform/soc/mmc_host/mmc0/mmc0:0001/block/mmcblk0", "0", "mmcblk0p1");
    disk("devices/virtual/block/dm-0", "0", "");
    fs::create_directories(root / "devices/virtual/block/dm-0/slaves");
    // The slave is an empty file rather than the link a kernel would give, so its name is all that
    // can lead on to class/block.
    std::ofstream(root / "devices/virtual/block/dm-0/slaves/mmcblk0p1");
    fs::create_directories(root / "dev/block");
    // The mount table names this volume /dev/mapper/vault, which has no entry in class/block, so
    // the device number 254:0 is what leads to dm-0.
    fs::create_directory_symlink("../../devices/virtual/block/dm-0", root / "dev/block/254:0");
  }
  ~SysFixture() { fs::remove_all(root); }
  // Builds one disk as sysfs lays it out: a device folder with its removable flag, reached through
  // a link in class/block. The root is absolute, so the links resolve from any folder.
  void disk(const std::string& dir, const std::string& removable, const std::string& partition) {
    fs::path d = root / dir;
    fs::create_directories(d);
    std::ofstream(d / "removable") << removable << "\n";
    fs::create_directories(root / "class/block");
    fs::create_directory_symlink(d, root / "class/block" / d.filename());
    if (!partition.empty()) {
      // The partition folder sits inside the disk's and has no removable file, so a lookup that
      // starts from nvme0n1p2 has to climb to nvme0n1 for the flag.
      fs::create_directories(d / partition);
      std::ofstream(d / partition / "partition") << "1\n";
      fs::create_directory_symlink(d / partition, root / "class/block" / partition);
    }
  }
};

// Each path is matched to the mount that holds it, then that mount's device is followed into the
// small /sys tree above.
TEST(RegistrationOwnership, VolumeFactsComeFromTheMountTableAndTheDisk) {
  SysFixture sys;
  // Lines in the form of /proc/self/mountinfo: the third field is the device number, the fifth the
  // mount point, and the file system type and source follow the lone dash. A space in a mount
  // point is written as \040.
  const std::string table =
      "22 1 259:2 / / rw,relatime shared:1 - ext4 /dev/nvme0n1p2 rw\n"
      "30 22 8:1 / /media/me/My\\040Stick rw shared:2 - vfat /dev/sda1 rw\n"
      "31 22 7:3 / /srv/img rw - ext4 /dev/loop3 ro\n"
      "32 22 254:0 / /data rw - ext4 /dev/mapper/vault rw\n"
      "33 22 0:40 / /home/me/net rw - nfs4 server:/x rw\n"
      "34 22 0:41 / /home/me/drive rw - fuse.sshfs me@h: rw\n"
      "36 22 0:43 / /proc rw - proc proc rw\n"
      "37 1 0:42 / / rw - overlay overlay rw\n";
  auto facts = [&](const std::string& path, const std::string& t) {
    // Read-only is handed in as false and not taken from the table, so the loop mount stays
    // writable in the facts although its last field says ro.
    return RO::volumeFactsFrom(path, false, t, sys.root.string());
  };
  // Cuts the table before the overlay line, so that the ext4 mount is the only one at the root for
  // these checks.
  const std::string noOverlay = table.substr(0, table.find("37 1"));
  EXPECT_EQ(facts("/opt/A.app", noOverlay), (RO::VolumeFacts{false, true, false, false}));
  // Found only if \040 in the table is turned back into a space before the paths are compared.
  EXPECT_EQ(facts("/media/me/My Stick/A.app", noOverlay), (RO::VolumeFacts{false, false, true, true}));
  // "My Stickier" merely begins with the name of the stick's mount point, so the path belongs to
  // the root mount and gets the internal disk's facts.
  EXPECT_EQ(facts("/media/me/My Stickier/A.app", noOverlay), (RO::VolumeFacts{false, true, false, false}));
  EXPECT_EQ(facts("/srv/img/A.app", noOverlay), (RO::VolumeFacts{false, false, false, true}));
  // Goes from dm-0 through its slave mmcblk0p1 to the SD card, so encryption does not hide that
  // the volume can be taken out.
  EXPECT_EQ(facts("/data/A.app", noOverlay), (RO::VolumeFacts{false, false, false, true}));
  // A network mount has no disk behind it, yet its flags are all known to be false rather than
  // unset.
  EXPECT_EQ(facts("/home/me/net/A.app", noOverlay), (RO::VolumeFacts{false, false, false, false}));
  EXPECT_EQ(facts("/home/me/drive/A.app", noOverlay), (RO::VolumeFacts{false, false, false, false}));
  EXPECT_EQ(facts("/opt/A.app", table), (RO::VolumeFacts{false, true, false, false}));  // the overlay over /
  // For a file system like proc only the read-only flag passed in is known, and the other three
  // stay unset.
  EXPECT_EQ(facts("/proc/1", noOverlay), (RO::VolumeFacts{false}));
  // With neither a read-only answer nor a mount table, every flag stays unset, which classify
  // reports as undetermined.
  EXPECT_EQ(RO::volumeFactsFrom("/opt", std::nullopt, std::nullopt, sys.root.string()), RO::VolumeFacts{});
  EXPECT_EQ(RO::classify("/media/me/My Stick/A.app", facts("/media/me/My Stick/A.app", noOverlay), false).kind,
            LK::removableVolume);
}

// The sources are asked in order: a registration made by this launch, then the running helper's
// executable, then the recorded path. A later source counts only when the earlier ones give
// nothing.
TEST(RegistrationOwnership, EvidenceFromTheRunningHelperThenTheRecordedOne) {
  const fs::path dir = fs::temp_directory_path() / ("evidence-" + std::to_string(::getpid()));
  fs::create_directories(dir / "A.app/Contents/MacOS");
  fs::create_directories(dir / "B.app/Contents/MacOS");
  // Only B's helper file exists. A's is never created, so a helper counts as ours by lying inside
  // the bundle, whether or not the file is there.
  std::ofstream(dir / "B.app/Contents/MacOS/h");
  const std::string a = (dir / "A.app").string(), inA = a + "/Contents/MacOS/h", inB = (dir / "B.app/Contents/MacOS/h").string();
  // Stands in for the kernel's lookup of a process's executable. It ignores the process id and
  // returns a fixed path, or none.
  auto exe = [&](std::optional<std::string> p) { return [p](pid_t) { return p; }; };
  // A registration made by this launch wins even though the running and the recorded helper both
  // point into B.
  EXPECT_EQ(RO::evidence(a, 5, true, exe(inB), inB).kind, EK::registeredByThisLaunch);
  EXPECT_EQ(RO::evidence(a, 5, false, exe(inA), inB), (RO::Evidence{EK::runningHelperIsOurs, inA}));
  // The bundle path is given with a trailing slash, which must not upset the test for whether a
  // helper lies inside it.
  EXPECT_EQ(RO::evidence(a + "/", 5, false, exe(inB), std::nullopt).kind, EK::runningHelperIsForeign);
  // Process 5 answered but its path cannot be read, so the recorded helper decides.
  EXPECT_EQ(RO::evidence(a, 5, false, exe(std::nullopt), inB).kind, EK::recordedHelperIsForeign);
  // Without a process id the lookup is not used: it would name B, yet the recorded path in A
  // decides.
  EXPECT_EQ(RO::evidence(a, std::nullopt, false, exe(inB), inA).kind, EK::recordedHelperIsOurs);
  // C.app does not exist, so the record points at nothing. That is kept apart from a foreign copy,
  // whose helper file is still there.
  EXPECT_EQ(RO::evidence(a, std::nullopt, false, exe(inB), (dir / "C.app/h").string()).kind, EK::recordedHelperMissing);
  EXPECT_EQ(RO::evidence(a, std::nullopt, false, exe(inB), std::nullopt).text,
            "no helper answered the identity probe and this app home has never recorded an authenticated helper");
  // The first half of the text tells why the running helper gave no answer: here a process was
  // known but had no path, whereas above no helper had answered at all.
  EXPECT_EQ(RO::evidence(a, 5, false, exe(std::nullopt), "").text,
            "the kernel gave no executable path for the helper and this app home has never recorded an authenticated "
            "helper");
  fs::remove_all(dir);
}

// Follows a decision to what the user meets: whether startup repairs, skips or refuses, which kind
// of misplaced copy this is, and the page that asks for a move.
TEST(RegistrationOwnership, StartupGateMisplacedCopyAndMovePage) {
  const auto heal = RO::Decision::healing("r", true);
  EXPECT_EQ(RO::startupGate(heal, false, "42"), (RO::StartupGate{RO::StartupGate::Kind::repair, "r", true}));
  // One repair is tried per build on an app home, so a repair that does not help is not repeated
  // at each start.
  EXPECT_EQ(RO::startupGate(heal, true, "42"),
            (RO::StartupGate{RO::StartupGate::Kind::skip,
                             "a repair for build 42 has already been attempted on this app home"}));
  // A refusal stays a refusal even when a repair was already attempted; the attempt only holds
  // back healing.
  EXPECT_EQ(RO::startupGate(RO::Decision::refusing("no"), true, "42").kind, RO::StartupGate::Kind::refuse);
  EXPECT_EQ(RO::refusalNotice("/x/A.app", RO::Decision::refusing("no")),
            "Left the login item alone: no. This copy is at /x/A.app.");

  EXPECT_EQ(RO::misplacedCopy(stable, "/a", true), std::nullopt);
  // A place that could not be classified does not send the user to the move page.
  EXPECT_EQ(RO::misplacedCopy({LK::undetermined, "x"}, "/a", true), std::nullopt);
  // The AppTranslocation folder is recognised before the general temporary folder, which would
  // lead to a different page.
  EXPECT_EQ(RO::misplacedCopy({LK::temporary, ""}, "/var/folders/x/AppTranslocation/y/A.app", false),
            RO::MisplacedCopy::translocated);
  // The last argument settles what a mounted volume is: true makes it a disk image, and an unset
  // value falls back to an ejectable disk.
  EXPECT_EQ(RO::misplacedCopy(mounted, "/Volumes/A.app", true), RO::MisplacedCopy::diskImage);
  EXPECT_EQ(RO::misplacedCopy(mounted, "/Volumes/A.app", std::nullopt), RO::MisplacedCopy::ejectableDisk);
  EXPECT_EQ(RO::misplacedCopy({LK::temporary, ""}, "/tmp/A.app", false), RO::MisplacedCopy::temporaryFolder);
  // A read-only volume counts as a disk image even though that argument is false.
  EXPECT_EQ(RO::misplacedCopy({LK::readOnlyVolume, ""}, "/a", false), RO::MisplacedCopy::diskImage);
  EXPECT_EQ(RO::misplacedCopy({LK::removableVolume, ""}, "/a", false), RO::MisplacedCopy::ejectableDisk);

  auto page = RO::movePage(RO::MisplacedCopy::temporaryFolder);
  EXPECT_EQ(page.headline, "Move Ombrel Viraro to a folder of its own (for example ~/.local/lib).");
  EXPECT_EQ(page.reason, "This copy is running from a temporary folder. Ombrel Viraro has to run from a folder of its "
                         "own (for example ~/.local/lib) so it can keep saving sessions in the background.");
  EXPECT_EQ(page.steps, std::vector<std::string>{"Quit Ombrel Viraro. In the file manager, move it into a folder of "
                                                 "its own (for example ~/.local/lib), then open Ombrel Viraro from "
                                                 "there."});
  EXPECT_EQ(page.tone, RecoveryPage::Tone::stuck);
  EXPECT_FALSE(page.detail);
  EXPECT_FALSE(page.rechecks);
  EXPECT_NE(RO::movePage(RO::MisplacedCopy::diskImage).reason.find("after you eject the disk image"),
            std::string::npos);
}

// Refusing to turn the wiki command on from a copy that is not placed for
// good names where it runs from and how to install it.
TEST(RegistrationOwnership, TheWikiRefusalNamesTheFolderAndTheInstallStep) {
  EXPECT_EQ(RO::wikiMoveFirst("/home/u/src/ombrel/build/rel/Ombrel Viraro.app"),
            "Move Ombrel Viraro to a folder of its own (for example ~/.local/lib) and open it from there, then press "
            "Turn on. The command would stop working when this copy goes away. It runs from "
            "/home/u/src/ombrel/build/rel/Ombrel Viraro.app now. To install it, follow the README's install step: "
            "cmake --install <build folder> --prefix ~/.local puts it in ~/.local/lib.");
}

// The offer depends on what stands in the way, with a misplaced copy outranking another holder.
// The button appears only where pressing it could work, and the note changes to match.
TEST(RegistrationOwnership, OfferWhenNothingAnswers) {
  const std::string quit = "Quit and reopen Ombrel Viraro. Nothing is running in the meantime.";
  const std::string move = "Move Ombrel Viraro to a folder of its own (for example ~/.local/lib), then open it from "
                           "there.";
  // Nothing stands in the way here, so the first step is the general advice for an item that is
  // on, and the button is offered.
  auto o = RO::offerWhenNothingAnswers(YorvBackgroundItem::on, stable, std::nullopt, std::nullopt, "/A/h");
  EXPECT_EQ(o.buttonTitle, "Make this copy open at login");
  EXPECT_EQ(o.note, "If you moved or renamed Ombrel Viraro, put it back in its folder, then click Make this copy "
                    "open at login.");
  EXPECT_EQ(o.steps, (std::vector<std::string>{
                         yorv::YorvBackgroundItems::recoveryWhenNothingAnswers(YorvBackgroundItem::on, "/A/h"), quit}));
  // The copy is in the wrong place and the registration is also held elsewhere: only the first is
  // told, and the button goes away because registering from here would not last.
  o = RO::offerWhenNothingAnswers(YorvBackgroundItem::on, stable, "wrong place", "held", std::nullopt);
  EXPECT_EQ(o.steps, (std::vector<std::string>{"wrong place", quit}));
  EXPECT_EQ(o.buttonTitle, std::nullopt);
  EXPECT_EQ(o.note, move);
  // With another holder alone the button stays, but the note asks the user to be sure this is the
  // copy they use.
  o = RO::offerWhenNothingAnswers(YorvBackgroundItem::on, stable, std::nullopt, "held", std::nullopt);
  EXPECT_EQ(o.steps.front(), "held");
  EXPECT_EQ(o.note, "If this is the copy you use, click Make this copy open at login.");
  // An item that is off is the user's to turn on, so the note repeats the step for that state and
  // no button is offered.
  o = RO::offerWhenNothingAnswers(YorvBackgroundItem::off, stable, std::nullopt, std::nullopt, std::nullopt);
  EXPECT_EQ(o.buttonTitle, std::nullopt);
  EXPECT_EQ(o.note, *RecoveryPage::itemStep(YorvBackgroundItem::off));
  // The mounted location removes the button by itself, even when no misplacement text is passed
  // in.
  o = RO::offerWhenNothingAnswers(YorvBackgroundItem::on, mounted, std::nullopt, "held", std::nullopt);
  EXPECT_EQ(o.buttonTitle, std::nullopt);
  EXPECT_EQ(o.note, move);

  EXPECT_EQ(RecoveryPage::itemStep(YorvBackgroundItem::on), std::nullopt);
  // Off and waiting for approval have no detail text, while a missing item gets the shared
  // recovery text.
  EXPECT_EQ(RecoveryPage::itemDetail(YorvBackgroundItem::off), std::nullopt);
  EXPECT_EQ(RecoveryPage::itemDetail(YorvBackgroundItem::needsApproval), std::nullopt);
  EXPECT_EQ(RecoveryPage::itemDetail(YorvBackgroundItem::missing),
            *yorv::YorvBackgroundItems::recovery(YorvBackgroundItem::missing));
  EXPECT_EQ(RecoveryPage::itemStep(YorvBackgroundItem::unknown),
            "Check that Ombrel Viraro has its background item on in the app's Diagnostics window.");
}

// Covers two choices made at launch: whether to repair an item that is already on, and whether to
// register one that is not.
TEST(BackgroundItemPreference, StartupActionAndLaunchRegistration) {
  using E = BackgroundItemPreference::InitialHelperEvidence;
  using A = BackgroundItemPreference::StartupAction;
  EXPECT_EQ(BackgroundItemPreference::startupAction(YorvBackgroundItem::on, YorvBackgroundItem::on, E::different),
            A::repair);
  // A helper that does not answer is repaired just like one of another build; only a matching
  // answer leaves an item that is on alone.
  EXPECT_EQ(BackgroundItemPreference::startupAction(YorvBackgroundItem::on, YorvBackgroundItem::on, E::unavailable),
            A::repair);
  EXPECT_EQ(BackgroundItemPreference::startupAction(YorvBackgroundItem::on, YorvBackgroundItem::on, E::matching),
            A::nothing);
  // Once the second state is off, even a helper of another build leads to no repair.
  EXPECT_EQ(BackgroundItemPreference::startupAction(YorvBackgroundItem::on, YorvBackgroundItem::off, E::different),
            A::nothing);

  using K = BackgroundItemPreference::LaunchRegistration::Kind;
  // An item already on is left as it is, without a complaint about the mounted volume.
  EXPECT_EQ(BackgroundItemPreference::launchRegistration(YorvBackgroundItem::on, false, mounted, "/V").kind, K::leave);
  // With the flag set, a missing item is left without a refusal, although this copy is on a
  // mounted volume too.
  EXPECT_EQ(BackgroundItemPreference::launchRegistration(YorvBackgroundItem::missing, true, mounted, "/V").kind,
            K::leave);
  EXPECT_EQ(BackgroundItemPreference::launchRegistration(YorvBackgroundItem::missing, false, stable, "/V").kind,
            K::registerItem);
  // The refusal comes only where a registration would otherwise be made, and its text names both
  // the kind of place and the path.
  auto refused = BackgroundItemPreference::launchRegistration(YorvBackgroundItem::off, false, mounted, "/Volumes/A.app");
  EXPECT_EQ(refused.kind, K::refuse);
  EXPECT_EQ(refused.text,
            "Move Ombrel Viraro to a folder of its own (for example ~/.local/lib), then open it. This copy is on a "
            "mounted volume (/Volumes) \u2014 /Volumes/A.app \u2014 and a background item registered from here would "
            "name a path that can stop existing, which leaves an install that cannot start and cannot be repaired from "
            "inside the app.");
}

// Each marker is a small file in the app home's run folder. The test writes them in sequence and
// each step relies on the state left by the one before.
TEST(BackgroundItemPreference, MarkersAreOwnerOnlyAndReadAsWritten) {
  ScratchHome scratch;
  using P = BackgroundItemPreference;
  EXPECT_FALSE(P::repairAlreadyAttempted("1234"));
  // The first line holds the build and the rest is the reason, so only the first line is compared.
  P::write(P::repairedMarker, "1234\nreason");
  EXPECT_TRUE(P::repairAlreadyAttempted("1234"));
  EXPECT_FALSE(P::repairAlreadyAttempted("1235"));
  EXPECT_EQ(modeOf(scratch.appHome() + "/run/.background-item-repaired"), 0600u);
  EXPECT_EQ(modeOf(scratch.appHome() + "/run"), 0700u);
  // The first line is now blank and the build has a trailing space; the marker is compared exactly
  // as written, so it does not count for build 1234.
  P::write(P::repairedMarker, "\n\n1234 \nreason");
  EXPECT_FALSE(P::repairAlreadyAttempted("1234"));
  P::clearRepairAttempt();
  EXPECT_FALSE(exists(scratch.appHome() + "/run/.background-item-repaired"));

  EXPECT_EQ(P::lastHealFailure(), std::nullopt);
  P::write(P::askedMarker, "");
  // A failure made up only of blank lines still leaves a record with a stock text, and passing
  // false keeps the asked marker.
  P::recordHealFailure("\n\n", false);
  EXPECT_EQ(P::lastHealFailure(), "no detail recorded");
  EXPECT_TRUE(P::exists(P::askedMarker));
  // The text is trimmed when read back, and passing true removes the asked marker along with
  // recording the failure.
  P::recordHealFailure("  first launch: register failed \u2014 no\n", true);
  EXPECT_EQ(P::lastHealFailure(), "first launch: register failed \u2014 no");
  EXPECT_FALSE(P::exists(P::askedMarker));
  // Bytes that are not UTF-8 read as no failure, though the file is still there until it is
  // cleared.
  P::write(P::healFailedMarker, "\xff\xfe");
  EXPECT_EQ(P::lastHealFailure(), std::nullopt);
  P::clearHealFailure();
  EXPECT_FALSE(P::exists(P::healFailedMarker));

  // A link planted in place of a marker is neither followed nor read.
  const std::string victim = scratch.home() + "/victim";
  const std::string marker = scratch.appHome() + "/run/.background-item-helper";
  { std::ofstream(victim) << "/elsewhere.app/Contents/MacOS/vesk-yorv-helper"; }
  ::symlink(victim.c_str(), marker.c_str());
  // The test's own process stands in for the helper, because its executable path can be read from
  // the kernel.
  RO::recordAuthenticatedHelper(::getpid());
  EXPECT_EQ(readFile(victim), "/elsewhere.app/Contents/MacOS/vesk-yorv-helper");
  EXPECT_EQ(RO::recordedAuthenticatedHelper(), std::nullopt);
  ::unlink(marker.c_str());
  // With the link gone the same call writes a regular file, which shows that the link was what
  // held it back.
  RO::recordAuthenticatedHelper(::getpid());
  // The record holds the canonical path, so the expected value goes through the same function.
  const std::string self = RO::canonical(*RO::executablePath(::getpid()));
  EXPECT_EQ(RO::recordedAuthenticatedHelper(), self);
  EXPECT_EQ(modeOf(scratch.appHome() + "/run/.background-item-helper"), 0600u);

  // Each poll confirms the helper again: a marker replaced, or rewritten in
  // place, since the last confirmation is put right, whatever the shell
  // remembers of it.
  P::write(P::helperMarker, "/elsewhere.app/Contents/MacOS/vesk-yorv-helper");
  RO::recordAuthenticatedHelper(::getpid());
  EXPECT_EQ(RO::recordedAuthenticatedHelper(), self);
  { std::ofstream(marker, std::ios::trunc) << "/x"; }
  // This time the marker was truncated and rewritten in place, so confirming the helper has to
  // look at the content and not just at whether the file is there.
  RO::recordAuthenticatedHelper(::getpid());
  EXPECT_EQ(RO::recordedAuthenticatedHelper(), self);
  ::unlink(marker.c_str());
  // A deleted marker comes back at the next confirmation as well.
  RO::recordAuthenticatedHelper(::getpid());
  EXPECT_EQ(RO::recordedAuthenticatedHelper(), self);
}

}  // namespace
