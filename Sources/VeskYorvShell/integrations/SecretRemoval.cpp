#include "integrations/SecretRemoval.hpp"

#include "integrations/MCPRegistrationModel.hpp"

#include "SecretStore.hpp"
#include "YorvNames.hpp"

#include <cerrno>
#include <sys/stat.h>

namespace shell {

std::string SecretRemoval::line(const std::string& service, const std::string& account) {
  if (platform::makeSecretServiceStore()) return "    secret-tool clear service " + service + " account " + account;
  return "    rm " + MCPRegistrationModel::shellQuoted(
                         platform::fileSecretStoreItemPath(yorv::YorvNames::bundleID(), service, account));
}

std::optional<std::string> SecretRemoval::hint(const std::string& service, const std::string& account) {
  if (!platform::makeSecretServiceStore()) {
    // The file store's items are files: one that is not there needs no removing.
    const std::string file = platform::fileSecretStoreItemPath(yorv::YorvNames::bundleID(), service, account);
    struct stat st {};
    if (::lstat(file.c_str(), &st) != 0 && errno == ENOENT) return std::nullopt;
  }
  return line(service, account);
}

}  // namespace shell
