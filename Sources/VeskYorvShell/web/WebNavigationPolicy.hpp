// Which addresses the main window may show, which it hands to the default
// browser, and how a load failure reads: pure rules, no state.
#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace shell {

// Why a page load ended without a page, as the window's engine reports it.
struct PageLoadError {
  enum class Kind {
    cancelled,    // the load was stopped or replaced (by the window or by a newer load)
    interrupted,  // the window itself cut off a response it had asked for
    other,        // anything else: refused, unreachable, timed out, …
  };
  Kind kind = Kind::other;
  std::string description;  // the engine's sentence
};

// True from the moment the window cut off a restored page's response until
// the resulting cancellation was absorbed or a page finished loading.
struct RestoreCancellation {
  bool pending = false;
};

struct WebNavigationPolicy {
  // The one address the helper's web process listens on.
  static constexpr const char* boundHost = "127.0.0.1";
  // The page address the window loads for one the helper hands out: host
  // "localhost" becomes the numeric address the web process listens on. The
  // name may resolve to ::1 first, where any other user of this machine can
  // listen on the same port and would receive the token; every other
  // address is kept as given.
  static std::string boundAddress(const std::string& url);
  // Whether an address may load inside the window: the shell's own pages
  // ("about:") and plain http on 127.0.0.1 (the address the helper bound,
  // never a name) with an explicit port equal to the pinned one.
  static bool allows(const std::optional<std::string>& url, std::optional<int> pinnedPort);
  // Whether a page in the window may make a request of its own (an image,
  // a script, a fetch, a frame) to an address: data: and blob: addresses,
  // and what `allows` lets load in the window. Requests anywhere else would
  // carry what the page knows, and on this machine's other ports the
  // session cookie, to another program.
  static bool allowsSubresource(const std::optional<std::string>& url, std::optional<int> pinnedPort);
  // Whether a host must be treated as this machine (names under localhost,
  // 127/8, 0/8, their IPv4-compatible and -mapped IPv6 forms, ::1, ::, any
  // address with a zone index).
  static bool isLoopback(std::string_view host);
  // Scheme, host and port of an address for the log: never its path, query
  // or fragment.
  static std::string describe(const std::optional<std::string>& url);
  // Whether an address is a link the default browser may open: http or https
  // with a host that is not this machine.
  static bool isOutwardCandidate(std::string_view url);

  // The sentence to show for a failed load, nothing for a cancellation.
  static std::optional<std::string> failureDetail(const PageLoadError& error);
  // As above; while a restored response's cut-off is pending, its
  // interruption or cancellation is absorbed and clears `pending`.
  static std::optional<std::string> failureDetail(const PageLoadError& error, RestoreCancellation& restore);

  // The lower-cased scheme of an address, nothing when it has none.
  static std::optional<std::string> scheme(std::string_view url);
};

}  // namespace shell
