/*
 * Measures peaks, stereo correlation, goniometer points and loudness from interleaved float
 * samples. Each frame updates the interval's peaks and sums, then passes through two filter
 * sections per channel, and its squared outputs go into a ring. At every hop, once the ring is
 * full, its mean power becomes one gated block in a histogram. A snapshot reads all this and
 * restarts only the peaks and correlation sums, while the blocks accumulate until a reset. The
 * processor has no locking of its own; the hub wraps each call to it in one mutex.
 */
#include "audio/audio_meter.hpp"

#include <algorithm>
#include <cmath>

namespace audio_meter {

namespace {

constexpr double kBlockGate = -70.0;     // absolute gate, LUFS
constexpr double kRelativeGate = -10.0;  // LU below the mean of the gated blocks
constexpr double kLoudnessOffset = -0.691;
constexpr double kBinWidth = 0.1;

double loudness(double power) { return 10.0 * std::log10(power) + kLoudnessOffset; }

// The minimum keeps windows usable at very low rates: 0.4 s at 48000 Hz gives 19200 frames, but at
// 100 Hz the 40 frames are raised to 128.
std::size_t frames_for(double seconds, std::uint32_t fs, double minimum) {
  return static_cast<std::size_t>(std::trunc(std::max(seconds * fs, minimum)));
}

// One sample through both sections; answers the stage-2 output.
inline double k_filter(std::array<MeterProcessor::Biquad, 2>& f, double x) {
  for (auto& s : f) {
    const double y = s.b0 * x + s.s1;
    // s1 takes in the old s2, so it must be updated before s2 is overwritten.
    s.s1 = s.b1 * x - s.a1 * y + s.s2;
    s.s2 = s.b2 * x - s.a2 * y;
    x = y;
  }
  return x;
}

}  // namespace

std::array<MeterProcessor::Biquad, 2> MeterProcessor::k_weighting(std::uint32_t fs) {
  std::array<Biquad, 2> f{};
  const double rate = static_cast<double>(fs);
  {
    // High shelf of the head model (about +4 dB above 1.5 kHz).
    const double K = std::tan(5284.078578647628 / rate);
    const double Q = 0.7071752369554196;
    const double Vh = 1.5848647011308556;
    const double Vb = 1.2587209302325617;
    // Dividing by a0 scales the leading denominator coefficient to 1, which k_filter assumes, as
    // it has no a0 term.
    const double a0 = 1.0 + K / Q + K * K;
    f[0].b0 = (Vh + Vb * K / Q + K * K) / a0;
    f[0].b1 = 2.0 * (K * K - Vh) / a0;
    f[0].b2 = (Vh - Vb * K / Q + K * K) / a0;
    f[0].a1 = 2.0 * (K * K - 1.0) / a0;
    f[0].a2 = (1.0 - K / Q + K * K) / a0;
  }
  {
    // High pass (RLB weighting); the numerator stays unnormalised.
    const double K = std::tan(119.8061151453059 / rate);
    const double Q = 0.5003270373238773;
    const double d = 1.0 + K / Q + K * K;
    f[1].b0 = 1.0;
    f[1].b1 = -2.0;
    f[1].b2 = 1.0;
    f[1].a1 = 2.0 * (K * K - 1.0) / d;
    f[1].a2 = (1.0 - K / Q + K * K) / d;
  }
  return f;
}

// At 48000 Hz the window is 19200 frames, the hop 4800 and the decimation 25, so 64 goniometer
// points span 1600 frames, about 33 ms. The rings are sized from window_, which must therefore
// stay declared before them.
MeterProcessor::MeterProcessor(std::uint32_t fs)
    : fs_(fs),
      window_(frames_for(0.4, fs, 128.0)),
      hop_(frames_for(0.1, fs, 32.0)),
      decimation_(static_cast<std::size_t>(std::trunc(std::max(fs / 1920.0, 1.0)))),
      ring_l_(window_, 0.0),
      ring_r_(window_, 0.0),
      filter_l_(k_weighting(fs)),
      filter_r_(k_weighting(fs)) {}

void MeterProcessor::process_interleaved(const float* samples, std::size_t n, std::size_t channels) {
  if (n == 0 || channels == 0 || samples == nullptr) return;
  const std::size_t frames = n / channels;
  const std::size_t right_offset = channels > 1 ? 1 : 0;

  // Work on locals; the compiler cannot keep members in registers across the stores into
  // the rings.
  float peak_l = peak_l_, peak_r = peak_r_;
  double sum_lr = sum_lr_, sum_ll = sum_ll_, sum_rr = sum_rr_;
  auto fl = filter_l_;
  auto fr = filter_r_;
  std::size_t index = ring_index_, fill = ring_fill_, hop = hop_counter_, gonio = gonio_counter_;

  for (std::size_t i = 0; i < frames; ++i) {
    const float L = samples[i * channels];
    const float R = samples[i * channels + right_offset];

    peak_l = std::max(peak_l, std::fabs(L));
    peak_r = std::max(peak_r, std::fabs(R));

    const double dl = L, dr = R;
    sum_lr += dl * dr;
    sum_ll += dl * dl;
    sum_rr += dr * dr;

    // The counter carries over between calls, so the spacing of the points does not depend on
    // buffer sizes.
    if (++gonio == decimation_) {
      gonio = 0;
      std::size_t slot;
      if (gonio_count_ < kGonioPoints) {
        slot = (gonio_start_ + gonio_count_) % kGonioPoints;
        ++gonio_count_;
      } else {
        // When full, the new point replaces the oldest and the start moves on to the next oldest.
        slot = gonio_start_;
        gonio_start_ = (gonio_start_ + 1) % kGonioPoints;
      }
      gonio_l_[slot] = L;
      gonio_r_[slot] = R;
    }

    const double yl = k_filter(fl, dl);
    const double yr = k_filter(fr, dr);
    ring_l_[index] = yl * yl;
    ring_r_[index] = yr * yr;
    if (++index == window_) index = 0;
    if (fill < window_) ++fill;

    if (++hop == hop_) {
      hop = 0;
      // Fill was raised just above, so at 48 kHz the first block falls on the fourth hop, at frame
      // 19200. The ring index and fill members are stale inside this loop; measure_block must not
      // read them.
      if (fill == window_) measure_block();
    }
  }

  peak_l_ = peak_l;
  peak_r_ = peak_r;
  sum_lr_ = sum_lr;
  sum_ll_ = sum_ll;
  sum_rr_ = sum_rr;
  corr_frames_ += frames;
  filter_l_ = fl;
  filter_r_ = fr;
  ring_index_ = index;
  ring_fill_ = fill;
  hop_counter_ = hop;
  gonio_counter_ = gonio;
}

// Sums the full ring afresh for each block, so rounding errors do not build up from one block to
// the next.
void MeterProcessor::measure_block() {
  double sl = 0.0, sr = 0.0;
  for (std::size_t i = 0; i < window_; ++i) {
    sl += ring_l_[i];
    sr += ring_r_[i];
  }
  const double w = static_cast<double>(window_);
  const double power = sl / w + sr / w;
  // Written as a negated comparison so that not-a-number is turned away along with zero, whose
  // logarithm is infinite.
  if (!(power > 0.0)) return;
  const double block = loudness(power);
  if (!(block >= kBlockGate)) return;
  // A block at -23.04 LUFS lies 46.96 above the gate and lands in bin 469, whose centre is -23.05.
  // Anything from +10 LUFS up goes into the last bin.
  const auto bin = std::min(static_cast<std::size_t>(std::trunc((block - kBlockGate) / kBinWidth)),
                            kHistogramBins - 1);
  ++histogram_[bin];
  // The unrounded power is summed, so the mean that sets the relative gate is free of bin
  // rounding.
  block_power_sum_ += power;
  ++block_count_;
}

double MeterProcessor::momentary_power() const {
  // Until the window has filled, the mean covers only the frames written so far; these occupy the
  // slots from 0 up.
  if (ring_fill_ == 0) return 0.0;
  double sl = 0.0, sr = 0.0;
  for (std::size_t i = 0; i < ring_fill_; ++i) {
    sl += ring_l_[i];
    sr += ring_r_[i];
  }
  const double f = static_cast<double>(ring_fill_);
  return sl / f + sr / f;
}

MeterPayload MeterProcessor::snapshot_and_reset_interval() {
  MeterPayload p;
  p.l = std::clamp(peak_l_, 0.0f, 1.0f);
  p.r = std::clamp(peak_r_, 0.0f, 1.0f);
  peak_l_ = peak_r_ = 0.0f;

  // With either channel practically silent the quotient is meaningless, so corr keeps its default
  // of 0.
  if (corr_frames_ > 0 && sum_ll_ > 1e-12 && sum_rr_ > 1e-12)
    p.corr = std::clamp(sum_lr_ / std::sqrt(sum_ll_ * sum_rr_), -1.0, 1.0);
  sum_lr_ = sum_ll_ = sum_rr_ = 0.0;
  corr_frames_ = 0;

  const double power = momentary_power();
  p.lufs = (ring_fill_ > 0 && power > 1e-12) ? loudness(power) : kSilentLufs;

  if (block_count_ > 0) {
    const double mean = block_power_sum_ / static_cast<double>(block_count_);
    if (mean > 0.0) {
      // Second gating pass: with a mean of -20 LUFS the gate is -30, so the bin centred on -29.95
      // counts and the one on -30.05 does not.
      const double gate = loudness(mean) + kRelativeGate;
      double power_sum = 0.0;
      std::uint64_t count = 0;
      for (std::size_t i = 0; i < kHistogramBins; ++i) {
        if (histogram_[i] == 0) continue;
        const double centre = (static_cast<double>(i) + 0.5) * kBinWidth + kBlockGate;
        if (!(centre > gate)) continue;
        // Inverts loudness() to average power, not decibels; each bin weighs in by its number of
        // blocks.
        power_sum += histogram_[i] * std::pow(10.0, (centre - kLoudnessOffset) / 10.0);
        count += histogram_[i];
      }
      if (count > 0) {
        const double m = power_sum / static_cast<double>(count);
        if (m > 0.0) p.lufs_integrated = static_cast<float>(loudness(m));
      }
    }
  }

  p.sl.reserve(gonio_count_);
  p.sr.reserve(gonio_count_);
  // Unrolls the ring from its oldest point. The points are not cleared, so the next snapshot may
  // repeat some of them.
  for (std::size_t i = 0; i < gonio_count_; ++i) {
    const std::size_t slot = (gonio_start_ + i) % kGonioPoints;
    p.sl.push_back(gonio_l_[slot]);
    p.sr.push_back(gonio_r_[slot]);
  }
  return p;
}

void MeterProcessor::reset_all() {
  histogram_.fill(0);
  block_power_sum_ = 0.0;
  block_count_ = 0;
  hop_counter_ = 0;
  std::fill(ring_l_.begin(), ring_l_.end(), 0.0);
  std::fill(ring_r_.begin(), ring_r_.end(), 0.0);
  ring_index_ = 0;
  // With the fill at 0, a whole new window must pass before the next block, so no block mixes
  // squares from before and after the reset.
  ring_fill_ = 0;
  peak_l_ = peak_r_ = 0.0f;
  gonio_start_ = gonio_count_ = 0;
  sum_lr_ = sum_ll_ = sum_rr_ = 0.0;
  corr_frames_ = 0;
}

nlohmann::ordered_json to_json(const MeterPayload& p) {
  nlohmann::ordered_json j;
  j["l"] = p.l;
  j["r"] = p.r;
  j["corr"] = p.corr;
  j["lufs"] = p.lufs;
  j["lufsIntegrated"] = p.lufs_integrated ? nlohmann::ordered_json(*p.lufs_integrated) : nullptr;
  j["sl"] = p.sl;
  j["sr"] = p.sr;
  j["stalled"] = nullptr;
  return j;
}

void LevelmeterHub::feed_samples(const float* samples, std::size_t n, std::size_t channels) {
  std::lock_guard lock(mutex_);
  processor_.process_interleaved(samples, n, channels);
}

bool LevelmeterHub::try_feed_samples(const float* samples, std::size_t n, std::size_t channels) {
  std::unique_lock lock(mutex_, std::try_to_lock);
  // Nothing has been consumed at this point, so the caller can offer the same samples again
  // without their being counted twice.
  if (!lock.owns_lock()) return false;
  processor_.process_interleaved(samples, n, channels);
  return true;
}

MeterPayload LevelmeterHub::snapshot_and_reset_interval() {
  std::lock_guard lock(mutex_);
  return processor_.snapshot_and_reset_interval();
}

void LevelmeterHub::reset_all() {
  std::lock_guard lock(mutex_);
  processor_.reset_all();
}

}  // namespace audio_meter
