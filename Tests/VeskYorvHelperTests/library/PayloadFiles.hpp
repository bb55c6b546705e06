// The stand-in payload (Resources/payload) as compiled into the pg test
// program, and laying it out as a bundle's Resources/payload.
#pragma once
#include "support/Scratch.hpp"

#include <cstddef>
#include <string>
#include <unistd.h>

namespace payloadfiles {

struct File {
  const char* path;  // relative to Resources/payload
  const unsigned char* data;
  std::size_t size;
};
extern const File files[];
extern const std::size_t count;

// Writes every payload file under "<resources>/payload" and links
// "<resources>/runtime/bin/python3" to the system's python3.
inline void install(const std::string& resources) {
  for (std::size_t i = 0; i < count; ++i) {
    const std::string path = resources + "/payload/" + files[i].path;
    testsupport::makeDirs(path.substr(0, path.rfind('/')));
    testsupport::writeFile(path, std::string(reinterpret_cast<const char*>(files[i].data), files[i].size), 0644);
  }
  testsupport::makeDirs(resources + "/runtime/bin");
  ::symlink("/usr/bin/python3", (resources + "/runtime/bin/python3").c_str());
}

}  // namespace payloadfiles
