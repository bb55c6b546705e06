// The updater on screen: the question before an update is installed (one
// modal dialog), the relaunch-refusal alert and the application's orderly
// quit for the relaunch. Nothing when this build cannot update itself.
#pragma once
#include "helperclient/HelperClient.hpp"
#include "updates/UpdaterController.hpp"

#include <functional>
#include <memory>
#include <string>

namespace shell::qt {

struct QtUpdater {
  std::unique_ptr<HelperClient> client;
  std::unique_ptr<UpdaterController> controller;

  // Starts the updater with its daily schedule, holding the helper through
  // the process's `updateSeam`; `presentAlert` shows a critical alert with
  // the one button "Quit".
  static std::unique_ptr<QtUpdater> start(std::unique_ptr<HelperClient> client, std::shared_ptr<UpdateSeam> updateSeam,
                                          std::function<void(const std::string&, const std::string&)> presentAlert);
};

}  // namespace shell::qt
