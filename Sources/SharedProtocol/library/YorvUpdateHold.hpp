// The hold that keeps every library service stopped while an update, an
// export, an uninstall or a library removal runs, even across a restart of
// the helper: its purposes and texts, the request that asks for it, the
// record in run/update-hold.json, and the rules that decide whether a
// recorded hold still binds and which shell may end it.
#pragma once
#include "YorvCoder.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace yorv {

enum class YorvHoldPurpose { update, exportLibrary, uninstall, removeLibrary };
YORV_ENUM(YorvHoldPurpose, {YorvHoldPurpose::update, "update"}, {YorvHoldPurpose::exportLibrary, "export"},
          {YorvHoldPurpose::uninstall, "uninstall"}, {YorvHoldPurpose::removeLibrary, "remove-library"})

// The recovery page's title while held ("Installing an update…").
std::string headline(YorvHoldPurpose purpose);
// The recovery page's text, with the application's visible name.
std::string detail(YorvHoldPurpose purpose, const std::string& product);

// The payload of "prepare.update".
struct YorvHoldRequest {
  YorvHoldPurpose purpose = YorvHoldPurpose::update;
  std::int32_t shellPID = 0;

  template <class IO>
  void fields(IO& io) {
    io("purpose", purpose);
    io("shellPID", shellPID);
  }
  bool operator==(const YorvHoldRequest&) const = default;
};
YORV_RECORD(yorv::YorvHoldRequest)

// The hold record. `at` is Unix seconds, written as a plain number.
struct YorvUpdateHold {
  static constexpr const char* fileName = "update-hold.json";
  static constexpr double staleAfter = 900;

  std::string helperBuild;
  double at = 0;
  std::int32_t helperPID = 0;
  std::optional<YorvHoldPurpose> purpose;
  std::optional<std::int32_t> shellPID;

  YorvHoldPurpose kind() const { return purpose.value_or(YorvHoldPurpose::update); }

  // Reasons are lower-case phrases for the helper's log and start refusal.
  struct Decision {
    enum class Kind { hold, clear, none };
    Kind kind = Kind::none;
    std::string reason;

    static Decision hold(std::string r) { return {Kind::hold, std::move(r)}; }
    static Decision clear(std::string r) { return {Kind::clear, std::move(r)}; }
    static Decision none() { return {Kind::none, {}}; }
    bool operator==(const Decision&) const = default;
  };

  // Whether a recorded hold still binds at a start of the services. `data` is
  // the file's content (absent when it could not be read), `now` Unix seconds,
  // `shellAlive` whether a shell holds its single-instance lock.
  static Decision decide(const std::optional<std::string>& data, bool exists, const std::string& helperBuild,
                         double now, bool shellAlive);
  // Whether a shell of build `shellBuild` may end a hold of this purpose.
  static bool mayRelease(YorvHoldPurpose purpose, const std::optional<std::string>& shellBuild,
                         const std::string& helperBuild);

  template <class IO>
  void fields(IO& io) {
    io("helperBuild", helperBuild);
    io("at", at);
    io("helperPID", helperPID);
    io("purpose", purpose);
    io("shellPID", shellPID);
  }
  bool operator==(const YorvUpdateHold&) const = default;
};
YORV_RECORD(yorv::YorvUpdateHold)

}  // namespace yorv
