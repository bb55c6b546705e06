#include "web/LinkGrants.hpp"

#include "web/WebNavigationPolicy.hpp"

#include "Http.hpp"

#include <algorithm>

namespace shell {

void LinkGrants::prune(double now) {
  // An entry exactly one second old still counts; one dated after now (the
  // clock went back) never does.
  const auto stale = [now](const Entry& e) { return now - e.at > lifetime || e.at > now; };
  std::erase_if(clicks_, stale);
  std::erase_if(waiting_, stale);
}

void LinkGrants::add(std::deque<Entry>& list, std::string address, double now) {
  list.push_back({std::move(address), now});
  if (list.size() > capacity) list.pop_front();
}

std::optional<std::string> LinkGrants::claim(std::deque<Entry>& list, std::string_view address) {
  const auto it = std::ranges::find_if(list, [&](const Entry& e) { return e.address == address; });
  if (it == list.end()) return std::nullopt;
  std::string found = it->address;
  list.erase(it);
  return found;
}

std::optional<std::string> LinkGrants::key(std::string_view href) {
  const auto s = WebNavigationPolicy::scheme(href);
  if (s != "http" && s != "https") return std::nullopt;
  if (!platform::parseHttpAddress(href)) return std::nullopt;
  return std::string(href);
}

std::optional<std::string> LinkGrants::clicked(std::string_view href, double now) {
  prune(now);
  auto k = key(href);
  if (!k) return std::nullopt;
  if (auto url = claim(waiting_, *k)) return url;
  add(clicks_, std::move(*k), now);
  return std::nullopt;
}

std::optional<std::string> LinkGrants::navigated(const std::string& url, double now) {
  prune(now);
  if (claim(clicks_, url)) return url;
  add(waiting_, url, now);
  return std::nullopt;
}

}  // namespace shell
