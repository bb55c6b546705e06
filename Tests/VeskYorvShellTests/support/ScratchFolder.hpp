// A private scratch folder for one test, removed with everything in it.
#pragma once
#include <filesystem>
#include <fstream>
#include <string>

#include <stdlib.h>

namespace shelltest {

class ScratchFolder {
 public:
  ScratchFolder() : ScratchFolder(std::filesystem::temp_directory_path().string()) {}
  // In `parent` (closedScratchParent() for a home client tools may start in).
  explicit ScratchFolder(const std::string& parent) {
    std::string pattern = parent + "/yorv-shell-XXXXXX";
    path_ = ::mkdtemp(pattern.data());
  }
  ~ScratchFolder() {
    std::error_code ec;
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, ec);
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& rest) const { return path_ + "/" + rest; }

  void write(const std::string& rel, const std::string& data) const {
    auto full = std::filesystem::path(path_) / rel;
    std::filesystem::create_directories(full.parent_path());
    std::ofstream(full, std::ios::binary) << data;
  }
  std::string read(const std::string& rel) const {
    std::ifstream in(std::filesystem::path(path_) / rel, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  std::string path_;
};

}  // namespace shelltest
