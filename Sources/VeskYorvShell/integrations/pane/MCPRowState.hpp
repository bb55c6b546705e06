// The words and switch states of one Integrations row, from what the helper
// last reported about the client's registration and how the last refresh
// went. Pure functions; any thread. The texts are written as the pane shows
// them.
#pragma once
#include "YorvMCPClient.hpp"
#include "integrations/MCPRegistration.hpp"

#include <optional>
#include <string>

namespace shell {

struct MCPRowState {
  struct Line {
    std::string text;
    bool unknown = false;  // drawn in orange instead of the secondary colour
    bool operator==(const Line&) const = default;
  };
  struct Switch {
    bool on = false;
    bool enabled = false;
    std::string note;
    // The saved value can't be read now (a keyring locked since the start):
    // drawn neither on nor off, whatever `on` says.
    bool unknown = false;
    bool operator==(const Switch&) const = default;
  };
  using Status = std::optional<yorv::YorvMCPClientStatus>;
  using Refresh = std::optional<MCPRegistrationResult>;

  // The write switch's note while the keyring keeps the client's credential
  // locked.
  static constexpr const char* lockedSwitchNote =
      "Saved with its credential, so it can't be changed while your keyring is locked.";

  // "<raw>: registered · scopes read,write · last connect <as sent>", or why it is unknown.
  static Line line(yorv::YorvMCPClient client, const Status& status, const Refresh& refresh);
  // The "may write" switch of the Claude Code and Codex rows. `lastRead` is
  // the switch as last read with the client's credential, which it shows
  // while the keyring keeps both locked; without one its value is unknown.
  static Switch writeSwitch(const Status& status, const Refresh& refresh, std::optional<bool> lastRead = std::nullopt);
  // The wiki command's "Allow push" switch; its first note names the product.
  static Switch wikiPushSwitch(const Status& status, const Refresh& refresh);
};

}  // namespace shell
