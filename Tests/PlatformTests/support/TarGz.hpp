// Writes gzip tar archives for tests, hostile entries included (absolute
// names, "..", links out, hard links, FIFOs), with libarchive's writer.
#pragma once
#include <archive.h>
#include <archive_entry.h>

#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace testsupport {

// The type decides which fields count: writeTarGz uses `data` only for a file and `target` only
// for the two kinds of link. Names go into the archive as given, which is how a test gets an
// absolute or ".." entry.
struct TarEntry {
  enum class Type { folder, file, link, hardLink, fifo };
  Type type = Type::file;
  std::string name;
  std::string data;    // a file's bytes
  std::string target;  // a link's target
  mode_t mode = 0644;

  // These makers fill the struct by position. `data` and `target` are both strings, so swapping
  // them in the struct would still compile and would put a link's target into its data.
  static TarEntry folder(std::string name, mode_t mode = 0755) { return {Type::folder, std::move(name), {}, {}, mode}; }
  static TarEntry file(std::string name, std::string data, mode_t mode = 0644) {
    return {Type::file, std::move(name), std::move(data), {}, mode};
  }
  static TarEntry link(std::string name, std::string target) {
    return {Type::link, std::move(name), {}, std::move(target), 0777};
  }
  static TarEntry hardLink(std::string name, std::string target) {
    return {Type::hardLink, std::move(name), {}, std::move(target), 0644};
  }
  static TarEntry fifo(std::string name) { return {Type::fifo, std::move(name), {}, {}, 0644}; }
};

// Writes the entries in the order given, so a test decides what an extractor meets first, such as
// a link before a file beneath it.
inline void writeTarGz(const std::string& path, const std::vector<TarEntry>& entries) {
  archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  if (archive_write_open_filename(a, path.c_str()) != ARCHIVE_OK) throw std::runtime_error("cannot write " + path);
  for (const auto& t : entries) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, t.name.c_str());
    archive_entry_set_perm(e, t.mode);
    switch (t.type) {
      case TarEntry::Type::folder: archive_entry_set_filetype(e, AE_IFDIR); break;
      case TarEntry::Type::file:
        archive_entry_set_filetype(e, AE_IFREG);
        // The tar header carries the size, so it has to be known before the header is written.
        archive_entry_set_size(e, static_cast<la_int64_t>(t.data.size()));
        break;
      case TarEntry::Type::link:
        archive_entry_set_filetype(e, AE_IFLNK);
        archive_entry_set_symlink(e, t.target.c_str());
        break;
      case TarEntry::Type::hardLink:
        // A hard link is a regular-file entry that names another path; it gets no size and no
        // bytes.
        archive_entry_set_filetype(e, AE_IFREG);
        archive_entry_set_hardlink(e, t.target.c_str());
        break;
      case TarEntry::Type::fifo: archive_entry_set_filetype(e, AE_IFIFO); break;
    }
    archive_write_header(a, e);
    if (t.type == TarEntry::Type::file && !t.data.empty()) archive_write_data(a, t.data.data(), t.data.size());
    archive_entry_free(e);
  }
  // Closing writes the end of the archive and finishes the gzip stream.
  archive_write_close(a);
  archive_write_free(a);
}

}  // namespace testsupport
