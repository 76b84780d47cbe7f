// The IPv4 reader every room uses for outside text (SDP, announcements, settings, udp://
// hosts, allowed senders): dotted decimal only, nothing around it.

#include <gtest/gtest.h>

#include "net/address.hpp"

namespace {

using namespace std::string_view_literals;

TEST(Ipv4Text, DottedDecimalOnly) {
  struct Case {
    std::string_view text;
    std::optional<std::uint32_t> value;
  } cases[] = {
      {"192.0.2.1", 0xC0000201u},
      {"0.0.0.0", 0u},
      {"255.255.255.255", 0xFFFFFFFFu},
      {"239.69.1.10", 0xEF45010Au},
      {"256.1.1.1", std::nullopt},
      {"1.2.3", std::nullopt},
      {"1.2.3.4.5", std::nullopt},
      {"01.2.3.4", std::nullopt},
      {"0x7f.0.0.1", std::nullopt},
      {" 1.2.3.4", std::nullopt},
      {"1.2.3.4 ", std::nullopt},
      {"1.2.3.4/24", std::nullopt},
      {"::1", std::nullopt},
      {"", std::nullopt},
      {"host.example", std::nullopt},
      // a zero byte ends the text for the C library, never for this reader
      {"1.2.3.4\0"sv, std::nullopt},
      {"1.2.3.4\0.5"sv, std::nullopt},
      {"255.255.255.2550", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto read = net::parse_ipv4(c.text);
    EXPECT_EQ(read.has_value(), c.value.has_value()) << c.text;
    if (read && c.value) {
      EXPECT_EQ(read->value, *c.value) << c.text;
    }
    if (read) {
      EXPECT_EQ(net::to_string(*read), c.text);
    }
  }
  EXPECT_TRUE(net::is_multicast(*net::parse_ipv4("224.0.0.1")));
  EXPECT_TRUE(net::is_multicast(*net::parse_ipv4("239.255.255.255")));
  EXPECT_FALSE(net::is_multicast(*net::parse_ipv4("240.0.0.1")));
  EXPECT_FALSE(net::is_multicast(*net::parse_ipv4("223.255.255.255")));
}

}  // namespace
