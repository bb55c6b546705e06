/*
 * Words the refusal of a protocol version, taking the supported range from the constants that
 * accepts() tests.
 */
#include "YorvOp.hpp"

namespace yorv {

std::string YorvWire::incompatible(std::int64_t v) {
  return "protocol version " + std::to_string(v) + " is not supported by this build (it speaks " +
         std::to_string(minimumSupported) + "\u2026" + std::to_string(version) +
         ") \u2014 install the matching app and helper";
}

}  // namespace yorv
