// Putting a whole file in place so that a reader, a failure or a crash at any
// moment meets the old contents or the complete new ones, never a part: the one
// crash-safe writer of every program. Also the one staging-name pattern, the
// sweep that removes what a killed write left, and a rename that never
// replaces.
//
// A file is first written unnamed (O_TMPFILE), so a crash before it is linked
// leaves nothing behind; it gets its staging name only to be renamed over the
// old file. Where the file system has no unnamed files it is written under its
// staging name from the start.
#pragma once
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace platform {

// How replaceFile puts a file in place.
struct ReplaceOptions {
  // The new file's permission bits, set exactly whatever the umask.
  std::uint16_t mode = 0600;
  // False: refused with EEXIST when anything is at the name already.
  bool replace = true;
  // Refuse a file the umask created narrower than `mode` instead of widening
  // it: for secrets that must be owner-only from their first byte on.
  bool refuseNarrowedMode = false;
  // A last look just before the file takes its name; a sentence refuses the
  // write and leaves the name as it is.
  std::function<std::optional<std::string>()> beforePublish;
  // The calls that force the file, then the folder, to the disk (fsync);
  // tests replace them to make them fail.
  std::function<int(int)> syncFile;
  std::function<int(int)> syncFolder;
  // False forces neither to the disk: still all or nothing for a reader,
  // but a crash may lose the new file, for one whose next copy comes soon
  // and whose loss costs nothing (a heartbeat's time).
  bool durable = true;
  // False writes under the staging name from the start, as on a file system
  // without unnamed files.
  bool unnamedFirst = true;
};

// Why replaceFile left the name as it was; nothing of the new file is left.
struct ReplaceFailure {
  enum class Step {
    stage,    // the file could not be created
    examine,  // fstat failed, or it is not the regular file of this user just made (createdMode set)
    mode,     // its mode could not be set
    write,    // writing failed
    sync,     // the file did not reach the disk
    refused,  // beforePublish refused (refusal)
    publish,  // it could not take the name (EEXIST: the name is taken and replace is false)
  };
  Step step = Step::stage;
  int error = 0;
  std::string staging;     // the staging name it had or would have had in the folder
  std::string refusal;     // beforePublish's sentence
  mode_t createdMode = 0;  // examine: what fstat said of the new file
  uid_t createdOwner = 0;
};

// A publication whose folder could not be synced still put the file in place;
// only its name is not proved durable.
struct Replaced {
  int folderSyncError = 0;
};

// Replaces `name` (one component) in the folder open at `folder` with exactly
// `bytes`, synced to disk before it takes the name; the folder is synced
// after. Whatever stands at the staging name is removed, never written
// through; a link at `name` is replaced, never followed.
std::expected<Replaced, ReplaceFailure> replaceFile(int folder, const std::string& name, std::string_view bytes,
                                                    const ReplaceOptions& options = {});

// The staging name of a write of `name`: ".<name>.<pid>.<8 upper-case hex>.tmp".
std::string stagingName(std::string_view name);

// Whether an entry has a ".<name>.<tag>.tmp" staging name: the one above, or
// ".<name>.<UUID>.tmp" and ".<name>.<16 lower-case hex>.tmp" of earlier
// builds. With `everyEarlierName` also ".tmp-<16 lower-case hex>" (the secret
// store's) and ".<name>.<pid>" (the shell's state files'): names too plain to
// look for outside this app's own folders.
bool isStagingName(std::string_view entry, bool everyEarlierName = false);
// Whether an entry is ".<name>.<tag>.tmp" for exactly this `name`, with one
// of the three tags above.
bool isStagingNameOf(std::string_view entry, std::string_view name);

// Which staging files a sweep removes: always regular files of this user
// under a staging name, never a link, folder or pipe.
struct StagingSweep {
  // Nothing: a folder of this app's own, where every earlier name is taken
  // whatever its age. A time (Unix seconds): a folder others write in too (a
  // client's), where only ".<name>.<tag>.tmp" files with one link, unchanged
  // for a minute before that time, are taken, as a write may still run.
  std::optional<double> sharedAt;
  // A name: only the staging files of that one file are taken, so a
  // temporary of another program that happens to look like one stays.
  std::optional<std::string> of;
};

// Removes the staging files in the folder open at `folder`; the names of those
// that went, or the error number of reading the folder.
std::expected<std::vector<std::string>, int> sweepStaging(int folder, const StagingSweep& how = {});

// Moves `from` (in the folder `fromFolder`, or a path with AT_FDCWD) to `to`
// only when nothing is at `to`; 0 or the error number (EEXIST when the name is
// taken). Where the file system cannot rename exclusively, a hard link, which
// refuses a taken name as well, stands in.
int renameNoReplace(int fromFolder, const std::string& from, int toFolder, const std::string& to);

}  // namespace platform
