// HelperClient's registration operations, over its background-item service.
#include "helperclient/HelperClient.hpp"
#include "registration/BackgroundItemService.hpp"

#include "ChildWatch.hpp"

namespace shell {

using yorv::YorvBackgroundItem;

namespace {
// Handed back as the error text of a change when the client was built with a null service.
const std::string noService = "this shell has no background-item service";
}

// The status callback keeps its own copy of the shared pointer, so status_ must be declared ahead
// of items_: members initialise in declaration order, and after the move the callback would hold
// null.
HelperClient::HelperClient(std::shared_ptr<BackgroundItemService> items, Target target)
    : status_([items] { return items ? items->status() : noManager(); }),
      target_(std::move(target)),
      items_(std::move(items)) {}

YorvBackgroundItem HelperClient::backgroundItem() const { return yorv::YorvBackgroundItems::from(status_().raw); }

// The generation advances before the service is asked, even if the change then fails, and the
// returned state is read afterwards.
HelperClient::ItemChange HelperClient::setBackgroundItem(bool enabled) {
  RegistrationGeneration::advance();
  std::optional<std::string> error = noService;
  if (items_) error = enabled ? items_->registerItem() : items_->unregister();
  return {backgroundItem(), error};
}

std::optional<std::string> HelperClient::unregister() {
  RegistrationGeneration::advance();
  return items_ ? items_->unregister() : noService;
}

std::pair<std::string, std::optional<std::string>> HelperClient::registerWithoutGeneration() {
  std::optional<std::string> error = items_ ? items_->registerItem() : noService;
  return {registrationStatusText(), error};
}

}  // namespace shell
