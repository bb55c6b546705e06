// run/secret-store.json: which store an app home keeps its secret items in.
// The helper writes it (once the first item is written, and as "not chosen
// yet" when it first meets a new app home); the helper reads it until a store
// is chosen, and the shell reads it to say how an item is taken out by hand.
#pragma once
#include "SecretStore.hpp"

#include <optional>
#include <string>

namespace yorv {

struct YorvSecretStoreRecord {
  enum class State {
    chosen,      // `choice` is the store
    notChosen,   // a new app home whose first item is not written yet
    absent,      // no record at all
    unreadable,  // a record this build cannot read
  };
  State state = State::absent;
  platform::SecretStoreChoice choice = platform::SecretStoreChoice::secretService;
  std::string why;  // after the record's path: "is not a record of a store"

  static std::string path(const std::string& appHome);
  static YorvSecretStoreRecord read(const std::string& appHome);
  // The record's text for a chosen store, or for none chosen yet.
  static std::string text(std::optional<platform::SecretStoreChoice> choice);
};

}  // namespace yorv
