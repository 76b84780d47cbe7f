// The feedback payload reader on arbitrary JSON text, and the mail built from what it
// accepts: every header line is one of ours or a continuation, no bare CR or LF, no line
// over 998 octets, so no input can add a header.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "update/feedback.hpp"

namespace {

bool known_header(std::string_view line) {
  for (std::string_view name : {"Date: ", "From: ", "To: ", "Reply-To: ", "Subject: ", "Message-ID: ",
                                "MIME-Version: ", "Content-Type: ", "Content-Transfer-Encoding: "})
    if (line.starts_with(name)) return true;
  return line.starts_with(" ");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto payload = feedback::read_payload(text);
  if (!payload) return 0;
  std::optional<feedback::Mailbox> reply_to;
  if (auto address = feedback::parse_address(payload->email)) reply_to = feedback::Mailbox{payload->name, *address};
  const feedback::Mailbox own{"Sorvanta Player", "feedback@example.org"};
  const auto message = feedback::compose(*payload, own, reply_to, "KWEN000000000000000000000000");
  const std::string mail = feedback::format_message(message, std::chrono::system_clock::time_point{}, "seed");

  const auto head_end = mail.find("\r\n\r\n");
  if (head_end == std::string::npos) __builtin_trap();
  std::size_t at = 0;
  bool in_head = true;
  while (at < mail.size()) {
    const auto end = mail.find("\r\n", at);
    if (end == std::string::npos) __builtin_trap();  // the text ends with CRLF
    const std::string_view line(mail.data() + at, end - at);
    if (line.find('\r') != std::string_view::npos || line.find('\n') != std::string_view::npos) __builtin_trap();
    if (line.size() > 998) __builtin_trap();
    if (in_head && line.empty()) in_head = false;
    else if (in_head && !known_header(line)) __builtin_trap();
    at = end + 2;
  }
  return 0;
}
