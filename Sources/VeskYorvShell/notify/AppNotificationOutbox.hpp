// The payload's notification outbox, `.notify_state.json` at the app home root:
// read at every helper status, it hands each event that is new since the shell
// started, and at most 300 seconds old, to the notifier once, five at a time.
// The shell never writes the file. Main queue only.
#pragma once
#include <cstdint>
#include <ctime>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace shell {

class AppNotificationOutbox {
 public:
  struct Event {
    std::string key;  // 1 to 512 characters
    double firedAt = 0;  // seconds since 1970
    std::string title;
    std::string subtitle;
    std::string message;
    std::optional<std::string> path;
    bool operator==(const Event&) const = default;
  };

  // `file` is the outbox's full path: the app home + "/.notify_state.json".
  explicit AppNotificationOutbox(std::string file);

  // Reads the file when it changed, ages the backlog and gives up to five
  // events to announce, oldest first.
  std::vector<Event> take(double now);

  // Whether a page path from the outbox or a clicked notification may be opened.
  static bool acceptable(std::string_view path);
  // The events of a file's bytes; nothing when the file is refused.
  static std::optional<std::vector<Event>> parse(std::string_view data);

  static constexpr std::size_t sizeLimit = 1'048'576;
  static constexpr double window = 300;
  static constexpr std::size_t perStatus = 5;

 private:
  void read(double now);
  void failed(const std::string& reason);
  static std::string identity(const Event& event);

  std::string file_;
  std::optional<double> mark_;
  std::map<std::string, double> seen_;
  std::vector<Event> backlog_;
  std::optional<std::timespec> seenModified_;
  std::optional<std::int64_t> seenSize_;
  std::optional<std::string> readFailure_;
};

}  // namespace shell
