/*
 * Tells what a program file is, by its name and the first 20 bytes of its SHA-256, and whether
 * those facts meet a requirement written as text. A location is resolved to a real file, opened,
 * and hashed through its descriptor; digests that are to be remembered are kept in one map for the
 * whole process, under cacheLock. For the requirement, Lexer cuts the text into tokens, Parser
 * builds a tree of Nodes from them, and evaluate walks that tree against the CodeSigningInfo.
 * LiveCodeSigning joins the two halves.
 */
#include "CodeSigning.hpp"

#include "Bundle.hpp"
#include "Crypto.hpp"
#include "Files.hpp"
#include "TextFields.hpp"

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <set>
#include <sys/stat.h>
#include <tuple>
#include <unistd.h>

namespace platform {

namespace {

bool endsWith(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

int statusOfErrno(int err) {
  // ENOTDIR means that a part of the path before the last is no directory, so nothing can be there
  // either: both count as "not found" and not as a failed call.
  if (err == ENOENT || err == ENOTDIR) return kCodeStatusStaticCodeNotFound;
  return kCodeStatusErrnoBase + err;
}

}  // namespace

std::string codeStatusText(int status) {
  if (status == kCodeStatusStaticCodeNotFound) return "no program file is there";
  if (status == kCodeStatusRequirementFailed) return "the code identity does not match the requirement";
  // The two errno values with a meaning of their own here must be tested before the general errno
  // case below, which would give the system's words for them. The shift turns bytes into MiB: 512
  // * 1024 * 1024 >> 20 is 512.
  if (status == kCodeStatusErrnoBase + EFBIG)
    return "the program file is larger than " + std::to_string(kMaxCodeBytes >> 20) + " MiB";
  if (status == kCodeStatusErrnoBase + EAGAIN) return "the program file changed while it was read";
  // Takes the base off again: 100013 gives the text for errno 13.
  if (status > kCodeStatusErrnoBase) return errnoText(status - kCodeStatusErrnoBase);
  return "an unknown failure (" + std::to_string(status) + ")";
}

namespace {

std::string signedBaseName(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// --- digest cache -----------------------------------------------------------

struct FileKey {
  dev_t dev;
  ino_t ino;
  off_t size;
  // The change time is compared besides the modification time: a program can set the latter back
  // after writing, while the kernel moves the former on by itself.
  std::int64_t mtimeSec, mtimeNsec, ctimeSec, ctimeNsec;
  auto tie() const { return std::tie(dev, ino, size, mtimeSec, mtimeNsec, ctimeSec, ctimeNsec); }
  bool operator<(const FileKey& o) const { return tie() < o.tie(); }
  bool operator==(const FileKey& o) const { return tie() == o.tie(); }
};

FileKey keyOf(const struct stat& st) {
  return FileKey{st.st_dev, st.st_ino, st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec,
                 st.st_ctim.tv_sec, st.st_ctim.tv_nsec};
}

std::mutex cacheLock;
std::map<FileKey, CodeBytes>& cache() {
  // Allocated once and never freed, so that a thread still hashing while the process exits does
  // not find the map destroyed. The same holds for the set and the condition variable below.
  static auto* m = new std::map<FileKey, CodeBytes>();
  return *m;
}
// A bound on memory alone: when it is reached the whole map is emptied, which costs no more than
// reading files again.
constexpr std::size_t kCacheLimit = 256;
// Files being read for a digest right now: a second caller for the same file
// waits for that digest instead of reading the file again. Under cacheLock.
std::set<FileKey>& reading() {
  static auto* s = new std::set<FileKey>();
  return *s;
}
std::condition_variable& digestDone() {
  static auto* c = new std::condition_variable();
  return *c;
}
std::atomic<std::uint64_t> digestsRead{0};

}  // namespace

// A directory is accepted only as a bundle, and the file its readBundle names is then judged like
// a file given directly. The result has its symbolic links resolved, so the name that
// staticSigningInformation derives from it is the target's and not the link's.
std::expected<std::string, int> codeExecutablePath(const std::string& location) {
  struct stat st{};
  if (location.empty()) return std::unexpected(kCodeStatusStaticCodeNotFound);
  if (::stat(location.c_str(), &st) != 0) return std::unexpected(statusOfErrno(errno));
  std::string file = location;
  if (S_ISDIR(st.st_mode)) {
    // "Tool.app/" has to pass the suffix test just as "Tool.app" does.
    const std::string trimmed(withoutTrailingSlashes(location));
    if (!endsWith(trimmed, ".app")) return std::unexpected(kCodeStatusStaticCodeNotFound);
    auto bundle = readBundle(trimmed);
    // A name with a slash could lead out of the bundle's own program directory, so only a plain
    // file name is taken.
    if (!bundle || bundle->executable.empty() || bundle->executable.find('/') != std::string::npos)
      return std::unexpected(kCodeStatusStaticCodeNotFound);
    file = bundle->executablePath();
    // Fills `st` anew, so that the regular-file test below is about the executable and no longer
    // about the bundle directory.
    if (::stat(file.c_str(), &st) != 0) return std::unexpected(statusOfErrno(errno));
  }
  if (!S_ISREG(st.st_mode)) return std::unexpected(kCodeStatusStaticCodeNotFound);
  auto real = realPath(file);
  if (!real) return std::unexpected(statusOfErrno(errno));
  return *real;
}

// Works on the open descriptor throughout, so that the file checked is the file hashed, whatever
// its path leads to by then. The descriptor stays the caller's to close, but its read position is
// moved.
std::expected<CodeSigningInfo, int> signingInformationOfDescriptor(int fd, const std::string& fileName, bool cached) {
  struct stat before{};
  if (::fstat(fd, &before) != 0) return std::unexpected(kCodeStatusErrnoBase + errno);
  CodeSigningInfo info;
  // Only programs are signed; a plain data file carries no signature at all.
  if (!S_ISREG(before.st_mode) || (before.st_mode & 0111) == 0) return info;
  // Set from the caller's argument before the cache is asked: the cache holds digests only, so one
  // file reached under two names gives each caller its own identifier.
  info.identifier = fileName;
  // Far larger than any program of this system: never read through.
  if (static_cast<std::uint64_t>(before.st_size) > kMaxCodeBytes) return std::unexpected(kCodeStatusErrnoBase + EFBIG);

  const FileKey key = keyOf(before);
  if (cached) {
    std::unique_lock<std::mutex> g(cacheLock);
    // Each round either finds the digest, claims the file by putting its key into reading(), or
    // sleeps until some read is over. A wake-up proves nothing about this file, hence the fresh
    // look each time. When the reader failed there is no digest, and one of those waiting claims
    // the key and reads for itself.
    for (;;) {
      auto it = cache().find(key);
      if (it != cache().end()) {
        info.cdhash = it->second;
        return info;
      }
      if (reading().insert(key).second) break;
      digestDone().wait(g);
    }
  }
  // Whatever this read ends in, callers waiting for it look again.
  struct Done {
    // Made only after the key is claimed: a caller that returned with a cached digest must not
    // erase another's claim. As a destructor it runs on every return below, and after the digest
    // is stored, so those it wakes find it. Without it a failed read would leave the others
    // waiting for good.
    bool cached;
    const FileKey& key;
    ~Done() {
      if (!cached) return;
      {
        std::lock_guard<std::mutex> g(cacheLock);
        reading().erase(key);
      }
      // Wakes everyone, since callers waiting for different files share this one condition
      // variable.
      digestDone().notify_all();
    }
  } done{cached, key};
  // The digest must cover the file from its first byte, wherever the descriptor was left by
  // earlier reads.
  if (::lseek(fd, 0, SEEK_SET) < 0) return std::unexpected(kCodeStatusErrnoBase + errno);
  // Counted before the read, so reads that then fail are counted too.
  ++digestsRead;
  auto digest = sha256Descriptor(fd);
  if (!digest) return std::unexpected(kCodeStatusErrnoBase + EIO);
  struct stat after{};
  if (::fstat(fd, &after) != 0) return std::unexpected(kCodeStatusErrnoBase + errno);
  // A file written while it was read has no single digest.
  if (!(keyOf(after) == key)) return std::unexpected(kCodeStatusErrnoBase + EAGAIN);
  // Keeps the first 20 of the digest's 32 bytes, the length a cdhash clause is compared with.
  info.cdhash.assign(digest->begin(), digest->begin() + kCdhashBytes);
  if (cached) {
    std::lock_guard<std::mutex> g(cacheLock);
    // With 256 digests held, storing one more drops them all and leaves just the new one.
    if (cache().size() >= kCacheLimit) cache().clear();
    cache()[key] = info.cdhash;
  }
  return info;
}

std::uint64_t codeDigestsRead() { return digestsRead.load(); }

std::expected<CodeSigningInfo, CodeSigningFailure> staticSigningInformation(const std::string& location,
                                                                            bool remember) {
  using Stage = CodeSigningFailure::Stage;
  auto path = codeExecutablePath(location);
  // The stage tells the caller where it failed: up to here no file was settled on, from the open
  // onwards there was one that could not be read.
  if (!path) return std::unexpected(CodeSigningFailure{Stage::staticCode, path.error()});
  // The path was checked before this open and may lead elsewhere by now. O_NONBLOCK keeps the open
  // from hanging on a pipe put there, O_NOCTTY keeps a terminal from becoming the process's own,
  // and the descriptor is then checked again by signingInformationOfDescriptor.
  int fd = ::open(path->c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return std::unexpected(CodeSigningFailure{Stage::signingInformation, kCodeStatusErrnoBase + errno});
  auto info = signingInformationOfDescriptor(fd, signedBaseName(*path), remember);
  ::close(fd);
  if (!info) return std::unexpected(CodeSigningFailure{Stage::signingInformation, info.error()});
  return *info;
}

// --- requirement language ---------------------------------------------------

struct CodeRequirement::Node {
  enum class Kind { anyOf, allOf, identifier, anchorAppleGeneric, developerIdIntermediate, developerIdLeaf, leafTeam, cdhash };
  Kind kind;
  std::string text;  // identifier or team
  CodeBytes hash;
  // Filled for anyOf and allOf only, and there with at least two nodes, since the parser returns a
  // lone clause as it is.
  std::vector<std::unique_ptr<Node>> children;
  explicit Node(Kind k) : kind(k) {}
};

namespace {

using Node = CodeRequirement::Node;
using Kind = Node::Kind;

constexpr const char* kDeveloperIdIntermediate = "field.1.2.840.113635.100.6.2.6";
constexpr const char* kDeveloperIdLeaf = "field.1.2.840.113635.100.6.1.13";
// Limits how deeply parentheses nest, and with it the recursion of the parser, of evaluate and of
// the tree's destruction. The outermost level is 0, so 32 nested pairs parse and a 33rd is
// refused.
constexpr int kMaxDepth = 32;

struct Token {
  enum class Type { word, string, hash, open, close, openBracket, closeBracket, equals, end, bad };
  Type type;
  std::string text;
};

// Hands out one token at each call and skips blanks between them. It keeps a reference to the
// text, which must outlive it. No rule of the parser accepts a `bad` token, so one anywhere makes
// the whole requirement fail.
class Lexer {
 public:
  explicit Lexer(const std::string& s) : s_(s) {}

  Token next() {
    while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r')) ++pos_;
    if (pos_ >= s_.size()) return {Token::Type::end, {}};
    char c = s_[pos_];
    switch (c) {
      case '(': ++pos_; return {Token::Type::open, "("};
      case ')': ++pos_; return {Token::Type::close, ")"};
      case '[': ++pos_; return {Token::Type::openBracket, "["};
      case ']': ++pos_; return {Token::Type::closeBracket, "]"};
      case '=': ++pos_; return {Token::Type::equals, "="};
      case '"': return quoted(Token::Type::string);
      default: break;
    }
    // An H opens a hash only when a quote follows at once; otherwise it begins an ordinary word.
    // The step forward puts quoted() on the quote, where it expects to start.
    if (c == 'H' && pos_ + 1 < s_.size() && s_[pos_ + 1] == '"') {
      ++pos_;
      return quoted(Token::Type::hash);
    }
    std::size_t start = pos_;
    while (pos_ < s_.size() && isWordChar(s_[pos_])) ++pos_;
    if (pos_ == start) return {Token::Type::bad, {}};
    return {Token::Type::word, s_.substr(start, pos_ - start)};
  }

 private:
  static bool isWordChar(char c) {
    // The dot belongs to words, so "subject.OU" and the long "field." names each arrive as one
    // token, and so does the bare "1" of a certificate clause.
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_';
  }

  // A quoted value holds no quote, no backslash and no control character:
  // there is no escaping in the texts this system writes.
  Token quoted(Token::Type type) {
    ++pos_;  // opening quote
    std::size_t start = pos_;
    while (pos_ < s_.size() && s_[pos_] != '"') {
      unsigned char u = static_cast<unsigned char>(s_[pos_]);
      if (u == '\\' || u < 0x20 || u == 0x7f) return {Token::Type::bad, {}};
      ++pos_;
    }
    // The text ended before the closing quote.
    if (pos_ >= s_.size()) return {Token::Type::bad, {}};
    std::string text = s_.substr(start, pos_ - start);
    ++pos_;  // closing quote
    return {type, text};
  }

  const std::string& s_;
  std::size_t pos_ = 0;
};

// Recursive descent with one token of look-ahead in tok_. Each rule starts with tok_ on its first
// token and leaves it on the first token it did not use; nullptr means a syntax error and is
// passed up unchanged.
class Parser {
 public:
  explicit Parser(const std::string& s) : lexer_(s) { advance(); }

  std::unique_ptr<Node> parseAll() {
    auto n = anyOf(0);
    // Text left over after a full expression is an error: in `identifier "a" identifier "b"` the
    // second clause has no "and" or "or" before it, so nothing parses.
    if (!n || tok_.type != Token::Type::end) return nullptr;
    return n;
  }

 private:
  void advance() { tok_ = lexer_.next(); }
  bool isWord(const char* w) const { return tok_.type == Token::Type::word && tok_.text == w; }
  // Moves on only when the word matches, so a rule can try one word after another, as clause does
  // after "certificate".
  bool expectWord(const char* w) {
    if (!isWord(w)) return false;
    advance();
    return true;
  }
  bool expect(Token::Type t) {
    if (tok_.type != t) return false;
    advance();
    return true;
  }

  // "or" binds looser than "and", because each operand here is a whole allOf: `a or b and c`
  // becomes anyOf(a, allOf(b, c)).
  std::unique_ptr<Node> anyOf(int depth) {
    if (depth > kMaxDepth) return nullptr;
    auto first = allOf(depth);
    if (!first) return nullptr;
    if (!isWord("or")) return first;
    auto n = std::make_unique<Node>(Kind::anyOf);
    n->children.push_back(std::move(first));
    while (isWord("or")) {
      advance();
      auto next = allOf(depth);
      if (!next) return nullptr;
      n->children.push_back(std::move(next));
    }
    return n;
  }

  std::unique_ptr<Node> allOf(int depth) {
    auto first = clause(depth);
    if (!first) return nullptr;
    if (!isWord("and")) return first;
    auto n = std::make_unique<Node>(Kind::allOf);
    n->children.push_back(std::move(first));
    while (isWord("and")) {
      advance();
      auto next = clause(depth);
      if (!next) return nullptr;
      n->children.push_back(std::move(next));
    }
    return n;
  }

  std::unique_ptr<Node> clause(int depth) {
    if (tok_.type == Token::Type::open) {
      advance();
      // Parentheses leave no node of their own; the inner expression takes their place in the
      // tree. This is the one place where the depth grows.
      auto inner = anyOf(depth + 1);
      if (!inner || !expect(Token::Type::close)) return nullptr;
      return inner;
    }
    if (isWord("identifier")) {
      advance();
      // An empty name is refused here, so no requirement can match a program by an empty
      // identifier.
      if (tok_.type != Token::Type::string || tok_.text.empty()) return nullptr;
      auto n = std::make_unique<Node>(Kind::identifier);
      n->text = tok_.text;
      advance();
      return n;
    }
    if (isWord("anchor")) {
      advance();
      if (!expectWord("apple") || !expectWord("generic")) return nullptr;
      return std::make_unique<Node>(Kind::anchorAppleGeneric);
    }
    if (isWord("certificate")) {
      advance();
      if (expectWord("1")) {
        if (!expect(Token::Type::openBracket) || !expectWord(kDeveloperIdIntermediate) ||
            !expect(Token::Type::closeBracket))
          return nullptr;
        return std::make_unique<Node>(Kind::developerIdIntermediate);
      }
      if (!expectWord("leaf") || !expect(Token::Type::openBracket)) return nullptr;
      if (expectWord(kDeveloperIdLeaf)) {
        if (!expect(Token::Type::closeBracket)) return nullptr;
        return std::make_unique<Node>(Kind::developerIdLeaf);
      }
      if (!expectWord("subject.OU") || !expect(Token::Type::closeBracket) || !expect(Token::Type::equals))
        return nullptr;
      if (tok_.type != Token::Type::string || tok_.text.empty()) return nullptr;
      auto n = std::make_unique<Node>(Kind::leafTeam);
      n->text = tok_.text;
      advance();
      return n;
    }
    if (isWord("cdhash")) {
      advance();
      // Twenty bytes take 40 hex digits. The even length checked here is what lets the loop below
      // read digits in pairs.
      if (tok_.type != Token::Type::hash || tok_.text.size() != kCdhashBytes * 2) return nullptr;
      auto n = std::make_unique<Node>(Kind::cdhash);
      for (std::size_t i = 0; i < tok_.text.size(); i += 2) {
        int hi = hexValue(tok_.text[i]), lo = hexValue(tok_.text[i + 1]);
        if (hi < 0 || lo < 0) return nullptr;
        // First digit high: "a3" gives 10 * 16 + 3 = 163.
        n->hash.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
      }
      advance();
      return n;
    }
    return nullptr;
  }

  static int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;  // the texts written here use lower-case digits only
  }

  Lexer lexer_;
  Token tok_{Token::Type::end, {}};
};

// Walks the tree and stops at the first child that decides the result. A certificate clause is
// false by itself but does not spoil an "or": `anchor apple generic or cdhash H"..."` still holds
// when the digest matches.
bool evaluate(const Node& n, const CodeSigningInfo& code) {
  switch (n.kind) {
    case Kind::anyOf:
      for (auto& c : n.children)
        if (evaluate(*c, code)) return true;
      return false;
    case Kind::allOf:
      for (auto& c : n.children)
        if (!evaluate(*c, code)) return false;
      return true;
    case Kind::identifier:
      // Unsigned code has no identifier and so matches no name.
      return code.identifier && *code.identifier == n.text;
    case Kind::anchorAppleGeneric:
    case Kind::developerIdIntermediate:
    case Kind::developerIdLeaf:
    case Kind::leafTeam:
      // No certificate authority vouches for any code here.
      return false;
    case Kind::cdhash:
      // The length test keeps code without a digest from ever matching.
      return code.cdhash.size() == kCdhashBytes && code.cdhash == n.hash;
  }
  return false;
}

class LiveCodeSigning final : public CodeSigningServices {
 public:
  explicit LiveCodeSigning(bool remember) : remember_(remember) {}
  std::expected<CodeSigningInfo, CodeSigningFailure> copySigningInformation(const std::string& location) const override {
    return staticSigningInformation(location, remember_);
  }
  bool requirementParses(const std::string& text) const override { return CodeRequirement::parse(text).has_value(); }
  bool staticCodeSatisfies(const std::string& location, const std::string& requirement) const override {
    auto req = CodeRequirement::parse(requirement);
    // A requirement that does not parse is answered before any file is opened or hashed.
    if (!req) return false;
    auto info = staticSigningInformation(location, remember_);
    if (!info) return false;
    return req->isSatisfiedBy(*info);
  }

 private:
  bool remember_;
};

}  // namespace

CodeRequirement::CodeRequirement(std::unique_ptr<Node> root) : root_(std::move(root)) {}
// Defaulted here and not in the header, because destroying the unique_ptr needs Node to be a
// complete type.
CodeRequirement::CodeRequirement(CodeRequirement&&) noexcept = default;
CodeRequirement& CodeRequirement::operator=(CodeRequirement&&) noexcept = default;
CodeRequirement::~CodeRequirement() = default;

std::optional<CodeRequirement> CodeRequirement::parse(const std::string& text) {
  Parser p(text);
  auto root = p.parseAll();
  if (!root) return std::nullopt;
  return CodeRequirement(std::move(root));
}

// A requirement that was moved from has no root and is satisfied by nothing.
bool CodeRequirement::isSatisfiedBy(const CodeSigningInfo& code) const { return root_ && evaluate(*root_, code); }

// Made once and never destroyed: a worker thread still checking a peer while
// the process exits must not call into a destroyed object.
const CodeSigningServices& liveCodeSigning() {
  static const LiveCodeSigning* const live = new LiveCodeSigning(false);
  return *live;
}

const CodeSigningServices& rememberingCodeSigning() {
  static const LiveCodeSigning* const remembering = new LiveCodeSigning(true);
  return *remembering;
}

}  // namespace platform
