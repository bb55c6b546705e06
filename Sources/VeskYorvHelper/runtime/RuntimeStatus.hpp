// The read side: the status snapshot the shell polls, the web session token
// and page, the MCP endpoints and the library mode as far as it is known.
// Called on request threads, never on the runtime queue; each takes the state
// lock only for its own short reads, so it is answered while the queue is busy.
#pragma once
#include "Files.hpp"
#include "YorvMCPClient.hpp"
#include "YorvStatus.hpp"
#include "runtime/RuntimeCore.hpp"

#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace helper {

class RuntimeStatus {
 public:
  struct Page {
    std::string url;
    std::string token;
  };
  struct Endpoints {
    std::int64_t port = 0;
    std::string python;
    std::string server;
    std::optional<std::string> wikiHome;
  };
  // The sources approval word and its reason for the library home given (the
  // sources family fills it).
  using SourcesApproval = std::function<std::pair<std::string, std::optional<std::string>>(const std::string&)>;

  explicit RuntimeStatus(RuntimeCore& core);

  yorv::YorvStatus status(std::string_view transport);
  std::optional<std::string> currentSessionToken();
  std::optional<Page> currentPage();
  bool webHoldsConfig();
  std::optional<Endpoints> mcpEndpoints(yorv::YorvMCPClient client);
  // The resolved mode; unresolved, the recorded one; nothing recorded: existing.
  yorv::YorvLibraryMode modeForStatus();

  // On the runtime queue, as a managed library's start walks its services:
  // asks `sourcesApproval` for the library home on a thread of its own (the
  // payload's script may run), and waits for that answer before ready, so the
  // first status after ready finds it kept.
  void askSourcesApprovalAhead();
  void awaitSourcesApproval();
  // On the runtime queue, the last step of a start: one status built and
  // dropped, so that what a status reads from files, the sources approval's
  // kept answer and the watches over them are in place, with everything the
  // start wrote seen, before the first status after ready.
  void readStatusAhead();

  // Filled by the families that own these answers; empty leaves them out.
  SourcesApproval sourcesApproval;
  std::function<std::optional<yorv::YorvUpdateHold>()> currentUpdateHold;

 private:
  // Under the state lock: repaints a ready long-lived lane whose process is gone.
  void refreshLiveness(LockedState& s);

  // What status reads from files in the app home (the recorded library mode
  // and library home, the update hold), kept until anything in the app home
  // or its run folder changes, so a status poll does not open them every time.
  struct FileReads {
    std::optional<std::optional<yorv::YorvLibraryMode>> recordedMode;
    std::optional<std::string> libraryHome;
    std::optional<std::optional<yorv::YorvUpdateHold>> updateHold;
  };
  // Under fileLock_, after refreshFileReadsLocked: the kept read, or read now.
  std::optional<yorv::YorvLibraryMode> recordedLibraryModeLocked();
  std::string libraryHomeLocked();
  std::optional<yorv::YorvUpdateHold> updateHoldLocked();
  // Under fileLock_: forgets the reads when the folders changed (one look at
  // the watch, so a status asks it once).
  void refreshFileReadsLocked();

  RuntimeCore& core_;
  std::future<void> approvalAhead_;  // runtime queue only
  std::mutex fileLock_;
  std::size_t fileReader_;  // library.json and run/update-hold.json on the home watch
  FileReads files_;
};

}  // namespace helper
