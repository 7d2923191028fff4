// Arbitrary bytes through the naive model, the fast coder, the parallel coder and the whole
// file-to-file path; all must agree to the byte. The first bytes choose how the parallel
// coder splits and guesses, so that short inputs also make it repair.
#include <adp/adpcm.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "internal.h"
#include "layout.h"
#include "model.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  const std::vector<std::uint8_t> source(bytes, bytes + size);
  const auto src = std::as_bytes(std::span(source));

  // The whole job, as a file of these bytes would be converted.
  check(adp::adp_convert_source(src) == model::literal_file(source));

  // The coders on the same bytes as a sample area.
  const std::vector<std::uint8_t> want = model::encode_area(source, static_cast<int>(size));
  std::vector<std::uint8_t> got(want.size());
  adp::encode(got, src);
  check(got == want);

  if (size < 4) return 0;
  const unsigned threads = 2 + bytes[0] % 4;
  adp::internal::ChunkPlan plan;
  plan.chunkBytes = bytes[1] % 64;
  plan.warmupBytes = bytes[2] % 4 == 0 ? 0 : bytes[2] % 128;
  const std::int32_t index = bytes[3] % 38;
  plan.guess = {static_cast<std::int16_t>(bytes[3] * 2 + bytes[2] % 2), index,
                adp::stepsizeTable[index]};
  std::vector<std::uint8_t> split(want.size(), 0xEE);
  adp::internal::encode_chunks(split, src, threads, plan);
  check(split == want);
  return 0;
}
