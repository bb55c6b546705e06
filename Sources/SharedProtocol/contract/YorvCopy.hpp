// The user-facing sentences shared by all three programs.
#pragma once
#include <string>

#ifndef YORV_SUPPORT_ADDRESS
#define YORV_SUPPORT_ADDRESS "support@ombrel.net"
#endif

namespace yorv {

struct YorvCopy {
  static constexpr const char* product = "Ombrel Viraro";
  static constexpr const char* quitAndReopen = "Quit and reopen Ombrel Viraro.";
  static constexpr const char* wikiMoved =
      "Ombrel Viraro moved while it was running. Quit and reopen Ombrel Viraro, then run the command again.";
};

struct YorvRecovery {
  // Product configuration (the build's YORV_SUPPORT_ADDRESS).
  static constexpr const char* supportAddress = YORV_SUPPORT_ADDRESS;
  static std::string supportStep() {
    return std::string("If it fails again, choose Help > Save Diagnostics\u2026 and email the file to ") +
           supportAddress + ".";
  }
};

}  // namespace yorv
