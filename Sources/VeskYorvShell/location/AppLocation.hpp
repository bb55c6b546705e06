// A page of the library's web interface inside the main window: an encoded path
// and an optional encoded query, checked against the allowed characters, the
// escape and traversal rules and the table of known pages before it is used.
// Logs and diagnostics show only the page's shape (`reportPath`).
#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "YorvStatus.hpp"

namespace shell {

// The eight top-level sections of the web interface.
enum class AppSurface { today, activity, search, sessions, threads, files, atlas, wiki };

struct AppSurfaces {
  static std::string_view rawValue(AppSurface surface);
  static std::optional<AppSurface> fromRaw(std::string_view raw);
  // "/" followed by the raw value.
  static std::string path(AppSurface surface);
  // The surface a path belongs to: search for "/", else the one named by the
  // first segment exactly.
  static std::optional<AppSurface> of(std::string_view path);
};

struct AppLocation {
  std::string path;                  // percent-encoded, begins with "/"
  std::optional<std::string> query;  // percent-encoded, without "?", never empty

  bool operator==(const AppLocation&) const = default;

  // "/today" without a query: the answer of every fallback.
  static AppLocation defaultLocation();

  // The only way to make a location from outside data.
  static std::optional<AppLocation> of(std::string_view path, std::optional<std::string_view> query);

  // The location to open after a relaunch, given the helper's last status.
  AppLocation restored(const std::optional<yorv::YorvStatus>& status) const;
  // Where to go instead when the restored page answered with `httpStatus`.
  std::optional<AppLocation> fallbackAfterRestore(int httpStatus) const;
  // The base address with this location's path and query, without fragment.
  static std::string url(const std::string& base, const AppLocation& location);
  // The page's shape for logs: identifiers replaced by placeholders.
  std::string reportPath() const;

  static bool valid(std::string_view path);
  static bool recognises(std::string_view path);
  // The empty text for no query, the query when accepted, nothing to reject
  // the whole location.
  static std::optional<std::string> cleaned(std::optional<std::string_view> query);
  // Every "%" is followed by two hexadecimal digits.
  static bool escapesWellFormed(std::string_view text);
  // Percent-decoding; nothing for a bad escape or bytes that are not UTF-8.
  static std::optional<std::string> percentDecoded(std::string_view text);
};

}  // namespace shell
