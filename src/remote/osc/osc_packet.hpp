#pragma once
// OSC 1.0 packets as the OSC service exchanges them: one datagram decoded into the messages
// it carries (bundles flattened in their order, time tags ignored), and messages encoded and
// packed into datagrams of at most 1200 bytes. oscpack does the byte work; nothing here
// throws, and a datagram that does not decode as a whole yields no message at all.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace osc {

// An argument of a kind the service reads only as "not a number, not a string" (blob, time
// tag, character, colour, MIDI, array brackets, nil, infinitum, symbol), by its type tag.
struct OtherArg {
  char tag = 0;
  friend bool operator==(const OtherArg&, const OtherArg&) = default;
};

// One OSC argument. bool stands for the type tags T and F.
using Value = std::variant<std::int32_t, float, std::string, std::int64_t, double, bool, OtherArg>;

struct Message {
  std::string address;
  std::vector<Value> args;
  friend bool operator==(const Message&, const Message&) = default;
};

// A bundle datagram's limit; a single message larger than the room left in a bundle still
// goes out alone.
inline constexpr std::size_t kMaxDatagram = 1200;
inline constexpr std::size_t kBundleHeader = 16;

// The messages of one datagram in order, or the decoder's description of the fault. Bundles
// are walked with an explicit stack, so nesting depth costs no native stack.
std::expected<std::vector<Message>, std::string> decode_packet(std::span<const std::uint8_t> datagram);

// The encoded length of one message (address, type tags, arguments, each padded to 4).
std::size_t encoded_size(const Message& message);
// One message as a datagram; empty when it cannot be encoded (an argument kind the service
// never sends).
std::vector<std::uint8_t> encode_message(const Message& message);

// No message: nothing; one: one plain datagram; more: bundles (time tag "immediately") of at
// most 1200 bytes each, filled in order.
std::vector<std::vector<std::uint8_t>> pack(std::span<const Message> messages);

}  // namespace osc
