/*
 * Turns decoded OSC messages into commands, and player and meter views into the values sent back.
 * parse looks the address up in kTable and lets the row's rule decide whether the arguments mean
 * act, query or ignore; the caller carries the command out. state_map and meter_state work the
 * other way and build the address-to-value maps used for answers and change detection. The volume
 * functions convert between fader position, decibels and percent and serve both directions.
 * Nothing here keeps state, so calls need no lock and no order.
 */
#include "remote/osc/osc_address.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <utility>

#include <fmt/format.h>

namespace osc {

namespace {

// How the arguments decide the outcome: trigger acts on no argument or a finite non-zero number,
// value acts on a finite number and queries without one, query_only never acts, and port acts with
// or without a usable port.
enum class Rule { trigger, value, query_only, port };

struct Row {
  std::string_view address;
  Rule rule;
  Action action;
};

// The address table. Query-only rows carry a placeholder action; they are always answered.
constexpr std::array<Row, 30> kTable{{
    {"/play", Rule::trigger, Action::play},
    {"/pause", Rule::trigger, Action::pause},
    {"/stop", Rule::trigger, Action::stop},
    {"/time", Rule::value, Action::time},
    {"/rewind", Rule::value, Action::rewind},
    {"/forward", Rule::value, Action::forward},
    {"/master/volume", Rule::value, Action::volume},
    {"/master/volume/db", Rule::value, Action::volume_db},
    {"/master/mute", Rule::value, Action::mute},
    {"/master/mute/toggle", Rule::trigger, Action::mute_toggle},
    {"/repeat", Rule::value, Action::repeat},
    {"/repeat/toggle", Rule::trigger, Action::repeat_toggle},
    {"/action/fullscreen", Rule::trigger, Action::fullscreen_toggle},
    {"/action/frame", Rule::trigger, Action::frame},
    {"/action/meter-reset", Rule::trigger, Action::meter_reset},
    {"/load", Rule::value, Action::load},
    {"/info", Rule::trigger, Action::info},
    {"/subscribe", Rule::port, Action::subscribe},
    {"/subscribe/meters", Rule::port, Action::subscribe_meters},
    {"/unsubscribe", Rule::port, Action::unsubscribe},
    {"/refresh", Rule::trigger, Action::refresh},
    {"/playing", Rule::query_only, Action::play},
    {"/paused", Rule::query_only, Action::play},
    {"/time/str", Rule::query_only, Action::play},
    {"/remaining", Rule::query_only, Action::play},
    {"/master/vu", Rule::query_only, Action::play},
    {"/master/vu/L", Rule::query_only, Action::play},
    {"/master/vu/R", Rule::query_only, Action::play},
    {"/lufs", Rule::query_only, Action::play},
    {"/lufs/integrated", Rule::query_only, Action::play},
}};

// NaN stands for an argument that is not a number, so one isfinite test in the caller rejects
// text, NaN and infinity alike.
double finite_or_nan(const Value& v) { return number_of(v).value_or(std::nan("")); }

}  // namespace

std::optional<double> number_of(const Value& v) {
  if (auto* i = std::get_if<std::int32_t>(&v)) return *i;
  if (auto* f = std::get_if<float>(&v)) return *f;
  // A double holds whole numbers exactly only up to 2^53; larger int64 arguments are rounded.
  if (auto* l = std::get_if<std::int64_t>(&v)) return static_cast<double>(*l);
  if (auto* d = std::get_if<double>(&v)) return *d;
  if (auto* b = std::get_if<bool>(&v)) return *b ? 1.0 : 0.0;
  return std::nullopt;
}

std::optional<std::uint16_t> port_arg(const Message& m) {
  if (m.args.empty()) return std::nullopt;
  double x = finite_or_nan(m.args[0]);
  // The range test must come before the cast, since converting an out-of-range double is
  // undefined. 9000.7 becomes 9000, while 0.5 and 65535.5 are refused.
  if (!std::isfinite(x) || x < 1.0 || x > 65535.0) return std::nullopt;
  return static_cast<std::uint16_t>(x);
}

std::optional<Command> parse(const Message& m) {
  const Row* row = nullptr;
  for (const auto& r : kTable)
    if (r.address == m.address) row = &r;
  if (!row) return std::nullopt;
  Command c;
  c.address = m.address;
  c.action = row->action;
  // The three helpers return a copy of c, so its other fields must be filled in before one is
  // called.
  auto query = [&] {
    c.kind = Command::Kind::query;
    return c;
  };
  auto act = [&] {
    c.kind = Command::Kind::act;
    return c;
  };
  auto ignore = [&] {
    c.kind = Command::Kind::ignore;
    return c;
  };

  if (row->action == Action::info) return act();  // arguments make no difference
  // Handled ahead of the rules because the argument is a path: without a leading string the
  // message is ignored, not answered as a query.
  if (row->action == Action::load) {
    if (m.args.empty()) return ignore();
    auto* path = std::get_if<std::string>(&m.args[0]);
    if (!path) return ignore();
    c.path = *path;
    if (m.args.size() >= 2)
      if (auto n = number_of(m.args[1])) c.autoplay = *n != 0.0 || std::isnan(*n);
    return act();
  }
  switch (row->rule) {
    case Rule::trigger: {
      if (m.args.empty()) return act();
      double x = finite_or_nan(m.args[0]);
      // A button that sends 1 on press and 0 on release acts once: "/play 1" acts, "/play 0" and
      // "/play" with text are ignored.
      return std::isfinite(x) && x != 0.0 ? act() : ignore();
    }
    case Rule::value: {
      if (m.args.empty()) return query();
      double x = finite_or_nan(m.args[0]);
      if (!std::isfinite(x)) return ignore();
      c.value = x;
      return act();
    }
    case Rule::query_only: return m.args.empty() ? query() : ignore();
    // An unusable port leaves c.port empty and the command still acts; Inner then falls back to
    // the sender's own port.
    case Rule::port: c.port = port_arg(m); return act();
  }
  return ignore();
}

double round_to(double value, double step) { return std::round(value / step) * step; }

// Two curves that meet at 0.75, which is 0 dB. Above it the level climbs 40 dB per unit, to 10 dB
// at 1.0; below it 0.5 gives 40 * log10(0.667) = -7.04 dB. The cut-off 0.0075 is where the lower
// curve reaches -80 dB, the same floor fader_position uses.
std::optional<double> fader_to_db(double v) {
  if (v <= 0.0075) return std::nullopt;
  if (v >= 0.75) return (std::min(v, 1.0) - 0.75) * 40.0;
  return 40.0 * std::log10(v / 0.75);
}

std::uint32_t db_to_percent(std::optional<double> db) {
  if (!db) return 0;
  double p = std::round(std::pow(10.0, *db / 20.0) * 100.0);
  // The negated test also sends NaN to 0, which must not reach the cast. For -7.04 dB, p is 44.
  if (!(p > 0.0)) return 0;
  return p >= 100.0 ? 100u : static_cast<std::uint32_t>(p);
}

double volume_db(std::uint32_t percent) {
  return percent == 0 ? -160.0 : 20.0 * std::log10(static_cast<double>(percent) / 100.0);
}

// Inverse of fader_to_db, taken from the whole percent: a fader sent to 0.5 sets 44 %, which is
// -7.13 dB and reads back as 0.497.
double fader_position(std::uint32_t percent) {
  if (percent == 0) return 0.0;
  double db = volume_db(percent);
  double pos;
  if (!std::isfinite(db) || db <= -80.0) pos = 0.0;
  else if (db >= 0.0) pos = std::min(db / 40.0 + 0.75, 1.0);
  else pos = 0.75 * std::pow(10.0, db / 40.0);
  return round_to(pos, 0.001);
}

std::string time_text(std::int64_t position_ms) {
  // Negative positions show as 00:00:00; 3725000 ms gives 01:02:05.
  std::int64_t p = std::max<std::int64_t>(position_ms, 0);
  return fmt::format("{:02}:{:02}:{:02}", p / 3600000, (p / 1000 % 3600) / 60, p / 1000 % 60);
}

Message message(std::string address, Value value) { return Message{std::move(address), {std::move(value)}}; }

ValueMap state_map(const PlayerView& v, int hold) {
  ValueMap m;
  auto flag = [](bool b) { return Value(std::int32_t{b ? 1 : 0}); };
  std::int64_t p = std::max<std::int64_t>(v.position_ms, 0);
  // Saturating: a length near the 64-bit limit must not wrap the difference.
  std::int64_t r = v.duration_ms > v.position_ms
                       ? (v.position_ms < 0 && v.duration_ms > INT64_MAX + v.position_ms ? INT64_MAX
                                                                                         : v.duration_ms - v.position_ms)
                       : 0;
  // Rounded up where /time is rounded down: at 1500 of 10000 ms, /time is 1 and /remaining is 9,
  // so 0 appears only when nothing is left.
  std::int64_t remaining = r / 1000 + (r % 1000 != 0 ? 1 : 0);
  m["/forward"] = flag(hold > 0);
  m["/master/mute"] = flag(v.muted);
  m["/master/volume"] = static_cast<float>(fader_position(v.volume));
  m["/master/volume/db"] = static_cast<float>(round_to(volume_db(v.volume), 0.1));
  m["/paused"] = flag(v.paused);
  m["/playing"] = flag(v.playing);
  m["/remaining"] = static_cast<float>(remaining);
  m["/repeat"] = flag(v.loop);
  m["/rewind"] = flag(hold < 0);
  m["/time"] = static_cast<float>(p / 1000);
  m["/time/str"] = time_text(p);
  return m;
}

namespace {

// Maps a linear peak onto 0..1 over 60 dB: 1.0 gives 1, 0.1 is -20 dB and gives 0.667, 0.001 and
// below give 0. NaN fails the first test and gives 0 too.
double meter_scale(float x) {
  if (!(x > 0.0f)) return 0.0;
  double s = (20.0 * std::log10(static_cast<double>(x)) + 60.0) / 60.0;
  s = std::clamp(s, 0.0, 1.0);
  return round_to(s, 0.001);
}

double loudness(std::optional<float> x) {
  // -160 is reported for a missing or non-finite reading and for anything at or below -70.
  if (!x || !std::isfinite(*x) || !(*x > -70.0f)) return -160.0;
  return round_to(*x, 0.1);
}

}  // namespace

ValueMap meter_state(const MeterView& v) {
  // A NaN channel is passed over, because std::max with NaN depends on argument order. If both are
  // NaN, meter_scale turns the result into 0.
  float vu = std::isnan(v.peak_l) ? v.peak_r : std::isnan(v.peak_r) ? v.peak_l : std::max(v.peak_l, v.peak_r);
  ValueMap m;
  m["/lufs"] = static_cast<float>(loudness(v.lufs));
  m["/lufs/integrated"] = static_cast<float>(loudness(v.lufs_integrated));
  m["/master/vu"] = static_cast<float>(meter_scale(vu));
  m["/master/vu/L"] = static_cast<float>(meter_scale(v.peak_l));
  m["/master/vu/R"] = static_cast<float>(meter_scale(v.peak_r));
  return m;
}

// Must name the same addresses as meter_state: Inner::answer picks its map by this test and would
// otherwise find no value.
bool is_meter_address(std::string_view a) {
  return a == "/lufs" || a == "/lufs/integrated" || a == "/master/vu" || a == "/master/vu/L" || a == "/master/vu/R";
}

}  // namespace osc
