// Every device-query reply parser on the same received bytes.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "../devicelib/src/wire.hpp"

// Runs all five parsers on the same bytes and ignores their results, so only a crash or a
// sanitizer report counts as a finding.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace wire = ruvo::wire;
  wire::channel_count cc;
  wire::parse_channel_count(data, size, cc);
  // Zeroed because this parser starts from the record's existing values.
  wire::device_settings ds{};
  wire::parse_device_settings(data, size, ds);
  std::vector<wire::tx_channel_record> tx;
  wire::parse_tx_channels(data, size, tx);
  std::vector<wire::rx_channel_record> rx;
  wire::parse_rx_channels(data, size, rx);
  wire::rx_flow_status fs;
  wire::parse_rx_flow_status(data, size, fs);
  return 0;
}
