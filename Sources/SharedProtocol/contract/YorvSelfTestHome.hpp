// Rules that keep test and harness builds, and the onboarding driver, away from
// the user's real app home and the agent clients' real data. They read paths
// and never write.
#pragma once
#include "YorvResponse.hpp"
#include "YorvSources.hpp"
#include "YorvStatus.hpp"
#include <expected>
#include <map>
#include <optional>
#include <string>

namespace yorv {

// Whether a build may be pointed at another app home through
// VESK_YORV_APP_HOME: only self-test and harness builds may.
enum class YorvBuildKind { product, selfTest };

struct YorvSelfTestHome {
  using Environment = std::map<std::string, std::string>;

  static constexpr int exitCode = 78;  // a refused self-test exits with this
  static constexpr const char* overrideVariable = "VESK_YORV_APP_HOME";

#ifdef YORV_SELF_TEST_BUILD
  static constexpr YorvBuildKind thisBuild = YorvBuildKind::selfTest;
#else
  static constexpr YorvBuildKind thisBuild = YorvBuildKind::product;
#endif

  // The app home that VESK_YORV_APP_HOME names (trimmed), for a build that
  // honours it; nothing when it is unset or blank, and always nothing for a
  // product build.
  static std::optional<std::string> appHomeOverride(const Environment& environment,
                                                    YorvBuildKind kind = thisBuild);

  // The running process's environment.
  static Environment currentEnvironment();

  // The product's real app home below a home folder: the application-support
  // folder ($XDG_DATA_HOME, else "<home>/.local/share") with the product's
  // bundle identifier appended.
  static std::string productDefault(const std::string& home);

  // A sentence refusing a self-test that would use the real app home, or
  // nothing when it may run.
  static std::optional<std::string> refusal(const Environment& environment, const std::string& home);

  // Whether the path is, or lies inside, the real app home.
  static bool isProductHome(const std::string& path, const std::string& home);

  // A sentence refusing an app home that a test build resolved to the real one.
  static std::optional<std::string> buildRefusal(const std::string& resolved, const std::string& home);
};

// Confines a harness run to a scratch folder under the system's temporary
// directory.
struct YorvHarnessScope {
  // The resolved real path of an existing directory given by an absolute path
  // without "..", or nothing.
  static std::optional<std::string> canonicalDirectory(const std::string& path);

  // The canonical scratch root, or the failure sentence. `temporaryDirectory`
  // defaults to the user's private temporary folder.
  static std::expected<std::string, std::string> validate(
      const std::string& scratchRoot, const std::string& appHome, const std::string& home,
      const std::optional<std::string>& temporaryDirectory = std::nullopt);

  // Whether the path's real location is the scratch root or inside it.
  static bool contains(const std::string& path, const std::string& scratch);
  // contains(), and the path is a directory whose canonical form is inside.
  static bool containsDirectory(const std::string& path, const std::string& scratch);
  // Whether a file of the expected name may be created or used at `path`, in
  // the expected parent directory inside the scratch root.
  static bool containsProspectiveFile(const std::string& path, const std::string& named, const std::string& in,
                                      const std::string& scratch);
  // Whether every approved folder of the document (its path and its resolved
  // path alike) lies in the scratch root; false for a document that fails its
  // own check.
  static bool approvesOnlyScratch(const YorvSourcesDocument& document, const std::string& scratch);
};

// Whether a helper's status comes from the build and app home under test.
struct YorvOnboardingStatus {
  static bool accepts(const std::optional<YorvStatus>& status, const std::string& expectedBuild,
                      const std::string& appHome);
};

// The onboarding driver's two replies to an approval.
struct YorvOnboardingApproveResponse {
  YorvResponse write;
  YorvResponse ingest;

  template <class IO>
  void fields(IO& io) {
    io("write", write);
    io("ingest", ingest);
  }
};
YORV_RECORD(yorv::YorvOnboardingApproveResponse)

}  // namespace yorv
