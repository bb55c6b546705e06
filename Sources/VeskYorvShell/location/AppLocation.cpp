/*
 * Turns a path and query from outside into a location, or refuses them. A path first passes the
 * character, escape and traversal checks, then is percent-decoded and matched against the table of
 * known pages; the query has its own, looser check. The location keeps the encoded text as given,
 * while decoded text serves only for checking and reporting. Restoring sends stored values through
 * the same checks and falls back to the default page when they fail.
 */
#include "AppLocation.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "Text.hpp"
#include "TextFields.hpp"

namespace shell {

namespace {

// Indexed by the numeric value of AppSurface, so the order must stay that of the enum.
constexpr std::array<std::string_view, 8> kSurfaceNames = {"today", "activity", "search", "sessions",
                                                           "threads", "files", "atlas", "wiki"};

// "%" is allowed so that escapes pass, while "?" and "#" are left out: a path cannot carry a query
// or fragment of its own.
constexpr std::string_view kPathCharacters =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~!$&'()*+,;=:@/%";

bool isPathCharacter(char c) { return kPathCharacters.find(c) != std::string_view::npos; }
bool isQueryCharacter(char c) { return c == '?' || isPathCharacter(c); }

bool isHex(char c) { return platform::hexDigitValue(c) >= 0; }

// The web interface's pages, tried in order; the report form hides
// identifiers. In a pattern "*" is one segment of any characters but "/",
// "**" the rest of the path (not beginning with "/", no line end). Matched
// by plain loops: the path comes from the page.
struct KnownPage {
  std::string_view pattern;
  std::string_view report;
};

// The array size is part of the type, so a new page needs the count raised too. The first match
// wins. A page missing here is refused by `of` and reported as unknown.
constexpr std::array<KnownPage, 35> kKnownPages = {{
    {"/", "/"},
    {"/activity", "/activity"},
    {"/activity/chronicle", "/activity/chronicle"},
    {"/activity/chronicle/*", "/activity/chronicle/<date_str>"},
    {"/activity/fleet", "/activity/fleet"},
    {"/activity/pulse", "/activity/pulse"},
    {"/activity/stats", "/activity/stats"},
    {"/activity/usage", "/activity/usage"},
    {"/arc", "/arc"},
    {"/assemble", "/assemble"},
    {"/atlas", "/atlas"},
    {"/atlas/*", "/atlas/<repo>"},
    {"/chronicle", "/chronicle"},
    {"/chronicle/*", "/chronicle/<date_str>"},
    {"/entities", "/entities"},
    {"/entity/*", "/entity/<name>"},
    {"/files", "/files"},
    {"/horizon", "/horizon"},
    {"/library", "/library"},
    {"/notifications", "/notifications"},
    {"/plans", "/plans"},
    {"/pr/*/*/*/*", "/pr/<host>/<owner>/<repo>/<number>"},
    {"/pulse", "/pulse"},
    {"/search", "/search"},
    {"/session/**", "/session/<session_id>"},
    {"/sessions", "/sessions"},
    {"/signals", "/signals"},
    {"/stats", "/stats"},
    {"/stream", "/stream"},
    {"/thread/*", "/thread/<slug>"},
    {"/threads", "/threads"},
    {"/today", "/today"},
    {"/trending", "/trending"},
    {"/wiki", "/wiki"},
    {"/worklanes", "/worklanes"},
}};

bool matchesPattern(std::string_view pattern, std::string_view path) {
  if (pattern == "/") return path == "/";
  while (!pattern.empty()) {
    // Both stand at a "/".
    if (!path.starts_with('/')) return false;
    pattern.remove_prefix(1);
    path.remove_prefix(1);
    const auto patternEnd = std::min(pattern.find('/'), pattern.size());
    const std::string_view piece = pattern.substr(0, patternEnd);
    pattern.remove_prefix(patternEnd);
    // "**" answers for the whole remainder at once, so it works only as the last piece of a
    // pattern. Slashes inside are accepted: "/session/a/b" matches.
    if (piece == "**")
      return !path.empty() && path.front() != '/' && path.find_first_of("\r\n") == std::string_view::npos;
    const auto segmentEnd = std::min(path.find('/'), path.size());
    const std::string_view segment = path.substr(0, segmentEnd);
    if (piece == "*" ? segment.empty() : segment != piece) return false;
    path.remove_prefix(segmentEnd);
  }
  return path.empty();
}

// Expects decoded text, so an escaped slash counts as a separator: "/atlas/a%2Fb" arrives as
// "/atlas/a/b" and matches nothing.
const KnownPage* matchingPage(const std::string& decoded) {
  for (const auto& page : kKnownPages)
    if (matchesPattern(page.pattern, decoded)) return &page;
  return nullptr;
}

// "/a//b" gives "", "a", "", "b", and empty text gives one empty piece. The pieces are views into
// the argument, which must outlive them.
std::vector<std::string_view> splitKeepingEmpty(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    auto slash = s.find('/', start);
    if (slash == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, slash - start));
    start = slash + 1;
  }
}

// Refuses whole "." and ".." segments, backslashes and control characters; a name such as "a..b"
// passes.
bool traversalFree(std::string_view text) {
  for (auto segment : splitKeepingEmpty(text))
    if (segment == "." || segment == "..") return false;
  if (text.find('\\') != std::string_view::npos) return false;
  for (char32_t c : platform::scalars(text))
    if (c < 0x20 || c == 0x7F) return false;
  return true;
}

}  // namespace

std::string_view AppSurfaces::rawValue(AppSurface surface) { return kSurfaceNames[static_cast<std::size_t>(surface)]; }

std::optional<AppSurface> AppSurfaces::fromRaw(std::string_view raw) {
  for (std::size_t i = 0; i < kSurfaceNames.size(); ++i)
    if (kSurfaceNames[i] == raw) return static_cast<AppSurface>(i);
  return std::nullopt;
}

std::string AppSurfaces::path(AppSurface surface) { return "/" + std::string(rawValue(surface)); }

// Empty segments are skipped, so "/activity/usage" gives activity and "/" falls through to search.
// A first segment that names no surface, as in "/library", gives nothing.
std::optional<AppSurface> AppSurfaces::of(std::string_view path) {
  for (auto segment : splitKeepingEmpty(path))
    if (!segment.empty()) return fromRaw(segment);
  return AppSurface::search;
}

AppLocation AppLocation::defaultLocation() { return AppLocation{"/today", std::nullopt}; }

bool AppLocation::escapesWellFormed(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') continue;
    // Both digits must lie inside the text: "%4" has size 2, and 0 + 2 >= 2 refuses it.
    if (i + 2 >= text.size()) return false;
    if (!isHex(text[i + 1]) || !isHex(text[i + 2])) return false;
    i += 2;
  }
  return true;
}

std::optional<std::string> AppLocation::percentDecoded(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    if (i + 2 >= text.size() || !isHex(text[i + 1]) || !isHex(text[i + 2])) return std::nullopt;
    // "%C3" becomes 12 * 16 + 3 = 195, a single byte of a longer character.
    out.push_back(static_cast<char>(platform::hexDigitValue(text[i + 1]) * 16 + platform::hexDigitValue(text[i + 2])));
    i += 2;
  }
  // UTF-8 is checked once at the end, since one character may be spread over several escapes, as
  // in "%C3%A9".
  if (!platform::isValidUTF8(out)) return std::nullopt;
  return out;
}

bool AppLocation::valid(std::string_view path) {
  // A leading "//" would read as the start of an authority in a relative address.
  if (!path.starts_with("/") || path.starts_with("//")) return false;
  if (path.size() > 2048) return false;
  for (char c : path)
    if (!isPathCharacter(c)) return false;
  if (!escapesWellFormed(path)) return false;
  if (!traversalFree(path)) return false;
  auto decoded = percentDecoded(path);
  // The second pass sees what escapes hide: "/a/%2e%2e/b" is clean as written but decodes to
  // "/a/../b". Undecodable bytes such as "%FF" do not fail here; `recognises` refuses them.
  return traversalFree(decoded ? std::string_view(*decoded) : path);
}

bool AppLocation::recognises(std::string_view path) {
  auto decoded = percentDecoded(path);
  return decoded && matchingPage(*decoded) != nullptr;
}

// The limit counts encoded bytes, and exactly 4096 still pass. A "?" within the query is allowed,
// unlike in a path.
std::optional<std::string> AppLocation::cleaned(std::optional<std::string_view> query) {
  if (!query || query->empty()) return std::string();
  if (query->size() > 4096) return std::nullopt;
  for (char c : *query)
    if (!isQueryCharacter(c)) return std::nullopt;
  if (!escapesWellFormed(*query)) return std::nullopt;
  return std::string(*query);
}

std::optional<AppLocation> AppLocation::of(std::string_view path, std::optional<std::string_view> query) {
  if (!valid(path) || !recognises(path)) return std::nullopt;
  auto q = cleaned(query);
  if (!q) return std::nullopt;
  AppLocation location{std::string(path), std::nullopt};
  // An empty query is stored as no query, which keeps the rule that `query` is never empty and
  // lets equal pages compare equal.
  if (!q->empty()) location.query = std::move(*q);
  return location;
}

AppLocation AppLocation::restored(const std::optional<yorv::YorvStatus>& status) const {
  if (!status) return defaultLocation();
  // Only a mode reported as unresolved forces the default; when the status leaves it unset, the
  // stored location is still tried.
  if (status->libraryModeResolved && !*status->libraryModeResolved) return defaultLocation();
  std::optional<std::string_view> q;
  if (query) q = *query;
  // The fields are public and may hold anything, so they go through the full check again.
  return of(path, q).value_or(defaultLocation());
}

std::optional<AppLocation> AppLocation::fallbackAfterRestore(int httpStatus) const {
  // The default page has no fallback, which prevents sending the window back to the page that just
  // failed.
  if (*this == defaultLocation()) return std::nullopt;
  if (httpStatus == 403 || httpStatus == 404 || httpStatus == 410) return defaultLocation();
  return std::nullopt;
}

std::string AppLocation::url(const std::string& base, const AppLocation& location) {
  // scheme "://" authority [path] ["?" query] ["#" fragment]
  auto scheme = base.find("://");
  // Without a scheme there is nowhere to attach the location, so the base comes back unchanged.
  if (scheme == std::string::npos || scheme == 0) return base;
  auto authorityStart = scheme + 3;
  auto authorityEnd = base.find_first_of("/?#", authorityStart);
  if (authorityEnd == authorityStart) return base;
  // Keeps scheme and authority only: a path, query or fragment in the base is dropped, not joined
  // with the location's.
  std::string out = base.substr(0, authorityEnd == std::string::npos ? base.size() : authorityEnd);
  out += location.path;
  if (location.query) out += "?" + *location.query;
  return out;
}

// The text comes from the table, never from the path itself, so "/thread/abc" is reported as
// "/thread/<slug>".
std::string AppLocation::reportPath() const {
  auto decoded = percentDecoded(path);
  if (!decoded) return "unknown page";
  const KnownPage* page = matchingPage(*decoded);
  return page ? std::string(page->report) : "unknown page";
}

}  // namespace shell
