#include <adp/measure.h>

#include <algorithm>
#include <cmath>

ADP_BEGIN_NAMESPACE

std::optional<double> snr_db(const Sums& s) noexcept {
  if (s.signal == 0 && s.noise == 0) return std::nullopt;
  if (s.noise == 0) return INFINITY;
  if (s.signal == 0) return -INFINITY;
  return 10.0 * std::log10(static_cast<double>(s.signal) / static_cast<double>(s.noise));
}

void SegmentalSnr::end_frame() noexcept {
  last_.start = static_cast<std::size_t>(frames_) * length_;
  last_.db.reset();
  ++frames_;
  if (static_cast<double>(frame_.signal) >= kFrameFloor * static_cast<double>(frame_.samples)) {
    // Above the floor the signal is not zero, so the SNR is a number or +infinity.
    last_.db = std::clamp(*snr_db(frame_), kFrameDbLow, kFrameDbHigh);
    ++counted_;
    sum_ += *last_.db;
    const auto end = worst_.begin() + static_cast<std::ptrdiff_t>(worstCount_);
    const auto at = std::upper_bound(worst_.begin(), end, *last_.db,
                                     [](double db, const FrameSnr& f) { return db < *f.db; });
    if (last_.start >= worstFrom_ && at != worst_.end()) {
      if (worstCount_ < kWorst) ++worstCount_;
      std::move_backward(at, worst_.begin() + static_cast<std::ptrdiff_t>(worstCount_ - 1),
                         worst_.begin() + static_cast<std::ptrdiff_t>(worstCount_));
      *at = last_;
    }
  }
  frame_ = Sums{};
}

std::optional<double> SegmentalSnr::mean_db() const noexcept {
  if (counted_ == 0) return std::nullopt;
  return sum_ / static_cast<double>(counted_);
}

ADP_END_NAMESPACE
