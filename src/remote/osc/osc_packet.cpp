#include "remote/osc/osc_packet.hpp"

#include <oscpack/osc/OscOutboundPacketStream.h>
#include <oscpack/osc/OscReceivedElements.h>

#include <algorithm>
#include <cstdint>
#include <exception>
#include <stdexcept>

namespace osc {

namespace {

std::size_t padded(std::size_t n) { return (n + 3) & ~std::size_t{3}; }

// Reads one message's arguments; the tags oscpack validated against the message's length.
Message read_message(const ReceivedMessage& m) {
  Message out;
  out.address = m.AddressPattern();
  out.args.reserve(m.ArgumentCount());
  for (auto it = m.ArgumentsBegin(); it != m.ArgumentsEnd(); ++it) {
    switch (it->TypeTag()) {
      case INT32_TYPE_TAG: out.args.emplace_back(static_cast<std::int32_t>(it->AsInt32Unchecked())); break;
      case FLOAT_TYPE_TAG: out.args.emplace_back(it->AsFloatUnchecked()); break;
      case INT64_TYPE_TAG: out.args.emplace_back(static_cast<std::int64_t>(it->AsInt64Unchecked())); break;
      case DOUBLE_TYPE_TAG: out.args.emplace_back(it->AsDoubleUnchecked()); break;
      case TRUE_TYPE_TAG: out.args.emplace_back(true); break;
      case FALSE_TYPE_TAG: out.args.emplace_back(false); break;
      case STRING_TYPE_TAG: out.args.emplace_back(std::string(it->AsStringUnchecked())); break;
      default: out.args.emplace_back(OtherArg{it->TypeTag()}); break;
    }
  }
  return out;
}

// oscpack's bundle reader moves its cursor by each element's size as a signed 32-bit sum, so a
// size of -4 moves it by nothing and the reader never ends. Every bundle's element sizes are
// checked against the bytes left before oscpack reads it; what else is wrong, it refuses itself.
bool element_sizes_fit(const char* data, std::size_t size) {
  constexpr std::size_t kHeader = 16;  // "#bundle" with its terminator, and the time tag
  if (size < kHeader) return true;
  for (std::size_t at = kHeader; size - at >= 4;) {
    const auto* b = reinterpret_cast<const unsigned char*>(data + at);
    const std::uint32_t n = std::uint32_t{b[0]} << 24 | std::uint32_t{b[1]} << 16 | std::uint32_t{b[2]} << 8 | b[3];
    if (n > size - at - 4) return false;
    at += 4 + std::size_t{n};
  }
  return true;
}

void check_element_sizes(const char* data, std::size_t size) {
  if (!element_sizes_fit(data, size)) throw std::runtime_error("bundle element larger than its bundle");
}

// The end of a padded string starting at `at`, or 0 when its terminator or any of its
// padding is missing. The padding must be zero, as OSC asks: oscpack finds a string's end by
// looking only at the last byte of each 4-byte word, so with other padding it would see a
// longer string than this check did and read the arguments from elsewhere.
std::size_t string_end(const char* data, std::size_t size, std::size_t at) {
  for (std::size_t i = at; i < size; ++i) {
    if (data[i] != '\0') continue;
    const std::size_t end = ((i + 1) + 3) & ~std::size_t{3};
    if (end > size) return 0;
    for (std::size_t p = i + 1; p < end; ++p)
      if (data[p] != '\0') return 0;
    return end;
  }
  return 0;
}

// oscpack trusts a message's layout further than its length allows (it reads past the end of
// some malformed datagrams), so the whole layout is checked here first: an address starting
// with "/", then either nothing or a type-tag string starting with ",", and every argument
// inside the message.
bool message_fits(const char* data, std::size_t size) {
  if (size == 0 || data[0] != '/') return false;
  std::size_t at = string_end(data, size, 0);
  if (at == 0) return false;
  if (at == size) return true;  // no type tags: no arguments
  if (data[at] != ',') return false;
  const std::size_t tags = at + 1;
  at = string_end(data, size, at);
  if (at == 0) return false;
  for (std::size_t t = tags; data[t] != '\0'; ++t) {
    std::size_t need = 0;
    switch (data[t]) {
      case 'i': case 'f': case 'c': case 'r': case 'm': need = 4; break;
      case 'h': case 't': case 'd': need = 8; break;
      case 'T': case 'F': case 'N': case 'I': case '[': case ']': break;
      case 's': case 'S': {
        const std::size_t end = string_end(data, size, at);
        if (end == 0) return false;
        at = end;
        continue;
      }
      case 'b': {
        if (size - at < 4) return false;
        const auto* b = reinterpret_cast<const unsigned char*>(data + at);
        const std::size_t n = std::size_t{b[0]} << 24 | std::size_t{b[1]} << 16 | std::size_t{b[2]} << 8 | b[3];
        need = 4 + ((n + 3) & ~std::size_t{3});
        break;
      }
      default: return false;
    }
    if (size - at < need) return false;
    at += need;
  }
  return true;
}

void check_message(const char* data, std::size_t size) {
  if (!message_fits(data, size)) throw std::runtime_error("malformed message");
}

// Bundle elements still to read, kept on the heap: a datagram may nest thousands deep.
struct Pending {
  ReceivedBundleElementIterator next;
  ReceivedBundleElementIterator end;
};

}  // namespace

std::expected<std::vector<Message>, std::string> decode_packet(std::span<const std::uint8_t> datagram) {
  if (datagram.empty()) return std::unexpected(std::string("empty datagram"));
  std::vector<Message> messages;
  try {
    ReceivedPacket packet(reinterpret_cast<const char*>(datagram.data()),
                          static_cast<osc_bundle_element_size_t>(datagram.size()));
    if (!packet.IsBundle()) {
      check_message(packet.Contents(), static_cast<std::size_t>(packet.Size()));
      messages.push_back(read_message(ReceivedMessage(packet)));
      return messages;
    }
    std::vector<Pending> stack;
    check_element_sizes(packet.Contents(), static_cast<std::size_t>(packet.Size()));
    ReceivedBundle top(packet);
    stack.push_back({top.ElementsBegin(), top.ElementsEnd()});
    while (!stack.empty()) {
      auto& frame = stack.back();
      if (frame.next == frame.end) {
        stack.pop_back();
        continue;
      }
      // A copy: the iterator's element changes when it moves on.
      ReceivedBundleElement element = *frame.next;
      ++frame.next;
      if (element.IsBundle()) {
        check_element_sizes(element.Contents(), static_cast<std::size_t>(element.Size()));
        ReceivedBundle inner(element);
        stack.push_back({inner.ElementsBegin(), inner.ElementsEnd()});
      } else {
        check_message(element.Contents(), static_cast<std::size_t>(element.Size()));
        messages.push_back(read_message(ReceivedMessage(element)));
      }
    }
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  return messages;
}

std::size_t encoded_size(const Message& m) {
  std::size_t n = padded(m.address.size() + 1) + padded(m.args.size() + 2);
  for (const auto& v : m.args) {
    if (std::holds_alternative<std::int32_t>(v) || std::holds_alternative<float>(v)) n += 4;
    else if (std::holds_alternative<std::int64_t>(v) || std::holds_alternative<double>(v)) n += 8;
    else if (auto* s = std::get_if<std::string>(&v)) n += padded(s->size() + 1);
  }
  return n;
}

namespace {

bool put(OutboundPacketStream& s, const Message& m) {
  s << BeginMessage(m.address.c_str());
  for (const auto& v : m.args) {
    if (auto* i = std::get_if<std::int32_t>(&v)) s << static_cast<osc::int32>(*i);
    else if (auto* f = std::get_if<float>(&v)) s << *f;
    else if (auto* str = std::get_if<std::string>(&v)) s << str->c_str();
    else if (auto* l = std::get_if<std::int64_t>(&v)) s << static_cast<osc::int64>(*l);
    else if (auto* d = std::get_if<double>(&v)) s << *d;
    else if (auto* b = std::get_if<bool>(&v)) s << *b;
    else return false;
  }
  s << EndMessage;
  return true;
}

std::vector<std::uint8_t> bytes_of(const OutboundPacketStream& s) {
  auto* p = reinterpret_cast<const std::uint8_t*>(s.Data());
  return {p, p + s.Size()};
}

}  // namespace

std::vector<std::uint8_t> encode_message(const Message& m) {
  std::vector<char> buffer(encoded_size(m) + 16);
  try {
    OutboundPacketStream s(buffer.data(), buffer.size());
    if (!put(s, m)) return {};
    return bytes_of(s);
  } catch (const std::exception&) {
    return {};
  }
}

std::vector<std::vector<std::uint8_t>> pack(std::span<const Message> messages) {
  std::vector<std::vector<std::uint8_t>> out;
  if (messages.empty()) return out;
  if (messages.size() == 1) {
    if (auto d = encode_message(messages[0]); !d.empty()) out.push_back(std::move(d));
    return out;
  }
  auto close = [&](std::span<const Message> group, std::size_t size) {
    std::vector<char> buffer(size + 16);
    try {
      OutboundPacketStream s(buffer.data(), buffer.size());
      s << BeginBundle(1);
      for (const auto& m : group)
        if (!put(s, m)) return;
      s << EndBundle;
      out.push_back(bytes_of(s));
    } catch (const std::exception&) {
      // A bundle that cannot be encoded gives no datagram.
    }
  };
  std::size_t first = 0, size = kBundleHeader;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    std::size_t e = encoded_size(messages[i]) + 4;
    if (i > first && size + e > kMaxDatagram) {
      close(messages.subspan(first, i - first), size);
      first = i;
      size = kBundleHeader;
    }
    size += e;
  }
  close(messages.subspan(first), size);
  return out;
}

}  // namespace osc
