/*
 * Builds the JSON tree from a player snapshot, answers reads by path and turns writes into player
 * calls. A write takes two steps: parse_write decides from path and payload alone, then
 * apply_write compares the operation with the play state its caller passes in. Neither step
 * changes the stored tree, so a read shows the effect of a write only after that tree has been
 * replaced.
 */
#include "remote/ws_api/tree.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace ws_api {
namespace {

std::int64_t non_negative(std::int64_t v) { return std::max<std::int64_t>(v, 0); }

// Time left, never negative: a duration of 1000 with the position at 1200 gives 0.
std::int64_t remaining(std::int64_t duration, std::int64_t position) {
  std::int64_t diff = 0;
  // On overflow the sign of the position tells the direction: a negative one puts the true
  // difference above the range, a positive one puts it below, where the floor of 0 applies anyway.
  if (__builtin_sub_overflow(duration, position, &diff)) return position < 0 ? std::numeric_limits<std::int64_t>::max() : 0;
  return non_negative(diff);
}

nlohmann::json fader_node(const Snapshot& s) {
  nlohmann::json item = nullptr;
  // Without a file the item stays JSON null, so the key "_item" is present in either case.
  if (!s.file.empty()) {
    item = nlohmann::json::object();
    item["artist"] = "";
    item["duration"] = non_negative(s.duration_ms);
    item["elapsed"] = non_negative(s.position_ms);
    item["label"] = item_label(s.file);
  }
  nlohmann::json node = nlohmann::json::object();
  node["_item"] = std::move(item);
  // The same volume in two scales: 50 percent is 0.5 here and -6.0 dB in "fader".
  node["_volume"] = static_cast<double>(s.volume) / 100.0;
  node["fader"] = fader_db(s.volume);
  node["id"] = 1;
  node["label"] = "Player";
  node["meter"] = {{"_input", nlohmann::json::array({meter_value(s.peak_l_db), meter_value(s.peak_r_db)})}};
  node["on"] = s.playing;
  return node;
}

nlohmann::json player_node(const Snapshot& s) {
  nlohmann::json node = nlohmann::json::object();
  node["_duration"] = non_negative(s.duration_ms);
  node["_lufs"] = meter_value(s.lufs);
  node["_lufsintegrated"] = meter_value(s.lufs_integrated);
  node["_remaining"] = remaining(s.duration_ms, s.position_ms);
  // Playing wins if both flags are set.
  node["_state"] = s.playing ? "playing" : s.paused ? "paused" : "stopped";
  node["file"] = s.file;
  // "frame" and "meterreset" are triggers without a state: they read as false even after a write
  // of true, so they never show up as changed.
  node["frame"] = false;
  node["fullscreen"] = s.fullscreen;
  node["loop"] = s.loop;
  node["meterreset"] = false;
  node["mute"] = s.muted;
  node["paused"] = s.paused;
  node["time"] = non_negative(s.position_ms);
  return node;
}

// The rest of `path` after `prefix` and one "/", when it has that form.
std::optional<std::string_view> member_of(std::string_view path, std::string_view prefix) {
  // The length test comes first because it keeps the index in range. It also refuses "/player/",
  // which names no member, and the slash test refuses "/playerx".
  if (path.size() <= prefix.size() + 1 || !path.starts_with(prefix) || path[prefix.size()] != '/') return std::nullopt;
  return path.substr(prefix.size() + 1);
}

// Nothing means the key is absent, while a member that holds null is returned as a null value. The
// key is matched whole, so "_item/label" finds nothing.
std::optional<nlohmann::json> member(const nlohmann::json& node, std::string_view key) {
  if (!node.is_object()) return std::nullopt;
  auto it = node.find(std::string(key));
  if (it == node.end()) return std::nullopt;
  return *it;
}

// Answers null instead of nothing: while the tree is still empty, reading a node gives null, but
// reading one of its members gives nothing.
nlohmann::json tree_member(const nlohmann::json& tree, const char* key) {
  if (!tree.is_object()) return nullptr;
  auto it = tree.find(key);
  return it == tree.end() ? nlohmann::json(nullptr) : *it;
}

std::optional<bool> as_bool(const nlohmann::json& v) {
  if (!v.is_boolean()) return std::nullopt;
  return v.get<bool>();
}

// A JSON number as a finite double.
std::optional<double> as_number(const nlohmann::json& v) {
  if (!v.is_number()) return std::nullopt;
  double d = v.get<double>();
  if (!std::isfinite(d)) return std::nullopt;
  return d;
}

std::optional<std::int64_t> as_millis(const nlohmann::json& v) {
  // Unsigned values go first because is_number_integer is true for them as well, and reading one
  // above the signed maximum as signed would turn it negative. Such a value is capped at the
  // maximum.
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    return u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
               ? std::numeric_limits<std::int64_t>::max()
               : static_cast<std::int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
  auto d = as_number(v);
  if (!d) return std::nullopt;
  // Fractions are accepted and rounded, so 1500.5 becomes 1501.
  return clamp_to_i64(round_half_away(*d));
}

std::optional<WriteOp> parse_file(const nlohmann::json& payload) {
  // A bare string is the short form and starts playback; the object form can turn that off with
  // "autoplay".
  if (payload.is_string()) return write::File{payload.get<std::string>(), true};
  if (!payload.is_object()) return std::nullopt;
  auto path = payload.find("path");
  if (path == payload.end() || !path->is_string()) return std::nullopt;
  bool autoplay = true;
  if (auto a = payload.find("autoplay"); a != payload.end()) {
    // An "autoplay" of the wrong type refuses the whole write instead of falling back to true.
    if (!a->is_boolean()) return std::nullopt;
    autoplay = a->get<bool>();
  }
  return write::File{path->get<std::string>(), autoplay};
}

// Joins the lambdas into one visitor. A WriteOp alternative without its own lambda then fails to
// compile instead of being ignored.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};

}  // namespace

// The added constant is the largest double below 0.5. Adding 0.5 itself would lift
// 0.49999999999999994 to 1.0, whereas here it truncates to 0; an exact 0.5 still gives 1 because
// the sum rounds up.
double round_half_away(double x) { return std::trunc(x + std::copysign(0.49999999999999994, x)); }

std::int64_t clamp_to_i64(double x) {
  if (std::isnan(x)) return 0;
  // 2^63 is exact as a double but one above the largest result, hence >=. Casting a double outside
  // the range would be undefined behaviour.
  if (x >= 0x1p63) return std::numeric_limits<std::int64_t>::max();
  if (x <= -0x1p63) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(x);
}

double fader_db(std::uint32_t volume) {
  double v = static_cast<double>(volume) / 100.0;
  // Catches volume 0 before log10 would give minus infinity. Volume 1 gives -40.0 and 100 gives
  // 0.0.
  if (v <= 0.00001) return -160.0;
  double db = std::clamp(20.0 * std::log10(v), -160.0, 20.0);
  return round_half_away(db * 10.0) / 10.0;
}

double meter_value(std::optional<double> value) {
  if (!value || !std::isfinite(*value)) return -160.0;
  // Scaling by ten around the rounding keeps one decimal: -6.02 becomes -60.2, then -60, then
  // -6.0. There is no upper limit.
  return round_half_away(std::max(*value, -160.0) * 10.0) / 10.0;
}

std::string item_label(std::string_view file) {
  // Both separators count, whichever comes last. A name without one is kept whole, and one that
  // ends in a separator gives an empty label.
  auto cut = file.find_last_of("/\\");
  return std::string(cut == std::string_view::npos ? file : file.substr(cut + 1));
}

nlohmann::json snapshot_to_wire(const Snapshot& snapshot) {
  nlohmann::json tree = nlohmann::json::object();
  tree["fader"] = fader_node(snapshot);
  tree["player"] = player_node(snapshot);
  return tree;
}

nlohmann::json general_json(Inner& inner) {
  std::size_t clients = 0;
  {
    // The lock covers only the count, so hardware_serial below runs without it. The caller must
    // not already hold clients_mutex.
    std::lock_guard lock(inner.clients_mutex);
    clients = inner.clients.size();
  }
  auto uptime = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - inner.started);
  nlohmann::json node = nlohmann::json::object();
  node["_activewebsockets"] = clients;
  node["_api_version"] = kApiVersion;
  node["_firmware_version"] = kFirmwareVersion;
  node["_hardwareserial"] = inner.hardware_serial ? inner.hardware_serial() : std::string();
  node["_maxwebsockets"] = kMaxClients;
  node["_systemfrequency"] = 48000;
  node["_uptime"] = std::max<std::int64_t>(uptime.count(), 0);
  node["_writable"] = !inner.token.empty();
  return node;
}

std::optional<nlohmann::json> read(Inner& inner, std::string_view path) {
  constexpr std::string_view kGeneral = "/general";
  constexpr std::string_view kFaders = "/audio/mixers/0/faders";
  if (path == kGeneral) return general_json(inner);
  if (path.starts_with(kGeneral) && path.size() > kGeneral.size() && path[kGeneral.size()] == '/') {
    auto key = path.substr(kGeneral.size() + 1);
    // Only direct members can be read; "/general/" and deeper paths give nothing.
    if (key.empty() || key.find('/') != std::string_view::npos) return std::nullopt;
    return member(general_json(inner), key);
  }
  // Held until return, because `tree` refers to the shared object and the results are copied out
  // of it. The general paths have returned by now, so this lock is never held together with
  // clients_mutex.
  std::lock_guard lock(inner.latest_mutex);
  const auto& tree = inner.latest;
  if (path == kPlayerPrefix) return tree_member(tree, "player");
  // The list of faders is an object keyed by fader number, with the single entry "1".
  if (path == kFaders) return nlohmann::json{{"1", tree_member(tree, "fader")}};
  if (path == kFaderPrefix) return tree_member(tree, "fader");
  if (auto key = member_of(path, kFaderPrefix)) return member(tree_member(tree, "fader"), *key);
  if (auto key = member_of(path, kPlayerPrefix)) return member(tree_member(tree, "player"), *key);
  return std::nullopt;
}

std::optional<WriteOp> parse_write(std::string_view path, const nlohmann::json& payload) {
  if (auto key = member_of(path, kFaderPrefix)) {
    if (*key == "on") {
      if (auto b = as_bool(payload)) return write::On{*b};
    } else if (*key == "fader") {
      if (auto d = as_number(payload)) return write::Fader{*d};
    }
    return std::nullopt;
  }
  auto key = member_of(path, kPlayerPrefix);
  if (!key) return std::nullopt;
  if (*key == "time") {
    if (auto ms = as_millis(payload)) return write::Time{*ms};
    return std::nullopt;
  }
  if (*key == "file") return parse_file(payload);
  // The keys left all take a boolean, so the payload is checked once before the key is known to
  // exist.
  auto b = as_bool(payload);
  if (!b) return std::nullopt;
  if (*key == "loop") return write::Loop{*b};
  if (*key == "mute") return write::Mute{*b};
  if (*key == "paused") return write::Paused{*b};
  if (*key == "fullscreen") return write::Fullscreen{*b};
  if (*key == "frame") return write::Frame{*b};
  if (*key == "meterreset") return write::MeterReset{*b};
  return std::nullopt;
}

// Inverse of fader_db within rounding: -6.0 dB gives 50.1 and so 50, and levels above 0 dB are
// capped at 100. The level must not be NaN, which as_number ensures for parsed writes.
std::uint32_t fader_percent(double db) {
  if (db <= -100.0) return 0;
  double percent = std::clamp(round_half_away(std::pow(10.0, db / 20.0) * 100.0), 0.0, 100.0);
  return static_cast<std::uint32_t>(percent);
}

std::expected<void, std::string> apply_write(osc::PlayerControl& control, bool playing, bool paused,
                                             const WriteOp& op) {
  return std::visit(
      Overload{
          [&](const write::On& w) -> std::expected<void, std::string> {
            // True also resumes a paused player; false stops a paused one too, and repeating the
            // current state calls nothing.
            if (w.value && !playing) control.play();
            if (!w.value && (playing || paused)) control.stop();
            return {};
          },
          [&](const write::Fader& w) -> std::expected<void, std::string> {
            control.set_volume(fader_percent(w.db));
            return {};
          },
          [&](const write::Paused& w) -> std::expected<void, std::string> {
            if (w.value && playing) control.pause();
            // Only a paused player resumes, so writing false to a stopped one does not start it.
            if (!w.value && paused) control.play();
            return {};
          },
          [&](const write::Time& w) -> std::expected<void, std::string> {
            control.seek_ms(w.ms);
            return {};
          },
          [&](const write::File& w) -> std::expected<void, std::string> { return control.load_file(w.path, w.autoplay); },
          [&](const write::Loop& w) -> std::expected<void, std::string> {
            control.set_loop(w.value);
            return {};
          },
          [&](const write::Mute& w) -> std::expected<void, std::string> {
            control.set_mute(w.value);
            return {};
          },
          [&](const write::Fullscreen& w) -> std::expected<void, std::string> {
            control.set_fullscreen(w.value);
            return {};
          },
          [&](const write::Frame& w) -> std::expected<void, std::string> {
            // Only true triggers; false is accepted and does nothing.
            if (w.value) control.step_frame();
            return {};
          },
          [&](const write::MeterReset& w) -> std::expected<void, std::string> {
            if (w.value) control.reset_meters();
            return {};
          },
      },
      op);
}

}  // namespace ws_api
