// A private scratch folder for one test, removed with everything in it.
#pragma once
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>

namespace yorvtest {

class ScratchDir {
 public:
  ScratchDir() {
    std::string tmpl = std::filesystem::temp_directory_path().string() + "/yorv-contract-XXXXXX";
    // mkdtemp overwrites the six X characters in place, so it needs this writable buffer.
    char* made = ::mkdtemp(tmpl.data());
    // On failure path_ stays empty, which tells the destructor to remove nothing.
    if (made) path_ = made;
  }
  ~ScratchDir() {
    if (path_.empty()) return;
    std::error_code ec;
    // Make every folder writable again so removal cannot be blocked.
    for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      // chmod follows links, so links are skipped to leave targets outside the folder alone. It
      // runs before the iterator steps into the folder, which may have been unreadable until now.
      if (it->is_directory(ec) && !it->is_symlink(ec)) ::chmod(it->path().c_str(), 0700);
    }
    std::filesystem::remove_all(path_, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

 private:
  std::string path_;
};

inline void writeFile(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

inline std::string readFile(const std::string& path) {
  // A file that cannot be opened reads as an empty string.
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline unsigned modeOf(const std::string& path) {
  struct stat st{};
  // lstat describes a link itself, not its target. 0xFFFF lies above the 07777 mask, so failure
  // never equals a real mode.
  if (::lstat(path.c_str(), &st) != 0) return 0xFFFFu;
  return st.st_mode & 07777;
}

}  // namespace yorvtest
