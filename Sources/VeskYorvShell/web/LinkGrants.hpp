// Pairs a trusted link click reported by the page with the outward
// navigation it caused: only a pair that meets within one second opens the
// link in the default browser. Either half may come first.
#pragma once
#include <deque>
#include <optional>
#include <string>
#include <string_view>

namespace shell {

class LinkGrants {
 public:
  static constexpr double lifetime = 1.0;  // seconds an unpaired half waits
  static constexpr std::size_t capacity = 8;

  // A clicked address; the address to open when a waiting navigation claims
  // it. Addresses that can never go outward are not recorded.
  std::optional<std::string> clicked(std::string_view href, double now);
  // An outward navigation; the address to open when a recorded click claims it.
  std::optional<std::string> navigated(const std::string& url, double now);
  // The pairing key of an address, the same function for the clicked
  // address (as the page's DOM writes it) and the navigation's (as the
  // engine encodes it): http or https only, nothing otherwise; the scheme
  // and host lower-cased, escapes of unreserved characters decoded, other
  // escapes in upper case, and every character outside the reserved and
  // unreserved sets escaped, so the two spellings of one address meet.
  static std::optional<std::string> key(std::string_view href);

  std::size_t clicksWaiting() const { return clicks_.size(); }
  std::size_t navigationsWaiting() const { return waiting_.size(); }

 private:
  struct Entry {
    std::string key;
    std::string address;  // as the click or the navigation gave it
    double at = 0;
  };
  void prune(double now);
  static void add(std::deque<Entry>& list, std::string key, std::string address, double now);
  static std::optional<std::string> claim(std::deque<Entry>& list, std::string_view key);

  std::deque<Entry> clicks_;
  std::deque<Entry> waiting_;
};

}  // namespace shell
