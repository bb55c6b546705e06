// Named notifications within the shell, on the main queue.
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>

namespace shell {

// The shell's local notifications: observers registered by name and called
// synchronously, in registration order, by `post`. Main queue only.
class LocalNotifications {
 public:
  using Token = std::uint64_t;
  // What a notification carries besides its name, by key.
  using UserInfo = std::map<std::string, std::string>;
  static LocalNotifications& center();

  Token addObserver(std::string name, std::function<void()> block);
  Token addObserver(std::string name, std::function<void(const UserInfo&)> block);
  void removeObserver(Token token);
  void post(std::string_view name, const UserInfo& userInfo = {});

 private:
  struct Entry {
    std::string name;
    std::function<void(const UserInfo&)> block;
  };
  std::map<Token, Entry> observers_;
  Token next_ = 1;
};

}  // namespace shell
