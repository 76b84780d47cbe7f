#pragma once
// The device query protocol's messages: requests built, replies parsed. All multi-byte
// fields are big-endian; every message starts with a 10-byte header (protocol id, total
// length, transaction id, opcode, one more word). Reply bodies address their variable
// parts by 16-bit absolute offsets; offsets 0 to 9 (inside the header) mean "no value".

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace ruvo::wire {

inline constexpr std::uint16_t query_protocol = 0x27FF;
inline constexpr std::uint16_t flow_protocol = 0x2809;
inline constexpr std::uint16_t op_channel_count = 0x1000;
inline constexpr std::uint16_t op_device_settings = 0x1100;
inline constexpr std::uint16_t op_tx_channel_names = 0x2000;
inline constexpr std::uint16_t op_rx_channels = 0x3000;
inline constexpr std::uint16_t op_rx_flow_status = 0x3600;

inline constexpr std::size_t header_size = 10;
inline constexpr std::size_t channels_per_page = 16;
inline constexpr std::size_t max_tx_records = 128;
inline constexpr std::size_t max_rx_records = 64;
inline constexpr std::size_t max_text = 64;
inline constexpr std::size_t rx_flow_reply_size = 116;

// Seven u16 values in wire order; only the second and third are used.
struct channel_count {
  std::uint16_t value0 = 0;
  std::uint16_t tx_count = 0;
  std::uint16_t rx_count = 0;
  std::uint16_t value3 = 0;
  std::uint16_t value4 = 0;
  std::uint16_t value5 = 0;
  std::uint16_t value6 = 0;
};

struct device_settings {
  std::uint32_t sample_rate = 0;   // key 0x8020
  std::uint32_t setting_8204 = 0;  // key 0x8204
  std::uint32_t setting_8205 = 0;  // key 0x8205
  std::uint32_t setting_8302 = 0;  // key 0x8302
};

struct rx_channel_record {
  std::uint16_t number = 0;
  std::string name;        // the receive channel's own name
  std::string tx_channel;  // the transmit channel it is subscribed to
  std::string tx_device;   // the device of that transmit channel
  std::uint32_t aux_value = 0;
  std::uint16_t aux_word = 0;
  std::uint16_t status = 0;  // subscription status
};

struct tx_channel_record {
  std::uint16_t number = 0;
  std::string name;
  std::uint32_t aux_value = 0;
  std::uint16_t aux_word = 0;
};

struct rx_flow_status {
  std::uint32_t sample_rate = 0;
  std::uint16_t bit_depth = 0;
  std::uint64_t aux_value = 0;  // from a 32-bit wire field
  std::uint8_t aux_byte = 0;
  std::uint16_t aux_word1 = 0;
  std::uint16_t source_port = 0;
  std::array<std::uint8_t, 4> source_ip{};  // as on the wire (network order)
  std::uint16_t aux_word2 = 0;
};

// Appends a 16-bit value, high byte first.
void push_be16(std::vector<std::uint8_t>& out, std::uint16_t value);

std::vector<std::uint8_t> build_get_channel_count(std::uint16_t transaction);
std::vector<std::uint8_t> build_get_device_settings(std::uint16_t transaction);
// page counts from 0; a page holds 16 channels and starts at channel page * 16 + 1.
std::vector<std::uint8_t> build_get_tx_channel_names(std::uint16_t transaction, std::uint16_t page);
std::vector<std::uint8_t> build_get_rx_channels(std::uint16_t transaction, std::uint16_t page);
std::vector<std::uint8_t> build_rx_flow_status_request(std::uint16_t transaction, std::uint16_t rx_channel);

// Each parser reads only inside the len bytes at data and returns true on success. A failed
// parse leaves the record as it was; the channel lists are cleared first.
bool parse_channel_count(const std::uint8_t* data, std::size_t len, channel_count& out);
// The caller zeroes the record first: entries only overwrite the values they carry.
bool parse_device_settings(const std::uint8_t* data, std::size_t len, device_settings& out);
bool parse_tx_channels(const std::uint8_t* data, std::size_t len, std::vector<tx_channel_record>& out);
bool parse_rx_channels(const std::uint8_t* data, std::size_t len, std::vector<rx_channel_record>& out);
bool parse_rx_flow_status(const std::uint8_t* data, std::size_t len, rx_flow_status& out);

}  // namespace ruvo::wire
