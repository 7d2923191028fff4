/*
 * Measures how far a decoded signal is from its source, fed one pair of samples at a time in
 * stream order. Measure passes each pair to running sums and peaks, to SegmentalSnr, which rates
 * frames laid end to end, and to WeightedSnr, which rates overlapping frames by frequency band.
 * Both leave frames under a loudness floor out of their means but still count them as frames. A
 * frame not yet full has no part in the frame figures.
 */
#include <adp/measure.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <numbers>
#include <vector>

ADP_BEGIN_NAMESPACE

std::optional<double> snr_db(const Sums& s) noexcept {
  // Silence decoded as silence has no ratio, so this test comes before the one that gives
  // +infinity. A signal sum of 1000 over a noise sum of 10 gives 20 dB.
  if (s.signal == 0 && s.noise == 0) return std::nullopt;
  if (s.noise == 0) return INFINITY;
  if (s.signal == 0) return -INFINITY;
  return 10.0 * std::log10(static_cast<double>(s.signal) / static_cast<double>(s.noise));
}

class SegmentalSnr::Impl {
 public:
  Impl(std::size_t frameLength, std::size_t worstStart) noexcept
      : length(frameLength > 0 ? frameLength : 1), worstFrom(worstStart) {}

  bool add(std::int64_t source, std::int64_t decoded) noexcept {
    frame.add(source, decoded);
    if (frame.samples < length) return false;
    end_frame();
    return true;
  }

  void end_frame() noexcept {
    last.start = static_cast<std::size_t>(frames) * length;
    last.db.reset();
    ++frames;
    if (static_cast<double>(frame.signal) >= kFrameFloor * static_cast<double>(frame.samples)) {
      // Above the floor the signal is not zero, so the SNR is a number or +infinity.
      last.db = std::clamp(*snr_db(frame), kFrameDbLow, kFrameDbHigh);
      ++counted;
      sum += *last.db;
      const auto end = worst.begin() + static_cast<std::ptrdiff_t>(worstCount);
      // The first worstCount entries rise by dB, and a tie goes after its equals, so the earlier
      // frame keeps its place. Adding 9 to 5, 9, 12 shifts 12 up and puts the new frame third. In
      // a full list the last entry falls out, and a frame no worse than it is not entered.
      const auto at = std::upper_bound(worst.begin(), end, *last.db,
                                       [](double db, const FrameSnr& f) { return db < *f.db; });
      if (last.start >= worstFrom && at != worst.end()) {
        if (worstCount < kWorst) ++worstCount;
        std::move_backward(at, worst.begin() + static_cast<std::ptrdiff_t>(worstCount - 1),
                           worst.begin() + static_cast<std::ptrdiff_t>(worstCount));
        *at = last;
      }
    }
    frame = Sums{};
  }

  std::size_t length;
  std::size_t worstFrom;
  Sums frame;
  FrameSnr last;
  std::uint64_t frames = 0;
  std::uint64_t counted = 0;
  double sum = 0;
  std::array<FrameSnr, kWorst> worst{};
  std::size_t worstCount = 0;
};

SegmentalSnr::SegmentalSnr(std::size_t frameLength, std::size_t worstFrom)
    : impl_(std::make_unique<Impl>(frameLength, worstFrom)) {}
SegmentalSnr::~SegmentalSnr() = default;
SegmentalSnr::SegmentalSnr(SegmentalSnr&&) noexcept = default;
SegmentalSnr& SegmentalSnr::operator=(SegmentalSnr&&) noexcept = default;

bool SegmentalSnr::add(std::int64_t source, std::int64_t decoded) noexcept {
  return impl_->add(source, decoded);
}
std::size_t SegmentalSnr::frame_length() const noexcept {
  return impl_->length;
}
std::size_t SegmentalSnr::worst_from() const noexcept {
  return impl_->worstFrom;
}
const FrameSnr& SegmentalSnr::last() const noexcept {
  return impl_->last;
}
std::uint64_t SegmentalSnr::frames() const noexcept {
  return impl_->frames;
}
std::uint64_t SegmentalSnr::counted() const noexcept {
  return impl_->counted;
}

// The mean of the frames' clamped dB values, not the ratio of the total sums: a frame without
// noise adds kFrameDbHigh, not infinity.
std::optional<double> SegmentalSnr::mean_db() const noexcept {
  if (impl_->counted == 0) return std::nullopt;
  return impl_->sum / static_cast<double>(impl_->counted);
}

std::span<const FrameSnr> SegmentalSnr::worst() const noexcept {
  return {impl_->worst.data(), impl_->worstCount};
}

// The frames' samples in a ring of one frame, a radix-2 transform of both signals at once (the
// source as the real part, the decoded stream as the imaginary), and the bands' bins.
class WeightedSnr::Impl {
 public:
  explicit Impl(std::uint32_t rate) : hop_(weighted_hop(rate)), length_(4 * hop_) {
    // The transform needs a power of two, and at least twice the frame leaves room for zeros after
    // it: a hop of 240 gives frames of 960 and a size of 2048.
    size_ = 1;
    while (size_ < 2 * length_) size_ *= 2;
    window_.resize(length_);
    for (std::size_t n = 0; n < length_; ++n) {
      // A Hann window whose zero end points fall just outside the frame, so no sample is lost: for
      // a length of 4 it is about 0.35, 0.90, 0.90, 0.35.
      window_[n] = 0.5 * (1 - std::cos(2 * std::numbers::pi * static_cast<double>(n + 1) /
                                       static_cast<double>(length_ + 1)));
    }
    source_.assign(length_, 0);
    decoded_.assign(length_, 0);
    buffer_.resize(size_);
    twiddle_.resize(size_ / 2);
    for (std::size_t k = 0; k < size_ / 2; ++k) {
      twiddle_[k] = std::polar(
          1.0, -2 * std::numbers::pi * static_cast<double>(k) / static_cast<double>(size_));
    }
    const double half = rate / 2.0;
    for (std::size_t b = 0; b + 1 < kBandEdges.size() && kBandEdges[b] < half; ++b) {
      // Bins k of frequency k * rate / size in [low, high), below half the rate.
      const double low = kBandEdges[b];
      const double high = std::min(kBandEdges[b + 1], half);
      // Rounding both edges up puts a bin on a shared edge in the upper band only. At rate 8000
      // and size 1024, a band from 100 to 200 Hz runs from 12.8 to 25.6, so it has bins 13 to 25.
      const auto first =
          static_cast<std::size_t>(std::ceil(low * static_cast<double>(size_) / rate));
      auto end = static_cast<std::size_t>(std::ceil(high * static_cast<double>(size_) / rate));
      end = std::min(end, size_ / 2);
      if (first >= end) continue;
      bands_.push_back({low, high, 0, 0});
      bins_.push_back({first, end});
    }
    powers_.assign(2 * bands_.size(), 0);
  }

  void add(std::int64_t source, std::int64_t decoded) noexcept {
    source_[at_] = static_cast<double>(source);
    decoded_[at_] = static_cast<double>(decoded);
    at_ = at_ + 1 == length_ ? 0 : at_ + 1;
    ++seen_;
    // With a hop of 240, frames end after 960, 1200 and 1440 samples. at_ must have moved on
    // already, since frame reads the ring from there.
    if (seen_ >= length_ && (seen_ - length_) % hop_ == 0) frame();
  }

  std::uint64_t frames_ = 0;
  std::uint64_t counted_ = 0;
  double sum_ = 0;
  std::vector<Band> bands_;
  std::vector<double> powers_;  // per band: the source's, then the noise's summed power

  void fill_bands() {
    for (std::size_t b = 0; b < bands_.size(); ++b) {
      bands_[b].sourcePower = counted_ ? powers_[2 * b] / static_cast<double>(counted_) : 0;
      bands_[b].noisePower = counted_ ? powers_[2 * b + 1] / static_cast<double>(counted_) : 0;
    }
  }

 private:
  void frame() noexcept {
    ++frames_;
    // The ring's oldest sample is at at_: the frame in order.
    double square = 0;
    for (std::size_t n = 0; n < length_; ++n) {
      const std::size_t i = (at_ + n) % length_;
      square += source_[i] * source_[i];
      buffer_[n] = {source_[i] * window_[n], decoded_[i] * window_[n]};
    }
    if (square < kFrameFloor * static_cast<double>(length_)) return;
    // The last transform ran in place and left its output here, so the padding must be cleared for
    // each frame.
    std::fill(buffer_.begin() + static_cast<std::ptrdiff_t>(length_), buffer_.end(), 0.0);
    transform();
    double weights = 0;
    double weighted = 0;
    for (std::size_t b = 0; b < bands_.size(); ++b) {
      double c = 0, p = 0, sp = 0, np = 0;
      for (std::size_t k = bins_[b].first; k < bins_[b].second; ++k) {
        // The transforms of the two real signals out of the one of both.
        const std::complex<double> z = buffer_[k];
        // With z = x + iy, the mirrored bin's conjugate is x - iy, as real signals have
        // conjugate-symmetric spectra; half the sum is x, and -i/2 times the difference is y. Bin
        // 0 is its own mirror, and size_ - 0 would lie past the end.
        const std::complex<double> w = std::conj(buffer_[k == 0 ? 0 : size_ - k]);
        const std::complex<double> x = 0.5 * (z + w);
        const std::complex<double> y = std::complex<double>(0, -0.5) * (z - w);
        c += std::abs(x);
        p += std::abs(y);
        sp += std::norm(x);
        np += std::norm(x - y);
      }
      powers_[2 * b] += sp;
      powers_[2 * b + 1] += np;
      if (c <= 0) continue;
      // Compares summed magnitudes, so a pure phase error does not show in d, though it does in
      // np. With c = 10 and p = 9 the ratio is 100 / 1, or 20 dB; equal sums would divide by zero
      // and take the upper limit instead.
      const double d = c - p;
      const double db =
          d == 0 ? kFrameDbHigh
                 : std::clamp(10 * std::log10(c * c / (d * d)), kFrameDbLow, kFrameDbHigh);
      const double weight = std::pow(c, kBandWeight);
      weights += weight;
      weighted += weight * db;
    }
    if (weights <= 0) return;
    ++counted_;
    sum_ += weighted / weights;
  }

  void transform() noexcept {
    const std::size_t n = size_;
    // j counts with its bits reversed: for n = 8 it is 4, 2, 6 at i = 1, 2, 3. The test i < j
    // swaps each pair once; a second swap would undo the first.
    for (std::size_t i = 1, j = 0; i < n; ++i) {
      std::size_t bit = n >> 1;
      for (; j & bit; bit >>= 1) j ^= bit;
      j ^= bit;
      if (i < j) std::swap(buffer_[i], buffer_[j]);
    }
    for (std::size_t len = 2; len <= n; len <<= 1) {
      const std::size_t step = n / len;
      for (std::size_t i = 0; i < n; i += len) {
        for (std::size_t k = 0; k < len / 2; ++k) {
          // k * step picks the root for this length from the table made for size_. The upper half
          // is written first, since it needs the old lower value.
          const std::complex<double> t = twiddle_[k * step] * buffer_[i + k + len / 2];
          buffer_[i + k + len / 2] = buffer_[i + k] - t;
          buffer_[i + k] += t;
        }
      }
    }
  }

  // Must stay declared before length_, which the constructor sets from it.
  std::size_t hop_;
  std::size_t length_;
  std::size_t size_;
  std::vector<double> window_;
  std::vector<double> source_;
  std::vector<double> decoded_;
  std::vector<std::complex<double>> buffer_;
  std::vector<std::complex<double>> twiddle_;
  std::vector<std::pair<std::size_t, std::size_t>> bins_;
  std::size_t at_ = 0;
  std::uint64_t seen_ = 0;
};

// Rate 0 leaves impl_ null: add then does nothing, the counts are 0, and the mean and bands are
// empty.
WeightedSnr::WeightedSnr(std::uint32_t rate)
    : impl_(rate > 0 ? std::make_unique<Impl>(rate) : nullptr) {}
WeightedSnr::~WeightedSnr() = default;
WeightedSnr::WeightedSnr(WeightedSnr&&) noexcept = default;
WeightedSnr& WeightedSnr::operator=(WeightedSnr&&) noexcept = default;

void WeightedSnr::add(std::int64_t source, std::int64_t decoded) noexcept {
  if (impl_) impl_->add(source, decoded);
}

std::uint64_t WeightedSnr::frames() const noexcept {
  return impl_ ? impl_->frames_ : 0;
}

std::uint64_t WeightedSnr::counted() const noexcept {
  return impl_ ? impl_->counted_ : 0;
}

std::optional<double> WeightedSnr::mean_db() const noexcept {
  if (!impl_ || impl_->counted_ == 0) return std::nullopt;
  return impl_->sum_ / static_cast<double>(impl_->counted_);
}

// Though const, this rewrites the shared bands_: calls from two threads must not overlap, and a
// span from an earlier call shows the new values.
std::span<const WeightedSnr::Band> WeightedSnr::bands() const noexcept {
  if (!impl_) return {};
  impl_->fill_bands();
  return impl_->bands_;
}

class Measure::Impl {
 public:
  Impl(std::size_t frameLength, std::size_t worstFrom, std::uint32_t rate)
      : segmental(frameLength, worstFrom), weighted(rate) {}

  Sums all;
  Sums steady;
  Peak peak;
  Peak steadyPeak;
  std::int64_t cross = 0;  // exact: 104,857,600 products below 2^30 stay below 2^57
  SegmentalSnr segmental;
  WeightedSnr weighted;
};

Measure::Measure(std::size_t frameLength, std::size_t worstFrom, std::uint32_t rate)
    : impl_(std::make_unique<Impl>(frameLength, worstFrom, rate)) {}
Measure::~Measure() = default;
Measure::Measure(Measure&&) noexcept = default;
Measure& Measure::operator=(Measure&&) noexcept = default;

bool Measure::add(std::int64_t source, std::int64_t decoded) noexcept {
  Impl& m = *impl_;
  // Read before all.add raises the count, so the first pair has index 0. steadyPeak too is given
  // positions counted from the stream's start.
  const auto at = static_cast<std::size_t>(m.all.samples);
  m.all.add(source, decoded);
  m.peak.add(source, decoded, at);
  if (at >= kSteadyFrom) {
    m.steady.add(source, decoded);
    m.steadyPeak.add(source, decoded, at);
    m.cross += source * decoded;
  }
  m.weighted.add(source, decoded);
  // True when this pair closed a segmental frame, which segmental().last() then describes.
  return m.segmental.add(source, decoded);
}

const Sums& Measure::all() const noexcept {
  return impl_->all;
}
const Sums& Measure::steady() const noexcept {
  return impl_->steady;
}
const Peak& Measure::peak() const noexcept {
  return impl_->peak;
}
const Peak& Measure::steady_peak() const noexcept {
  return impl_->steadyPeak;
}
const SegmentalSnr& Measure::segmental() const noexcept {
  return impl_->segmental;
}
const WeightedSnr& Measure::weighted() const noexcept {
  return impl_->weighted;
}
std::int64_t Measure::steady_cross() const noexcept {
  return impl_->cross;
}

ADP_END_NAMESPACE
