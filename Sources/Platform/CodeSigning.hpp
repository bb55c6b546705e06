// Code identity and signing requirements.
//
// Every program of this system is "ad-hoc signed" on Linux: its signing
// identifier is its executable file name, it has no team (there is no
// certificate authority to vouch for one), and its code-directory hash is the
// first 20 bytes of SHA-256 over the executable file. A code location that is a
// bundle ("<Name>.app") stands for "Contents/MacOS/<CFBundleExecutable>".
//
// Requirements are texts in the code-signing requirement language, limited to
// the clauses this system writes: identifier clauses, the Developer ID anchor
// and certificate clauses, cdhash clauses, "and", "or" and parentheses. The
// anchor and certificate clauses are never satisfied here; a cdhash clause
// pins one exact executable file.
#pragma once
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace platform {

// Status codes keep the numbers callers know from the code-signing services
// they were written against; failures of system calls are reported as
// kCodeStatusErrnoBase + errno.
inline constexpr int kCodeStatusStaticCodeNotFound = -67068;
inline constexpr int kCodeStatusRequirementFailed = -67050;
inline constexpr int kCodeStatusErrnoBase = 100000;

inline constexpr std::size_t kCdhashBytes = 20;

// An executable larger than this is refused without being read.
inline constexpr std::uint64_t kMaxCodeBytes = 512ull * 1024 * 1024;

using CodeBytes = std::vector<std::uint8_t>;

// The signing facts of one piece of code. Unsigned code (a file that is not
// executable) has neither identifier nor cdhash.
struct CodeSigningInfo {
  std::optional<std::string> identifier;
  std::optional<std::string> team;
  CodeBytes cdhash;  // empty when there is none
};

struct CodeSigningFailure {
  enum class Stage {
    staticCode,          // the code location could not be turned into code
    signingInformation,  // the code's signing information could not be read
  };
  Stage stage = Stage::staticCode;
  int status = 0;
};

// What a status code above means, in words a person can follow ("no program
// file is there", the system's words for a failed call).
std::string codeStatusText(int status);

// The executable file a code location stands for (symbolic links resolved).
std::expected<std::string, int> codeExecutablePath(const std::string& location);

// Signing facts of the code at `location`. With `remember`, the digest is
// taken from and kept in the same memory as a running peer's (below), by the
// identity of the file read.
std::expected<CodeSigningInfo, CodeSigningFailure> staticSigningInformation(const std::string& location,
                                                                            bool remember = false);

// Signing facts of an executable already open on `fd`, named `fileName`; an
// executable over kMaxCodeBytes fails with kCodeStatusErrnoBase + EFBIG.
// With `cached`, digests are remembered by (device, inode, size, mtime, ctime)
// of the file: meant for the executables of running processes, which the
// kernel keeps from being written while they run.
// Callers asking at once for the digest of one file read it once: the others
// wait for that digest.
std::expected<CodeSigningInfo, int> signingInformationOfDescriptor(int fd, const std::string& fileName, bool cached);

// How many times an executable has been read through for its digest, in this
// process (what the cache saves shows here).
std::uint64_t codeDigestsRead();

// A parsed requirement.
class CodeRequirement {
 public:
  struct Node;
  static std::optional<CodeRequirement> parse(const std::string& text);
  bool isSatisfiedBy(const CodeSigningInfo& code) const;

  CodeRequirement(CodeRequirement&&) noexcept;
  CodeRequirement& operator=(CodeRequirement&&) noexcept;
  ~CodeRequirement();

 private:
  explicit CodeRequirement(std::unique_ptr<Node> root);
  std::unique_ptr<Node> root_;
};

// The code-signing services as the shared code calls them. The live services
// read executables on disk; tests may stand in their own facts.
class CodeSigningServices {
 public:
  virtual ~CodeSigningServices() = default;
  virtual std::expected<CodeSigningInfo, CodeSigningFailure> copySigningInformation(
      const std::string& location) const = 0;
  // True when the text parses as a requirement.
  virtual bool requirementParses(const std::string& text) const = 0;
  // True when the code at `location` satisfies the requirement; any failure on
  // the way gives false.
  virtual bool staticCodeSatisfies(const std::string& location, const std::string& requirement) const = 0;
};

const CodeSigningServices& liveCodeSigning();

// The live services for a short-lived program that pins a program on disk and
// then checks the running peer started from it: the pin's digest is kept by
// the file's identity (device, inode, size, modification and change times),
// and the peer check, finding that identity unchanged, takes it instead of
// reading the file through again.
const CodeSigningServices& rememberingCodeSigning();

}  // namespace platform
