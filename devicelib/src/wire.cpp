/*
 * Builds requests by appending big-endian words with a zero in the length slot and writing the
 * real size there once the message is complete. The query parsers pass a reply through one header
 * check, then read fixed offsets or walk fixed-size records whose 16-bit pointers lead to values
 * and text elsewhere in the same reply; the flow status parser makes its own checks. Scalar
 * results are gathered in a local copy and assigned at the end, so a rejected reply leaves the
 * caller's record alone. The channel lists are filled in place.
 */
#include "wire.hpp"

#include <algorithm>

namespace ruvo::wire {

namespace {

// No bounds check here or in be32: the caller must already have proved that the bytes lie inside
// the buffer.
std::uint16_t be16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }

std::uint32_t be32(const std::uint8_t* p) {
  // Each byte is widened before shifting, since a top byte of 0x80 or more would not fit a signed
  // int after << 24.
  return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
         static_cast<std::uint32_t>(p[2]) << 8 | p[3];
}

// Must run after the last push, because it stores the current size; a 34-byte message gets 0x00
// 0x22. The message needs at least four bytes by then.
void patch_length(std::vector<std::uint8_t>& msg) {
  msg[2] = static_cast<std::uint8_t>(msg.size() >> 8);
  msg[3] = static_cast<std::uint8_t>(msg.size());
}

std::vector<std::uint8_t> short_request(std::uint16_t transaction, std::uint16_t opcode) {
  std::vector<std::uint8_t> msg;
  push_be16(msg, query_protocol);
  push_be16(msg, 0);  // length, patched last
  push_be16(msg, transaction);
  push_be16(msg, opcode);
  push_be16(msg, 0);
  patch_length(msg);
  return msg;
}

std::vector<std::uint8_t> page_request(std::uint16_t transaction, std::uint16_t opcode, std::uint16_t page) {
  std::vector<std::uint8_t> msg;
  push_be16(msg, query_protocol);
  push_be16(msg, 0);
  push_be16(msg, transaction);
  push_be16(msg, opcode);
  push_be16(msg, 0);
  push_be16(msg, 0x0001);
  // First channel of the page, numbered from 1: page 0 asks from 1, page 2 from 2 * 16 + 1 = 33.
  push_be16(msg, static_cast<std::uint16_t>(page * channels_per_page + 1));
  push_be16(msg, 0);
  patch_length(msg);
  return msg;
}

// The checks shared by the 0x27FF parsers: present, long enough, a length field that lies
// between the header and the received count, and the request's opcode.
bool header_ok(const std::uint8_t* data, std::size_t len, std::size_t minimum, std::uint16_t opcode) {
  // The length test comes before any read, so the length and opcode words below are inside the
  // buffer even when the caller's minimum is small.
  if (!data || len < minimum || len < header_size) return false;
  std::size_t stated = be16(data + 2);
  if (stated < header_size || stated > len) return false;
  return be16(data + 6) == opcode;
}

// The u32 at a pointer, or 0 when the pointer lies in the header or the value past the end.
std::uint32_t value_at(const std::uint8_t* data, std::size_t len, std::uint16_t ptr) {
  // The sum is made in size_t, so a pointer near 65535 can't wrap. A value that ends exactly at
  // len is accepted.
  if (ptr < header_size || std::size_t{ptr} + 4 > len) return 0;
  return be32(data + ptr);
}

// The text at a pointer: up to the first zero byte, the end, or 64 bytes.
std::string text_at(const std::uint8_t* data, std::size_t len, std::uint16_t ptr) {
  if (ptr < header_size || ptr >= len) return {};
  const std::uint8_t* begin = data + ptr;
  // With len 200 and a pointer of 180 at most 20 bytes are searched. If no zero byte is found, the
  // text runs to this end.
  const std::uint8_t* end = data + std::min(len, std::size_t{ptr} + max_text);
  const std::uint8_t* zero = std::find(begin, end, std::uint8_t{0});
  return std::string(reinterpret_cast<const char*>(begin), static_cast<std::size_t>(zero - begin));
}

}  // namespace

void push_be16(std::vector<std::uint8_t>& out, std::uint16_t value) {
  out.push_back(static_cast<std::uint8_t>(value >> 8));
  out.push_back(static_cast<std::uint8_t>(value));
}

std::vector<std::uint8_t> build_get_channel_count(std::uint16_t transaction) {
  return short_request(transaction, op_channel_count);
}

std::vector<std::uint8_t> build_get_device_settings(std::uint16_t transaction) {
  return short_request(transaction, op_device_settings);
}

std::vector<std::uint8_t> build_get_tx_channel_names(std::uint16_t transaction, std::uint16_t page) {
  return page_request(transaction, op_tx_channel_names, page);
}

std::vector<std::uint8_t> build_get_rx_channels(std::uint16_t transaction, std::uint16_t page) {
  return page_request(transaction, op_rx_channels, page);
}

// 34 bytes in all: after the header six zero bytes, then channel selector, the channel,
// a second selector, six zero bytes and the fixed trailer.
std::vector<std::uint8_t> build_rx_flow_status_request(std::uint16_t transaction, std::uint16_t rx_channel) {
  std::vector<std::uint8_t> msg;
  push_be16(msg, flow_protocol);
  push_be16(msg, 0);
  push_be16(msg, transaction);
  push_be16(msg, op_rx_flow_status);
  push_be16(msg, 0);
  msg.insert(msg.end(), 6, 0);  // offsets 10..15
  push_be16(msg, 0x0001);       // 16
  push_be16(msg, rx_channel);   // 18
  push_be16(msg, 0x0001);       // 20
  msg.insert(msg.end(), 6, 0);  // 22..27
  push_be16(msg, 0x8302);       // 28
  push_be16(msg, 0x8306);       // 30
  push_be16(msg, 0x0310);       // 32
  patch_length(msg);
  return msg;
}

bool parse_channel_count(const std::uint8_t* data, std::size_t len, channel_count& out) {
  // 24 bytes cover the last word read, at offsets 22 and 23.
  if (!header_ok(data, len, 24, op_channel_count)) return false;
  channel_count c;
  c.value0 = be16(data + 10);
  c.tx_count = be16(data + 12);
  c.rx_count = be16(data + 14);
  c.value3 = be16(data + 16);
  c.value4 = be16(data + 18);
  c.value5 = be16(data + 20);
  c.value6 = be16(data + 22);
  out = c;
  return true;
}

bool parse_device_settings(const std::uint8_t* data, std::size_t len, device_settings& out) {
  if (!header_ok(data, len, 12, op_device_settings)) return false;
  // Starts from the caller's values, so keys absent from the reply keep them. They also count in
  // the final test for zero, which is why stale values could make an empty reply succeed.
  device_settings s = out;
  const std::size_t entries = data[11];
  // Entry i takes bytes 12 + 4i to 15 + 4i. The count byte is only an upper limit: with len 24 the
  // loop ends after three entries whatever it says.
  for (std::size_t i = 0; i < entries && 16 + 4 * i <= len; ++i) {
    const std::uint8_t* e = data + 12 + 4 * i;
    const std::uint16_t key = be16(e);
    const std::uint16_t ptr = be16(e + 2);
    // A bad pointer drops this entry alone; later ones are still read.
    if (ptr < header_size || std::size_t{ptr} + 4 > len) continue;
    const std::uint32_t v = be32(data + ptr);
    switch (key) {
      case 0x8020: s.sample_rate = v; break;
      case 0x8204: s.setting_8204 = v; break;
      case 0x8205: s.setting_8205 = v; break;
      case 0x8302: s.setting_8302 = v; break;
      default: break;
    }
  }
  if (s.sample_rate == 0 && s.setting_8204 == 0) return false;
  out = s;
  return true;
}

bool parse_tx_channels(const std::uint8_t* data, std::size_t len, std::vector<tx_channel_record>& out) {
  out.clear();
  // The subtraction can't underflow, as header_ok has already refused anything shorter than the
  // header.
  if (!header_ok(data, len, header_size, op_tx_channel_names) || len - header_size < 4) return false;
  // Only whole 8-byte records are read: a len of 28 gives two, at offsets 12 and 20.
  for (std::size_t k = 0; k < max_tx_records && 12 + 8 * k + 8 <= len; ++k) {
    const std::uint8_t* r = data + 12 + 8 * k;
    tx_channel_record rec;
    rec.number = be16(r);
    if (rec.number == 0) break;
    // Numbers must rise by one. The first gap or repeat ends the list, and the records before it
    // are still returned as a success.
    if (!out.empty() && rec.number != static_cast<std::uint16_t>(out.back().number + 1)) break;
    rec.aux_value = value_at(data, len, be16(r + 2));
    rec.aux_word = be16(r + 4);
    rec.name = text_at(data, len, be16(r + 6));
    out.push_back(std::move(rec));
  }
  return true;
}

bool parse_rx_channels(const std::uint8_t* data, std::size_t len, std::vector<rx_channel_record>& out) {
  out.clear();
  if (!header_ok(data, len, header_size, op_rx_channels) || len - header_size < 4) return false;
  // Too short for one 20-byte record at offset 12, so 14 to 31 bytes give an empty list and
  // success.
  if (len - header_size < 22) return true;
  for (std::size_t k = 0; k < max_rx_records && 12 + 20 * k + 20 <= len; ++k) {
    const std::uint8_t* r = data + 12 + 20 * k;
    rx_channel_record rec;
    rec.number = be16(r);
    // Zero or a number above 1024 ends the list, keeping what was read so far.
    if (rec.number < 1 || rec.number > 1024) break;
    if (!out.empty() && rec.number != static_cast<std::uint16_t>(out.back().number + 1)) break;
    rec.aux_value = value_at(data, len, be16(r + 4));
    rec.tx_channel = text_at(data, len, be16(r + 6));
    rec.tx_device = text_at(data, len, be16(r + 8));
    rec.name = text_at(data, len, be16(r + 10));
    rec.aux_word = be16(r + 12);
    rec.status = be16(r + 14);
    out.push_back(std::move(rec));
  }
  return true;
}

bool parse_rx_flow_status(const std::uint8_t* data, std::size_t len, rx_flow_status& out) {
  // This minimum covers every fixed offset below, the furthest being the word at 108.
  if (!data || len < rx_flow_reply_size) return false;
  std::size_t stated = be16(data + 2);
  if (stated < header_size || stated > len) return false;
  if (be16(data) != flow_protocol || be16(data + 6) != op_rx_flow_status || be16(data + 8) != 1) return false;
  rx_flow_status s;
  s.sample_rate = be32(data + 24);
  s.bit_depth = be16(data + 30);
  s.aux_value = be32(data + 56);
  s.aux_byte = data[72];
  s.aux_word1 = be16(data + 96);
  s.source_port = be16(data + 102);
  std::copy(data + 104, data + 108, s.source_ip.begin());
  s.aux_word2 = be16(data + 108);
  out = s;
  return true;
}

}  // namespace ruvo::wire
