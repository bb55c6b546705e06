// The helper's registration with the user's systemd, over its D-Bus API on
// the session bus. Every call is bounded; a status read at most 2 s. Where
// the bus said no manager is there, reads answer so without asking until a
// process takes the manager's name.
#pragma once
#include "registration/BackgroundItemService.hpp"

#include <string>

namespace shell::qt {

class SystemdBackgroundItem : public BackgroundItemService {
 public:
  // `resources` is this copy's Contents/Resources, holding the templates.
  SystemdBackgroundItem(HelperClient::Target target, std::string resources);

  AgentStatus status() override;
  std::optional<AgentStatus> settled() override;
  std::optional<std::string> registerItem() override;
  std::optional<std::string> unregister() override;
  std::optional<std::string> retarget(const std::string& fromHelper) override;

 private:
  std::string label() const { return target_.service; }
  HelperClient::Target target_;
  std::string resources_;
};

}  // namespace shell::qt
