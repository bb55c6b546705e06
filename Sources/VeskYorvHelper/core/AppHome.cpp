/*
 * Finds the app home's path and keeps it for the process. resolved() answers under one lock: the
 * test root first, then the kept result, which is worked out when first needed. root() is for
 * callers that cannot go on without a path, as it exits instead of returning an error.
 */
#include "core/AppHome.hpp"

#include "System.hpp"
#include "TextFields.hpp"
#include "YorvNames.hpp"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <unistd.h>

namespace helper {

namespace {

std::mutex rootLock;
// The outer optional tells whether the path was worked out yet; the inner value may be an error,
// which is then kept and not retried.
std::optional<std::expected<std::string, std::string>> resolvedRoot;
std::optional<std::expected<std::string, std::string>> testRoot;

}  // namespace

std::expected<std::string, std::string> AppHome::resolveRootUnchecked() {
#ifdef YORV_SELF_TEST_BUILD
  if (const char* v = std::getenv("VESK_YORV_APP_HOME")) {
    std::string value(platform::trimmed(v, " \t\r\n"));
    // A blank value falls through to the default, but a relative path is refused.
    if (!value.empty()) {
      if (value.front() != '/')
        return std::unexpected("VESK_YORV_APP_HOME (" + value + ") is not an absolute path");
      return std::string(platform::withoutTrailingSlashes(value));
    }
  }
#endif
  return std::string(platform::withoutTrailingSlashes(platform::applicationSupportDirectory())) + "/" + yorv::YorvNames::bundleID();
}

std::expected<std::string, std::string> AppHome::resolved() {
  std::lock_guard g(rootLock);
  if (testRoot) return *testRoot;
  if (!resolvedRoot) resolvedRoot = resolveRootUnchecked();
  return *resolvedRoot;
}

std::string AppHome::root() {
  auto r = resolved();
  if (!r) {
    std::string line = "app home refused: " + r.error() + "\n";
    (void)!::write(2, line.data(), line.size());
    std::exit(78);
  }
  return *r;
}

void AppHome::useRootForTesting(std::optional<std::string> root) {
  std::lock_guard g(rootLock);
  if (root)
    testRoot = std::expected<std::string, std::string>(*root);
  else
    testRoot.reset();
}

}  // namespace helper
