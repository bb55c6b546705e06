/*
 * Builds the cookie's property list from the token, taking Domain from the constant that
 * WebNavigationPolicy::allows compares hosts with, so the two agree.
 */
#include "web/SessionCookie.hpp"

#include "web/WebNavigationPolicy.hpp"

#include "YorvNames.hpp"

namespace shell {

SessionCookie::Properties SessionCookie::properties(const std::string& token) {
  return {{"Name", yorv::YorvNames::sessionCookieName},
          {"Value", token},
          {"Domain", WebNavigationPolicy::boundHost},
          {"Path", "/"},
          {"HttpOnly", "TRUE"},
          {"SameSite", "lax"},
          {"Discard", "TRUE"}};
}

}  // namespace shell
