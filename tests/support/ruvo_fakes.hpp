#pragma once
// Peers of our own for the device-library tests: mDNS messages written by hand, and a
// network-audio device (a UDP peer) that answers the query protocol from a small model of
// a device. Messages and replies are built here from the protocols' layouts, not with the
// library's code.

#include <atomic>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace test_support {

using Bytes = std::vector<std::uint8_t>;

// A name as wire labels (no compression), the root label at the end.
Bytes labels(std::string_view dotted);

// An mDNS response: records of the answer and additional sections, uncompressed names,
// class IN with the cache-flush bit.
struct Message {
  struct Rec {
    std::string owner;
    std::uint16_t type;
    Bytes data;
    std::uint32_t ttl = 120;
  };
  std::vector<Rec> answers, additionals;

  Message& answer(std::string owner, std::uint16_t type, Bytes data);
  Message& additional(std::string owner, std::uint16_t type, Bytes data);
  Bytes bytes() const;
};

// Record data.
Bytes ptr(std::string_view target);
Bytes srv(std::uint16_t port, std::string_view host);
Bytes txt(std::initializer_list<std::string_view> strings);
Bytes a(std::uint8_t p, std::uint8_t q, std::uint8_t r, std::uint8_t s);

namespace ruvo_reply {

struct RxChannel {
  RxChannel(std::uint16_t n = 0, std::string own_name = {}, std::string channel = {}, std::string device = {},
            std::uint16_t st = 0)
      : number(n), name(std::move(own_name)), tx_channel(std::move(channel)), tx_device(std::move(device)), status(st) {}
  std::uint16_t number = 0;
  std::string name;
  std::string tx_channel;
  std::string tx_device;
  std::uint16_t status = 0;
};

struct Flow {
  std::uint32_t sample_rate = 48000;
  std::uint16_t bit_depth = 24;
  std::uint8_t ip[4] = {0, 0, 0, 0};
  std::uint16_t port = 0;
  std::uint32_t aux = 0;
};

Bytes channel_count(std::uint16_t tid, std::uint16_t tx, std::uint16_t rx);
Bytes device_settings(std::uint16_t tid, std::uint32_t sample_rate);
// Transmit records with the given numbers and names.
Bytes tx_page(std::uint16_t tid, const std::vector<std::pair<std::uint16_t, std::string>>& channels);
Bytes rx_page(std::uint16_t tid, const std::vector<RxChannel>& channels);
Bytes rx_flow(std::uint16_t tid, const Flow& flow);

std::uint16_t transaction(const Bytes& request);
std::uint16_t opcode(const Bytes& request);
std::uint16_t be16_at(const Bytes& b, std::size_t at);

}  // namespace ruvo_reply

// What the fake device knows about itself.
struct DeviceModel {
  std::uint32_t sample_rate = 48000;
  std::vector<std::string> tx;                 // channel i + 1 is tx[i]
  std::vector<ruvo_reply::RxChannel> rx;       // numbered from 1
  std::map<std::uint16_t, ruvo_reply::Flow> flows;  // by receive channel
};

// One datagram the device sends back; from_other sends it from the second address.
struct Outgoing {
  Bytes bytes;
  bool from_other = false;
};

class FakeDevice {
 public:
  using Handler = std::function<std::vector<Outgoing>(const Bytes& request)>;

  // Binds address:port, and a second socket on other_address (same port), in the network
  // namespace of the calling thread. Throws when a bind fails.
  FakeDevice(std::string address, std::string other_address, std::uint16_t port = 4440);
  // A free pair of loopback addresses 127.a.b.1 and 127.a.b.2 on port 4440.
  static FakeDevice on_loopback();
  ~FakeDevice();
  FakeDevice(FakeDevice&&) = delete;

  const std::string& address() const { return address_; }
  const std::string& other_address() const { return other_address_; }

  // Answers with the model: the channel count, settings, pages of 16 and flows.
  void serve(DeviceModel model);
  // Answers through the handler instead.
  void set_handler(Handler h);
  // Every request received so far.
  std::vector<Bytes> requests();

  // The model's answer to one request (no answer for an unknown opcode).
  static std::vector<Outgoing> answer(const DeviceModel& model, const Bytes& request);

 private:
  void run();

  std::string address_, other_address_;
  int fd_ = -1, other_fd_ = -1;
  std::mutex mutex_;
  Handler handler_;
  std::vector<Bytes> requests_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace test_support
