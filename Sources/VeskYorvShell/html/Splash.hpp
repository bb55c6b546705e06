// The first page the main window paints, before any helper call, and its
// sibling the wait page, which waiting recovery pages use so that a normal
// start looks like one continuous splash. SplashRecord says whether the
// animated splash has played.
#pragma once
#include <cstdint>
#include <optional>
#include <string>

namespace shell {

struct Splash {
  static constexpr int beamSweeps = 6;
  static constexpr int sweepMs = 1550;
  static constexpr int beamStartMs = 660;
  // When the splash's beam track fades: six sweeps after the beam starts.
  static constexpr int beamStopsAt = beamSweeps * sweepMs + beamStartMs;

  // The centred mark, word mark, beam track and status line; `line` is
  // escaped HTML already, `after` raw HTML placed after it.
  static std::string block(const std::string& line, const std::string& lineTag, const std::string& after);
  // The complete splash page; animated only with `motion`.
  static std::string page(bool motion);
  // The splash with the reason, a live line, "Check now", "Copy details",
  // a note and Details below it; buttons post to `messageName`. With
  // paintedAtMs the beam continues in the phase of the splash's beam.
  static std::string waitPage(const std::string& headline, const std::string& reason, const std::string& note,
                              const std::optional<std::string>& detail,
                              const std::optional<std::string>& dataDirectory, const std::string& messageName,
                              const std::string& product, std::optional<std::int64_t> paintedAtMs);
  // The layout splash and wait page share.
  static const std::string& layoutCSS();
  // The page script: send(action) posts {action} to `messageName` (or says in
  // the live line that the button could not run), and __veskRecoverTick
  // updates the live line and the "Check now" button.
  static std::string pageScript(const std::string& messageName, const std::string& product);
};

// The animated splash plays once: the process keeps one record and hands it
// to its window. Used on the main queue only.
class SplashRecord {
 public:
  // True on the first call, which also records paintedAtMs; false
  // afterwards, changing nothing.
  bool take();
  bool played() const { return paintedAtMs_.has_value(); }
  // Wall-clock milliseconds since 1970 of the first take(); none before it.
  std::optional<std::int64_t> paintedAtMs() const { return paintedAtMs_; }

 private:
  std::optional<std::int64_t> paintedAtMs_;
};

}  // namespace shell
