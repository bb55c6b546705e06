/*
 * Turns a library upgrade record into the page a user sees. The state picks the page: running
 * states give a page that asks for nothing, some states give none, and a failed state goes on to a
 * second choice by error code. Small helpers build the sentences that several pages share, and
 * optional fields of the record add details such as the copy's path or the step count.
 */
#include "YorvUpgradeCopy.hpp"

#include "YorvCopy.hpp"
#include "YorvGigabytes.hpp"
#include "YorvUpgradePolicy.hpp"

#include <algorithm>

namespace yorv {

namespace {

// The product name, one piece of every sentence that names the product.
const std::string& P() {
  static const std::string name = YorvCopy::product;
  return name;
}

std::string quitStep() { return std::string(YorvCopy::quitAndReopen) + " " + YorvRecovery::supportStep(); }

std::optional<std::string> keptSentence(const YorvLibraryUpgrade& u) {
  if (!u.copyPath) return std::nullopt;
  return "A copy of your library from before the update is kept at " + *u.copyPath + ".";
}

// The amount still to be freed is preferred over the total the update needs, and with neither
// known the text names no amount. Each form ends without a full stop, because the caller continues
// the sentence after a colon.
std::string roomText(const YorvLibraryUpgrade& u) {
  if (u.freeNeeded) return "Free up at least " + gigabytes(*u.freeNeeded) + " on this computer";
  if (u.spaceNeeded)
    return "This update needs more than " + gigabytes(*u.spaceNeeded) + " free. Free up space on this computer";
  return "Free up space on this computer";
}

}  // namespace

const std::string& YorvUpgradeCopy::nothingToDo() {
  static const std::string text = "Nothing to do. This window opens by itself.";
  return text;
}

const std::string& YorvUpgradeCopy::installStep() {
  static const std::string text = "Install the latest version of " + P() +
                                  ". If it still fails, choose Help > Save Diagnostics\u2026 and email the file to " +
                                  YorvRecovery::supportAddress + ".";
  return text;
}

std::optional<YorvUpgradeCopy::Page> YorvUpgradeCopy::page(const YorvLibraryUpgrade& u) {
  switch (u.state) {
    case YorvUpgradeState::checking:
      // A missing code also differs from "busy", so an ordinary check shows no page.
      if (u.code != "busy") return std::nullopt;
      return Page{"Another update is running\u2026", P() + " waits for it to finish, then carries on.", nothingToDo(),
                  false, u.detail};
    case YorvUpgradeState::savingCopy: {
      std::optional<std::string> detail;
      if (u.copyPath) detail = "Saving the copy to " + *u.copyPath + ".";
      return Page{"Updating your library\u2026",
                  P() + " is saving a copy of your library before it updates it for this version. On a large library "
                      "this takes a few minutes.",
                  nothingToDo(), false, detail};
    }
    case YorvUpgradeState::applying: {
      std::string count;
      if (u.total) {
        // The step under way is one past those done: 3 done of 5 shows step 4. The cap keeps 5
        // done of 5 at step 5 instead of 6.
        const std::int64_t n = std::min<std::int64_t>(static_cast<std::int64_t>(u.done.size()) + 1, *u.total);
        count = " (step " + std::to_string(n) + " of " + std::to_string(*u.total) + ")";
      }
      std::string detail;
      if (u.current) detail = "Applying " + *u.current + ".";
      // The space is added only when a sentence about the current step comes before it.
      if (auto kept = keptSentence(u)) detail += (detail.empty() ? "" : " ") + *kept;
      return Page{"Updating your library\u2026",
                  P() + " is updating your library for this version" + count +
                      ". On a large library this can take a long time.",
                  nothingToDo(), false, detail};
    }
    case YorvUpgradeState::waiting:
    case YorvUpgradeState::pending:
    case YorvUpgradeState::current: return std::nullopt;
    // The copy sentence is passed in, so the failed page both shows it in the detail and words its
    // reason by whether it exists.
    case YorvUpgradeState::failed: return failed(u, keptSentence(u));
  }
  return std::nullopt;
}

// Fills a page that needs the user to act. The order of the tests below matters, since one record
// can match several of them.
YorvUpgradeCopy::Page YorvUpgradeCopy::failed(const YorvLibraryUpgrade& u, const std::optional<std::string>& kept) {
  Page page;
  page.stuck = true;
  std::string detail;
  if (u.detail) detail = *u.detail;
  // The copy sentence goes on its own line after the record's detail, or stands alone when the
  // record has none.
  if (kept) detail += (detail.empty() && !u.detail ? "" : "\n") + *kept;
  page.detail = detail;

  const auto& code = u.code;
  // Either the record's own flag or a code in the policy's set makes the failure persistent; an
  // absent flag counts as false.
  const bool persistent =
      u.persistent.value_or(false) || (code && YorvUpgradePolicy::persistentCodes().contains(*code));
  // Tested before `persistent`, so a library updated by a newer version gets its own advice even
  // when the failure is also marked persistent.
  if (code == "newer") {
    page.headline = "A newer " + P() + " has updated this library.";
    page.reason = "This version of " + P() + " cannot open it. Your library is unchanged.";
    page.step = "Install the latest version of " + P() + ", then open it.";
  } else if (persistent) {
    page.headline = P() + " cannot update your library.";
    page.reason =
        "This version's update does not fit your library, and reopening will not change that. Your library is "
        "unchanged by it.";
    // This branch comes before the codes below, so a persistent failure with the code "disk" leads
    // to a new install and not to freeing space.
    page.step = installStep();
  } else if (code == "disk") {
    page.headline = "Not enough room to update your library.";
    page.reason = P() +
                  " keeps a copy of your library and room for the update to work in. This computer does not have that "
                  "room, or it could not be measured. Your library is unchanged.";
    page.step = roomText(u) + ": empty the Trash, or delete large files you no longer need. Then quit and reopen " +
                P() + ".";
  } else if (code == "copy") {
    page.headline = "Could not save a copy of your library.";
    page.reason =
        "It saves one before an update that changes your data and does not apply that update without it. Your "
        "library is unchanged.";
    page.step = quitStep();
  } else if (code == "failed") {
    page.headline = P() + " could not update your library.";
    // An absent `mayBePartial` counts as false and gives the text that says the step was undone.
    page.reason = (u.mayBePartial.value_or(false)
                       ? "The step that failed may have stopped part way. " + P() +
                             " checks for that and builds it again on the next try."
                       : std::string("The step that failed was undone, so your library is as it was before that "
                                     "step.")) +
                  (kept ? " A copy from before the update is kept." : "");
    page.step = quitStep();
  } else {
    // Catches a missing code as well as codes not named above. A new code that can leave changes
    // behind needs its own branch, because this text says that the library is unchanged.
    page.headline = P() + " could not update your library.";
    page.reason = "Something stopped the update before it changed anything. Your library is unchanged.";
    page.step = quitStep();
  }
  return page;
}

}  // namespace yorv
