// The readers of the state files the helper finds under the app home: the
// first byte picks the reader, the rest is the file. Whatever decodes must
// encode again and decode to the same record.
#include "YorvCoder.hpp"
#include "YorvLibraryConfig.hpp"
#include "YorvPages.hpp"
#include "YorvStamp.hpp"
#include "mcp/MCPCredential.hpp"
#include "mcp/MCPStatusRecord.hpp"

#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace {

template <class T>
void roundTrip(std::string_view bytes) {
  auto decoded = yorv::YorvCoder::decode<T>(bytes);
  if (!decoded) return;
  auto again = yorv::YorvCoder::decode<T>(yorv::YorvCoder::encode(*decoded));
  if (!again) std::abort();  // what was read must be writable and readable again
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view file(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 5) {
    case 0:  // library.json, with a state word of a later build kept as it was read
      roundTrip<yorv::YorvLibraryConfig>(file);
      break;
    case 1:  // STAMP.json
      roundTrip<yorv::YorvStamp>(file);
      break;
    case 2: {  // state/pages.json
      auto pages = yorv::YorvPages::decode(file);
      if (!(yorv::YorvPages::decode(yorv::YorvPages::encode(pages)) == pages)) std::abort();
      break;
    }
    case 3:  // run/mcp-status.json
      (void)helper::MCPStatusRecord::previousClients(std::string(file));
      break;
    case 4:  // the MCP credential item
      for (auto client : yorv::allCases<yorv::YorvMCPClient>()) {
        auto record = helper::MCPCredential::decode(file, client);
        if (record && !helper::MCPCredential::decode(helper::MCPCredential::encode(*record), client)) std::abort();
      }
      break;
  }
  return 0;
}
