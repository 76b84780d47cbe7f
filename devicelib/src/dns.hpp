#pragma once
// The mDNS/DNS-SD message layer (RFC 1035 wire format as RFC 6762 uses it): the header,
// names with compression, the records of a message, and query messages. Every read is
// bounded by the message; a compression pointer must point strictly before the place that
// holds it, so reading a name always ends.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace ruvo::dns {

inline constexpr std::size_t header_size = 12;
inline constexpr std::size_t max_name_text = 256;  // longer name texts are cut
inline constexpr std::size_t max_labels = 64;      // a name with more cannot be read
inline constexpr std::size_t max_query = 2048;     // a bigger query is not sent

inline constexpr std::uint16_t type_a = 1;
inline constexpr std::uint16_t type_ptr = 12;
inline constexpr std::uint16_t type_txt = 16;
inline constexpr std::uint16_t type_srv = 33;
inline constexpr std::uint16_t class_in = 1;

enum class section { question, answer, authority, additional };

struct header {
  std::uint16_t id = 0;
  std::uint16_t flags = 0;
  std::uint16_t questions = 0;
  std::uint16_t answers = 0;
  std::uint16_t authorities = 0;
  std::uint16_t additionals = 0;
};

std::optional<header> read_header(const std::uint8_t* msg, std::size_t len);

// A name read from a message: its labels joined, each followed by a dot, bytes kept as
// they stand (the root name is the empty text); end is the position just after the name
// where it starts (after the first compression pointer, if any).
struct name {
  std::string text;
  std::size_t end = 0;
};

// Reads the name at pos; nothing when it runs past the message, uses a reserved label
// type, a pointer that does not point strictly backwards, or has more than 64 labels.
std::optional<name> read_name(const std::uint8_t* msg, std::size_t len, std::size_t pos);

struct record {
  dns::section section = section::answer;
  std::size_t name_pos = 0;
  std::uint16_t type = 0;
  std::uint16_t rclass = 0;
  std::uint32_t ttl = 0;
  std::size_t data_pos = 0;
  std::size_t data_len = 0;
};

// Calls on_record for each record of the answer, authority and additional sections in
// order (questions are stepped over). Stops at the first name that cannot be read or the
// first question or record that does not fit in the message.
void for_each_record(const std::uint8_t* msg, std::size_t len, const std::function<void(const record&)>& on_record);

struct question {
  std::string name;  // dotted; a final dot is dropped
  std::uint16_t type = 0;
};

// A query message: id 0, flags 0, the questions (class IN, multicast response), names
// written label by label without compression. A question whose name cannot be written
// (an empty or over-long label, a name over 255 bytes) is left out. Nothing when the
// message would exceed max_bytes or no question is left.
std::optional<std::vector<std::uint8_t>> build_query(std::span<const question> questions,
                                                     std::size_t max_bytes = max_query);

}  // namespace ruvo::dns
