#include <adp/measure.h>

#include <cmath>

namespace adp {

std::optional<double> snr_db(const Sums& s) noexcept {
  if (s.signal == 0 && s.noise == 0) return std::nullopt;
  if (s.noise == 0) return INFINITY;
  if (s.signal == 0) return -INFINITY;
  return 10.0 * std::log10(static_cast<double>(s.signal) / static_cast<double>(s.noise));
}

}  // namespace adp
