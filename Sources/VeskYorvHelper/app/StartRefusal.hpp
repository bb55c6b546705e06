// What the helper says and leaves behind when it will not start.
#pragma once
#include "YorvRefusalRecord.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace helper {

// Exit statuses of the helper process.
struct ExitCode {
  static constexpr int ok = 0;           // printed the app home, orderly stop, any refusal under the manager
  static constexpr int noAppHome = 1;    // the app home could not be prepared
  static constexpr int direct = 64;      // --direct
  static constexpr int noLockFile = 73;  // run/helper.lock could not be opened
  static constexpr int lockHeld = 75;    // another helper holds run/helper.lock
};

// Written to standard error for --direct, line feed included (152 bytes).
inline constexpr std::string_view kDirectText =
    "--direct needs the control socket, which is compiled out of release builds. Register the background item "
    "instead, or build with VESK_YORV_TEST_BUILD=1.\n";

// The command-line words the helper recognises, anywhere among its arguments.
struct StartArguments {
  bool printAppHome = false;
  bool direct = false;
  static StartArguments parse(const std::vector<std::string>& arguments);
};

// Whether the service manager started this process: INVOCATION_ID is set, or
// the parent is $MANAGERPID or process 1. `env` answers an environment
// variable (nothing when unset).
bool startedByServiceManager(const std::function<std::optional<std::string>(const char*)>& env, pid_t parent);
bool startedByServiceManager();

// The refusal record, written as the shell reads it.
using yorv::refusalRecordText;

// "<bundle id>.helper.refusal.json"
std::string temporaryRefusalFileName(std::string_view bundleID);

// The exit status of a refusal: 0 under the service manager unless --direct
// was given, else the refusal's own code.
int refusalExitStatus(int code, bool underManager, bool direct);

}  // namespace helper
