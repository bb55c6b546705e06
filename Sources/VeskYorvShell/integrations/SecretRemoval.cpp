/*
 * Builds shell command lines for deleting a stored secret by hand; it runs none of them. The
 * record read from the app home decides which stores get a line, and a look at the disk can then
 * leave out the file's.
 */
#include "integrations/SecretRemoval.hpp"

#include "integrations/MCPRegistrationModel.hpp"

#include "SecretStore.hpp"
#include "YorvNames.hpp"
#include "YorvSecretStoreRecord.hpp"

#include <cerrno>
#include <sys/stat.h>

namespace shell {

namespace {

std::string itemFile(const std::string& service, const std::string& account) {
  return platform::fileSecretStoreItemPath(yorv::YorvNames::bundleID(), service, account);
}

// The file store's items are files: one that is not there needs no removing.
bool fileMayBeThere(const std::string& service, const std::string& account) {
  // Only ENOENT counts as absent. After another failure, such as a folder that may not be
  // searched, the line is still offered, and lstat makes a dangling link count as there.
  struct stat st {};
  return !(::lstat(itemFile(service, account).c_str(), &st) != 0 && errno == ENOENT);
}

}  // namespace

std::string SecretRemoval::keyringLine(const std::string& service, const std::string& account) {
  return "    secret-tool clear service " + service + " account " + account;
}

std::string SecretRemoval::fileLine(const std::string& service, const std::string& account) {
  return "    rm " + MCPRegistrationModel::shellQuoted(itemFile(service, account));
}

std::vector<std::string> SecretRemoval::lines(const std::string& appHome, const std::string& service,
                                              const std::string& account) {
  const auto record = yorv::YorvSecretStoreRecord::read(appHome);
  const bool chosen = record.state == yorv::YorvSecretStoreRecord::State::chosen;
  std::vector<std::string> out;
  // Each test rules out its line only when the record definitely names the other store.
  if (!chosen || record.choice != platform::SecretStoreChoice::fileStore) out.push_back(keyringLine(service, account));
  if ((!chosen || record.choice != platform::SecretStoreChoice::secretService) && fileMayBeThere(service, account))
    out.push_back(fileLine(service, account));
  return out;
}

}  // namespace shell
