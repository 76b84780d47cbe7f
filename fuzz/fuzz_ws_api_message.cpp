// One Control API text message through the request handler, on a client that may or may not
// have authorised, against a player that records nothing.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "remote/ws_api/messages.hpp"
#include "remote/ws_api/tree.hpp"

namespace {

// Every override has an empty body or returns a fixed or path-dependent answer, and the class has
// no fields, so the one static instance carries nothing from one input to the next.
class IdleControl : public osc::PlayerControl {
 public:
  void play() override {}
  void pause() override {}
  void stop() override {}
  void seek_ms(std::int64_t) override {}
  void skip_ms(std::int64_t) override {}
  void step_frame() override {}
  void set_volume(std::uint32_t) override {}
  void set_mute(bool) override {}
  void set_loop(bool) override {}
  void set_fullscreen(bool) override {}
  void reset_meters() override {}
  // Fails on an empty path alone, so both outcomes can reach the handler without a file being
  // opened.
  std::expected<void, std::string> load_file(std::string_view path, bool) override {
    if (path.empty()) return std::unexpected(std::string("no file given"));
    return {};
  }
  osc::PlayerView view() override { return {}; }
  osc::MeterView take_meters() override { return {}; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static IdleControl control;
  if (size == 0) return 0;
  ws_api::Snapshot snapshot;
  snapshot.file = "/music/a.wav";
  // Bit 0 sets playing and bit 1, below, sets authed: a first byte of 2 gives an authorised client
  // with nothing playing. The message starts at the second byte.
  snapshot.playing = (data[0] & 1) != 0;
  ws_api::Inner inner(control, "token", snapshot, ws_api::snapshot_to_wire(snapshot));
  ws_api::ClientHandle client;
  client.authed = (data[0] & 2) != 0;
  std::size_t replies = 0;
  client.tx = [&](std::shared_ptr<const std::string> text) {
    replies += text->empty() ? 0 : 1;
  };
  // The key must be the id passed to handle_incoming below, or the message would belong to no
  // client.
  inner.clients.emplace(1, std::move(client));
  std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  ws_api::handle_incoming(inner, 1, text);
  if (replies > 1) __builtin_trap();  // one reply at most
  return 0;
}
