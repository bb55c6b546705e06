/*
 * Holds the refusal sentence for a web process that is not running.
 */
#include "mcp/MCPRuntime.hpp"

namespace helper {

std::string nothingToPublishTo() {
  return "the web process is not running, so there is nothing to publish to \u2014 start Ombrel Viraro and try again";
}

}  // namespace helper
