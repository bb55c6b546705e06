// A managed library's setup phases and its recorded setup state (the "state"
// object of library.json, also carried in the status and in replies).
#pragma once
#include "YorvCoder.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace yorv {

enum class YorvLibraryPhase { role, database, extensions, migrations, machine, files, verify };
YORV_ENUM(YorvLibraryPhase, {YorvLibraryPhase::role, "role"}, {YorvLibraryPhase::database, "database"},
          {YorvLibraryPhase::extensions, "extensions"}, {YorvLibraryPhase::migrations, "migrations"},
          {YorvLibraryPhase::machine, "machine"}, {YorvLibraryPhase::files, "files"},
          {YorvLibraryPhase::verify, "verify"})

// The user-facing line of a phase on the first-run page.
std::string summary(YorvLibraryPhase phase);
// Position in setup order: 0 for role … 6 for verify.
int position(YorvLibraryPhase phase);

class YorvLibraryState {
 public:
  enum class Kind { initializing, ready, failed, unknown, uninitialized };

  static YorvLibraryState initializing(YorvLibraryPhase phase);
  static YorvLibraryState ready(std::int64_t schemaVersion);
  static YorvLibraryState failed(std::optional<YorvLibraryPhase> phase, std::string reason);
  static YorvLibraryState unknown(std::string reason);
  static YorvLibraryState uninitialized();

  YorvLibraryState() = default;  // uninitialized

  Kind kind() const { return kind_; }
  // "initializing", "ready", "failed", "unknown" or "uninitialized".
  std::string name() const;
  bool isReady() const { return kind_ == Kind::ready; }
  // The phase of initializing, the optional phase of failed; absent otherwise.
  std::optional<YorvLibraryPhase> phase() const;
  // The schema version of ready.
  std::optional<std::int64_t> schemaVersion() const;
  // The reason of failed and unknown.
  std::optional<std::string> reason() const;

  int completedPhases() const;
  std::string detail() const;
  std::string operatorDetail() const;

  // A state object written by a newer build with a state word this build does
  // not know reads as unknown; the object as read is kept here so that writing
  // the state back unchanged does not lose the newer build's word. It takes no
  // part in equality.
  const Json* foreignObject() const { return foreign_.get(); }

  // Equality compares the case and its associated values.
  bool operator==(const YorvLibraryState& other) const;

  static bool readJson(const Json& j, YorvLibraryState& out);
  static bool writeJson(Json& j, const YorvLibraryState& state);

 private:
  Kind kind_ = Kind::uninitialized;
  std::optional<YorvLibraryPhase> phase_;
  std::int64_t schemaVersion_ = 0;
  std::string reason_;
  std::shared_ptr<const Json> foreign_;  // never changed once read
};

template <>
struct JsonCodec<YorvLibraryState> {
  static bool read(const Json& j, YorvLibraryState& v) { return YorvLibraryState::readJson(j, v); }
  static bool write(Json& j, const YorvLibraryState& v) { return YorvLibraryState::writeJson(j, v); }
};

}  // namespace yorv
