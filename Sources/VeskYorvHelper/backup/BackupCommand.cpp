/*
 * Runs the payload's backup script to its end with the bundled Python and returns what it printed
 * and how it ended. The configuration travels on standard input, which keeps keys out of the
 * argument list.
 */
#include "backup/BackupCommand.hpp"
#include "YorvJSON.hpp"

#include "Crypto.hpp"

namespace helper {

EmbedCommand::Outcome BackupCommand::backupCommand(const std::vector<std::string>& arguments,
                                                   const std::optional<yorv::Json>& config, double timeout) const {
  const std::string resources = host_.resources();
  std::vector<std::string> args{resources + "/payload/library_backup.py"};
  std::optional<std::string> input;
  if (config) {
    args.push_back("--config-stdin");
    if (auto line = yorv::dumpSecretJson(*config, "\n")) input = std::move(*line);
  }
  args.insert(args.end(), arguments.begin(), arguments.end());
  auto outcome = EmbedCommand::run(resources + "/runtime/bin/python3", args, host_.childEnvironment(), input, timeout);
  // This wipes only the encoded line; the caller's `config` is const here, so its keys need
  // wipeKeys.
  if (input) platform::wipeSecret(*input);
  return outcome;
}

void BackupCommand::wipeKeys(yorv::Json& config) {
  if (!config.is_object()) return;
  for (const char* key : {"key_hex", "recovery_key"}) {
    auto it = config.find(key);
    if (it == config.end() || !it->is_string()) continue;
    // The reference reaches the string inside the JSON; a copy would leave the original key in
    // memory.
    platform::wipeSecret(it->get_ref<std::string&>());
  }
}

}  // namespace helper
