/*
 * Hands each of three keyring operations to YorvKeychain and turns what comes back into an
 * Outcome. Successes leave through withDigest, and a failure of the store passes its own sentence
 * on unchanged. The transport and the caller in the call play no part here.
 */
#include "KeychainFamily.hpp"

#include "YorvNames.hpp"
#include "passes/YorvKeychain.hpp"

namespace helper {

using yorv::YorvOp;

namespace {

Outcome withDigest(std::string digest) {
  yorv::YorvResponse r{true};
  r.digest = std::move(digest);
  return Outcome::success(std::move(r));
}

}  // namespace

Outcome KeychainFamily::perform(YorvOp op, const Call& call) {
  const std::string service = yorv::YorvNames::keychainService();
  switch (op) {
    case YorvOp::secretStore: {
      // Not trimmed: a value of blanks is a value.
      const auto& value = call.request.value;
      // An absent value and an empty one get the same refusal before the keyring is touched, so a
      // store cannot double as a clear.
      if (!value || value->empty()) return Outcome::failed("secret.store needs a value");
      auto stored = YorvKeychain::store(*value);
      if (!stored) {
        log("keyring write failed: " + stored.error());
        return Outcome::failed(stored.error());
      }
      log("keyring write ok (service " + service + ")");
      return withDigest(std::move(*stored));
    }
    case YorvOp::secretClear: {
      auto cleared = YorvKeychain::clear();
      if (!cleared) return Outcome::failed(cleared.error());
      log("keyring cleared (service " + service + ")");
      return withDigest(std::move(*cleared));
    }
    case YorvOp::secretDigest: {
      auto digest = YorvKeychain::readDigest();
      if (!digest) return Outcome::failed(digest.error());
      return withDigest(std::move(*digest));
    }
    // An operation routed here by mistake fails with its name and changes nothing.
    default:
      return Outcome::failed(std::string(yorv::rawValue(op)) + " is not a keyring operation");
  }
}

}  // namespace helper
