// Arbitrary bytes through the naive model, the fast coder, the parallel engine in memory, the
// whole file-to-file path and adpenc's pipeline of slices over the engine (from a file and from
// a pipe); all must agree to the byte. The first bytes choose how the engine splits and
// guesses, so that short inputs also make it repair.
#include <adp/adpcm.h>
#include <adp/file.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <span>
#include <vector>

#include "adpenc/pipeline.h"
#include "engine.h"
#include "model.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

// The source in memory, as a file and as a pipe that gives `chunk` bytes at a time.
struct Source final : adpenc::DataSource, adpenc::DataStream {
  Source(std::span<const std::byte> bytes, std::size_t readSize) : all(bytes), chunk(readSize) {}
  std::span<const std::byte> all;
  std::size_t chunk;
  std::size_t at = 0;
  bool read_at(std::uint64_t offset, std::span<std::byte> into) override {
    const auto data = adp::source_data(all);
    if (offset > data.size() || into.size() > data.size() - offset) return false;
    std::copy_n(data.begin() + static_cast<std::ptrdiff_t>(offset), into.size(), into.begin());
    return true;
  }
  std::ptrdiff_t read(std::span<std::byte> into) override {
    const std::size_t n = std::min({into.size(), all.size() - at, chunk});
    std::copy_n(all.begin() + static_cast<std::ptrdiff_t>(at), n, into.begin());
    at += n;
    return static_cast<std::ptrdiff_t>(n);
  }
};

struct Sink final : adpenc::CodedSink {
  std::vector<std::uint8_t> file;
  std::mutex mutex;
  bool opened = false;
  bool inOrder;
  explicit Sink(bool positioned) : inOrder(!positioned) {}
  adpenc::Failure open() override {
    opened = true;
    return adpenc::Failure::none;
  }
  bool positioned() const override { return !inOrder; }
  bool write_at(std::uint64_t offset, std::span<const std::uint8_t> bytes) override {
    const std::lock_guard lock(mutex);
    check(opened && (!inOrder || offset == file.size()));
    if (file.size() < offset + bytes.size()) file.resize(offset + bytes.size(), 0xEE);
    std::copy(bytes.begin(), bytes.end(), file.begin() + static_cast<std::ptrdiff_t>(offset));
    return true;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  const std::vector<std::uint8_t> source(bytes, bytes + size);
  const auto src = std::as_bytes(std::span(source));

  // The whole job, as a file of these bytes would be converted.
  check(adp::convert_source(src) == model::model_file(source));

  // The coders on the same bytes as a sample area.
  const std::vector<std::uint8_t> want = model::encode_area(source, static_cast<int>(size));
  std::vector<std::uint8_t> got(want.size());
  adp::encode(got, src);
  check(got == want);

  if (size < 4) return 0;
  // The parallel engine in memory, in parts of any size.
  adp::internal::PartPlan plan;
  plan.threads = 2 + bytes[0] % 4;
  plan.parts = bytes[1] % 64 == 0 ? 0 : want.size() / (bytes[1] % 64) + 1;
  plan.sliceBytes = bytes[0] % 2 == 0 ? plan.sliceBytes : 4 * (1 + bytes[2] % 64);
  plan.warmupBytes = bytes[2] % 4 == 0 ? 0 : bytes[2] % 128;
  const std::int32_t index = bytes[3] % 38;
  plan.guess = {static_cast<std::int16_t>(bytes[3] * 2 + bytes[2] % 2), index,
                adp::stepsizeTable[index]};
  std::vector<std::uint8_t> split(want.size(), 0xEE);
  adp::internal::code_parts(split, src, plan);
  check(split == want);

  // adpenc's pipeline over the same engine, from a file and from a pipe, in slices of 4 to 256
  // bytes.
  const std::vector<std::uint8_t> file = adp::convert_source(src);
  adp::internal::PartPlan stream = plan;
  stream.threads = 1 + bytes[0] % 3;
  stream.parts = bytes[1] % 9;
  stream.sliceBytes = 4 * (1 + bytes[2] % 64);
  for (const bool positioned : {true, false}) {
    Source in(src, 1 + bytes[3] % 97);
    Sink out(positioned);
    check(adpenc::stream_file(size, in, out, stream) == adpenc::Failure::none);
    check(out.file == file);
  }
  Source pipe(src, 1 + bytes[3] % 97);
  Sink piped(false);
  std::uint64_t length = 0;
  check(adpenc::stream_pipe(pipe, piped, stream.sliceBytes, length) == adpenc::Failure::none);
  check(length == size && piped.file == file);
  return 0;
}
