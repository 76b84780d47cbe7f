/*
 * Decodes and builds DNS messages directly on byte buffers and keeps no state between calls.
 * for_each_record takes the counts from the header, steps over the questions and walks the records
 * in message order, relying on read_name for the position where a name ends. It hands out
 * positions rather than decoded data, so a receiver calls read_name again on the same buffer to
 * get an owner's text. build_query works the other way round and fills in the question count last,
 * once it is known which names could be written.
 */
#include "dns.hpp"

namespace ruvo::dns {

namespace {

std::uint16_t be16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }

void put16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

// Writes a dotted name as labels; false when it cannot be written.
bool put_name(std::vector<std::uint8_t>& out, std::string_view text) {
  if (!text.empty() && text.back() == '.') text.remove_suffix(1);
  // The labels gather in a separate buffer, so a failure at a later label leaves out untouched.
  std::vector<std::uint8_t> bytes;
  while (!text.empty()) {
    const std::size_t dot = text.find('.');
    const std::string_view label = text.substr(0, dot);
    if (label.empty() || label.size() > 63) return false;
    // A length byte precedes its label: "den.local" becomes 3 d e n 5 l o c a l 0, which is 11
    // bytes.
    bytes.push_back(static_cast<std::uint8_t>(label.size()));
    bytes.insert(bytes.end(), label.begin(), label.end());
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
    if (text.empty()) return false;  // "a..": an empty last label
  }
  bytes.push_back(0);
  if (bytes.size() > 255) return false;
  out.insert(out.end(), bytes.begin(), bytes.end());
  return true;
}

}  // namespace

std::optional<header> read_header(const std::uint8_t* msg, std::size_t len) {
  if (!msg || len < header_size) return std::nullopt;
  header h;
  h.id = be16(msg);
  h.flags = be16(msg + 2);
  h.questions = be16(msg + 4);
  h.answers = be16(msg + 6);
  h.authorities = be16(msg + 8);
  h.additionals = be16(msg + 10);
  return h;
}

std::optional<name> read_name(const std::uint8_t* msg, std::size_t len, std::size_t pos) {
  if (!msg) return std::nullopt;
  name out;
  std::size_t labels = 0;
  bool jumped = false;
  for (;;) {
    if (pos >= len) return std::nullopt;
    const std::uint8_t b = msg[pos];
    if ((b & 0xC0) == 0xC0) {
      if (pos + 1 >= len) return std::nullopt;
      // The pointer is the low 14 bits of two bytes: C0 0C gives 12, the first byte after the
      // header.
      const std::size_t target = static_cast<std::size_t>(b & 0x3F) << 8 | msg[pos + 1];
      // Strictly backwards: every jump lands earlier than the last, so the walk ends.
      if (target >= pos) return std::nullopt;
      // Only the first jump sets end, because what follows the name in the message follows that
      // pointer, not the place it leads to.
      if (!jumped) out.end = pos + 2;
      jumped = true;
      pos = target;
      continue;
    }
    if ((b & 0xC0) != 0) return std::nullopt;  // reserved label types
    if (b == 0) {
      if (!jumped) out.end = pos + 1;
      return out;
    }
    if (pos + 1 + b > len) return std::nullopt;
    if (++labels > max_labels) return std::nullopt;
    // Text over the limit is dropped but the walk goes on, since the caller still needs end to
    // find what comes after the name.
    if (out.text.size() < max_name_text) {
      out.text.append(reinterpret_cast<const char*>(msg + pos + 1), b);
      out.text.push_back('.');
      if (out.text.size() > max_name_text) out.text.resize(max_name_text);
    }
    pos += 1 + b;
  }
}

void for_each_record(const std::uint8_t* msg, std::size_t len, const std::function<void(const record&)>& on_record) {
  const auto h = read_header(msg, len);
  if (!h) return;
  std::size_t pos = header_size;
  for (unsigned i = 0; i < h->questions; ++i) {
    const auto n = read_name(msg, len, pos);
    if (!n || n->end + 4 > len) return;
    pos = n->end + 4;
  }
  const struct {
    section which;
    unsigned count;
  } parts[] = {{section::answer, h->answers},
               {section::authority, h->authorities},
               {section::additional, h->additionals}};
  for (const auto& part : parts) {
    for (unsigned i = 0; i < part.count; ++i) {
      const auto n = read_name(msg, len, pos);
      // The ten bytes are type, class, a four-byte TTL and the data length.
      if (!n || n->end + 10 > len) return;
      const std::uint8_t* p = msg + n->end;
      record r;
      r.section = part.which;
      r.name_pos = pos;
      r.type = be16(p);
      r.rclass = be16(p + 2);
      r.ttl = static_cast<std::uint32_t>(be16(p + 4)) << 16 | be16(p + 6);
      r.data_len = be16(p + 8);
      r.data_pos = n->end + 10;
      // Checked before the callback, so on_record may read data_len bytes at data_pos. Data ending
      // exactly at len still fits.
      if (r.data_pos + r.data_len > len) return;
      on_record(r);
      pos = r.data_pos + r.data_len;
    }
  }
}

std::optional<std::vector<std::uint8_t>> build_query(std::span<const question> questions, std::size_t max_bytes) {
  std::vector<std::uint8_t> msg(header_size, 0);
  unsigned count = 0;
  for (const auto& q : questions) {
    const std::size_t before = msg.size();
    if (!put_name(msg, q.name)) {
      msg.resize(before);
      continue;
    }
    put16(msg, q.type);
    put16(msg, class_in);
    ++count;
  }
  if (count == 0 || msg.size() > max_bytes) return std::nullopt;
  msg[4] = static_cast<std::uint8_t>(count >> 8);
  msg[5] = static_cast<std::uint8_t>(count);
  return msg;
}

}  // namespace ruvo::dns
