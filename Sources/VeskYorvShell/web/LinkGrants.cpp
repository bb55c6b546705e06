/*
 * Matches clicks with navigations through two short queues of unpaired halves, one for each side.
 * The half that arrives first finds no partner and is stored in its own queue; the second takes it
 * out and returns the address to open. Both sides prune before they look, and both compare
 * addresses by the same normalised key. The caller supplies the time in seconds, so clicks and
 * navigations must be stamped by one clock.
 */
#include "web/LinkGrants.hpp"

#include "web/WebNavigationPolicy.hpp"

#include "Http.hpp"
#include "TextFields.hpp"

#include <algorithm>
#include <cctype>

namespace shell {

void LinkGrants::prune(double now) {
  // An entry exactly one second old still counts; one dated after now (the
  // clock went back) never does.
  const auto stale = [now](const Entry& e) { return now - e.at > lifetime || e.at > now; };
  std::erase_if(clicks_, stale);
  std::erase_if(waiting_, stale);
}

void LinkGrants::add(std::deque<Entry>& list, std::string key, std::string address, double now) {
  list.push_back({std::move(key), std::move(address), now});
  // A ninth entry drops the oldest, even if that one is still within its second.
  if (list.size() > capacity) list.pop_front();
}

// Takes the match out, so one click grants one navigation; among equal keys the oldest goes first.
std::optional<std::string> LinkGrants::claim(std::deque<Entry>& list, std::string_view key) {
  const auto it = std::ranges::find_if(list, [&](const Entry& e) { return e.key == key; });
  if (it == list.end()) return std::nullopt;
  std::string found = it->address;
  list.erase(it);
  return found;
}

namespace {

bool unreserved(unsigned char c) { return std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~'; }

bool reserved(unsigned char c) { return std::string_view(":/?#[]@!$&'()*+,;=").find(static_cast<char>(c)) != std::string_view::npos; }

void escape(std::string& out, unsigned char c) {
  static constexpr char digits[] = "0123456789ABCDEF";
  out += '%';
  out += digits[c >> 4];
  out += digits[c & 15];
}

}  // namespace

std::optional<std::string> LinkGrants::key(std::string_view href) {
  const auto s = WebNavigationPolicy::scheme(href);
  if (s != "http" && s != "https") return std::nullopt;
  if (!platform::parseHttpAddress(href)) return std::nullopt;
  std::string out = *s;
  std::string_view rest = href.substr(s->size());
  // The host (after any user information) in lower case.
  if (rest.starts_with("://")) {
    const auto end = rest.find_first_of("/?#", 3);
    std::string_view authority = rest.substr(3, end == std::string_view::npos ? std::string_view::npos : end - 3);
    const auto at = authority.rfind('@');
    const std::size_t hostStart = 3 + (at == std::string_view::npos ? 0 : at + 1);
    out += rest.substr(0, hostStart);
    for (std::size_t i = hostStart; i < 3 + authority.size(); ++i)
      out += static_cast<char>(std::tolower(static_cast<unsigned char>(rest[i])));
    rest.remove_prefix(3 + authority.size());
  }
  for (std::size_t i = 0; i < rest.size(); ++i) {
    const auto c = static_cast<unsigned char>(rest[i]);
    if (c == '%') {
      // Both digits must lie inside the text; otherwise the percent sign is itself escaped, so
      // "/100%" gives "/100%25".
      const int high = i + 2 < rest.size() ? platform::hexDigitValue(rest[i + 1]) : -1;
      const int low = high >= 0 ? platform::hexDigitValue(rest[i + 2]) : -1;
      if (low < 0) {
        escape(out, c);
        continue;
      }
      const auto byte = static_cast<unsigned char>(high * 16 + low);
      if (unreserved(byte))
        out += static_cast<char>(byte);
      else
        escape(out, byte);
      i += 2;
    } else if (unreserved(c) || reserved(c)) {
      out += static_cast<char>(c);
    } else {
      escape(out, c);
    }
  }
  return out;
}

std::optional<std::string> LinkGrants::clicked(std::string_view href, double now) {
  prune(now);
  auto k = key(href);
  if (!k) return std::nullopt;
  // What comes back is the navigation's spelling of the address, not the clicked one.
  if (auto url = claim(waiting_, *k)) return url;
  add(clicks_, std::move(*k), std::string(href), now);
  return std::nullopt;
}

std::optional<std::string> LinkGrants::navigated(const std::string& url, double now) {
  prune(now);
  const auto k = key(url);
  if (k && claim(clicks_, *k)) return url;
  add(waiting_, k.value_or(url), url, now);
  return std::nullopt;
}

}  // namespace shell
