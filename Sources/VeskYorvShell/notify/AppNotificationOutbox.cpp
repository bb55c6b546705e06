/*
 * Polls a JSON file and turns it into a queue of events to announce. Each take first has read
 * compare the file's time and size with the last good read and parse it only when they differ,
 * then drops what has aged out and hands over the front of the queue. The first good read or
 * missing file sets mark_, from which events count; seen_ remembers the identities met in earlier
 * reads, and backlog_ holds accepted events that still wait their turn. A refused file changes
 * none of the three, so the next take tries it again.
 */
#include "AppNotificationOutbox.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>

#include "Files.hpp"
#include "Text.hpp"
#include "YorvJSON.hpp"
#include "log/AppLog.hpp"
#include "product/ProductName.hpp"

namespace shell {

using yorv::Json;

namespace {

// Longer texts are cut to this many characters, while a key over its own limit drops the event.
constexpr std::size_t kTextLimit = 400;
constexpr std::size_t kKeyLimit = 512;

std::optional<std::string> textMember(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::string lastComponent(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

AppNotificationOutbox::AppNotificationOutbox(std::string file) : file_(std::move(file)) {}

// The time is part of the identity, so one key fired at 5 and again at 6 makes two events.
std::string AppNotificationOutbox::identity(const Event& event) {
  return event.key + "|" + yorv::formatNumberShortest(event.firedAt);
}

bool AppNotificationOutbox::acceptable(std::string_view path) {
  // A second leading slash would make a URL reader take the next segment for a host.
  if (!path.starts_with("/") || path.starts_with("//")) return false;
  if (!platform::isValidUTF8(path) || platform::characterCount(path) > 512) return false;
  for (char32_t c : platform::scalars(path)) {
    if (c < 0x21 || c == 0x7F || c == U'#' || c == U'?' || c == U'\\' || platform::isWhitespaceOrNewline(c))
      return false;
  }
  // Empty segments pass: "/a/" gives "", "a", "" and is accepted, while "/a/.." ends on ".." and
  // is refused.
  std::size_t start = 0;
  while (start <= path.size()) {
    auto slash = path.find('/', start);
    auto segment = path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (segment == "." || segment == "..") return false;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return true;
}

std::optional<std::vector<AppNotificationOutbox::Event>> AppNotificationOutbox::parse(std::string_view data) {
  auto json = yorv::parseJson(data);
  if (!json || !json->is_object()) return std::nullopt;
  auto events = json->find("events");
  if (events == json->end() || !events->is_array()) return std::nullopt;
  std::vector<Event> out;
  // A bad element is skipped alone; only a wrong outer shape refuses the file.
  for (const auto& element : *events) {
    if (!element.is_object()) continue;
    if (textMember(element, "deliver") != std::optional<std::string>("app")) continue;
    auto key = textMember(element, "key");
    if (!key || key->empty() || !platform::isValidUTF8(*key) || platform::characterCount(*key) > kKeyLimit) continue;
    auto fired = element.find("fired_at");
    if (fired == element.end() || !fired->is_number()) continue;
    double firedAt = fired->get<double>();
    if (!std::isfinite(firedAt)) continue;
    Event event;
    event.key = *key;
    event.firedAt = firedAt;
    auto cut = [](std::optional<std::string> text) {
      return text ? platform::prefixCharacters(*text, kTextLimit) : std::string();
    };
    event.title = cut(textMember(element, "title"));
    if (event.title.empty()) event.title = ProductName::visible();
    event.subtitle = cut(textMember(element, "subtitle"));
    event.message = cut(textMember(element, "message"));
    // A refused path costs the event its link, not its announcement.
    if (auto path = textMember(element, "path"); path && acceptable(*path)) event.path = *path;
    out.push_back(std::move(event));
  }
  return out;
}

void AppNotificationOutbox::failed(const std::string& reason) {
  // The same reason is logged once until a good read clears it or another reason replaces it.
  if (readFailure_ == reason) return;
  AppLog::write("cache warnings: " + lastComponent(file_) + " " + reason + "; trying again on the next status");
  readFailure_ = reason;
}

void AppNotificationOutbox::read(double now) {
  struct stat st {};
  if (::stat(file_.c_str(), &st) != 0) {
    if (!mark_) mark_ = now;
    return;
  }
  const std::timespec modified = st.st_mtim;
  const auto size = static_cast<std::int64_t>(st.st_size);
  if (seenModified_ && seenSize_ && seenModified_->tv_sec == modified.tv_sec &&
      seenModified_->tv_nsec == modified.tv_nsec && *seenSize_ == size)
    return;
  if (size > static_cast<std::int64_t>(sizeLimit)) return failed("is larger than 1 MB");
  // Only a plain file is read: a pipe or a device in its place would hold the
  // main queue, and a link is nothing the payload writes.
  auto data = platform::readFileBounded(file_, sizeLimit, /*followLinks=*/false);
  if (!data) return failed("could not be read");
  auto events = parse(*data);
  if (!events) return failed("is not a file this build reads");
  // Stored only after a good parse, and taken before the read, so a rewrite in between still looks
  // changed next time.
  seenModified_ = modified;
  seenSize_ = size;
  readFailure_.reset();

  if (!mark_) {
    // Whatever the file holds when the shell starts is never announced. The
    // mark is now, not the newest event's time: a future time in the file must
    // not silence every event until then.
    mark_ = now;
    // An event dated in the future would pass the mark check later; its entry here is what holds
    // it back.
    for (const auto& event : *events) seen_[identity(event)] = event.firedAt;
    return;
  }
  const auto before = seen_;
  for (auto& event : *events) {
    auto id = identity(event);
    if (event.firedAt < *mark_ || before.contains(id)) continue;
    seen_[id] = event.firedAt;
    backlog_.push_back(std::move(event));
  }
  std::stable_sort(backlog_.begin(), backlog_.end(), [](const Event& a, const Event& b) {
    if (a.firedAt != b.firedAt) return a.firedAt < b.firedAt;
    return a.key < b.key;
  });
}

std::vector<AppNotificationOutbox::Event> AppNotificationOutbox::take(double now) {
  read(now);
  const double cutoff = now - window;
  // With now at 1000 the cutoff is 700: an event fired at 700 stays, one at 699 goes.
  std::erase_if(backlog_, [&](const Event& e) { return e.firedAt < cutoff; });
  std::erase_if(seen_, [&](const auto& entry) { return entry.second < cutoff; });
  const auto count = std::min(perStatus, backlog_.size());
  std::vector<Event> out(backlog_.begin(), backlog_.begin() + static_cast<std::ptrdiff_t>(count));
  backlog_.erase(backlog_.begin(), backlog_.begin() + static_cast<std::ptrdiff_t>(count));
  return out;
}

}  // namespace shell
