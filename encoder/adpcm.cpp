// The stream: each 16-bit sample is cut to a 9-bit level and coded as a 4-bit difference
// (a sign bit and three magnitude bits) against a running prediction, with a step size that
// adapts through a 38-entry table. Two independent states alternate, one for even samples
// and one for odd, and each byte packs one code of each, even sample in the low nibble. The
// coder tracks exactly what the decoder will reconstruct, so the prediction never drifts.
#include "adpcm.h"

namespace adp {

void encode(std::span<std::uint8_t> dst, std::span<const std::byte> src) noexcept {
  CoderState a;
  CoderState b;
  for (std::size_t k = 0; k < dst.size(); ++k) {
    const std::uint8_t lo = encode_sample(a, sample_at(src, 2 * k));
    const std::uint8_t hi = encode_sample(b, sample_at(src, 2 * k + 1));
    dst[k] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
}

}  // namespace adp
