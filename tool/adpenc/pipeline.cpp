#include "adpenc/pipeline.h"

#include <adp/file.h>

#include <algorithm>
#include <memory>
#include <new>
#include <vector>

namespace adpenc {

namespace {

constexpr std::uint8_t kZeros[64] = {};

// A file read and written at offsets, for the engine.
class FileParts final : public adp::internal::PartIo {
 public:
  FileParts(DataSource& data, CodedSink& sink) : data_(data), sink_(sink) {}

  std::span<const std::byte> read(std::size_t offset, std::span<std::byte> into) override {
    if (!data_.read_at(offset, into)) return {};
    return into;
  }
  // The coded file is made only once the source has given its first slice.
  Order begin() override {
    opened_ = sink_.open();
    if (opened_ != Failure::none) return Order::failed;
    return sink_.positioned() ? Order::any : Order::in_order;
  }
  bool write(std::size_t at, std::span<const std::uint8_t> bytes) override {
    return sink_.write_at(at, bytes);
  }
  Failure opened() const { return opened_; }

 private:
  DataSource& data_;
  CodedSink& sink_;
  Failure opened_ = Failure::none;
};

// Reads until `into` is full or the stream ends: how many bytes, or -1 on an error.
std::ptrdiff_t fill(DataStream& in, std::span<std::byte> into) {
  std::size_t got = 0;
  while (got < into.size()) {
    const std::ptrdiff_t n = in.read(into.subspan(got));
    if (n < 0) return -1;
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return static_cast<std::ptrdiff_t>(got);
}

}  // namespace

Failure stream_file(std::uint64_t length, DataSource& data, CodedSink& sink,
                    const adp::internal::PartPlan& plan, adp::internal::PartCount* count) {
  const adp::Layout layout = adp::layout_for(length);
  // Bytes that code samples; the rest of the file is 0x00.
  const std::size_t coded = adp::coded_bytes(layout);
  FileParts parts(data, sink);
  switch (adp::internal::code_parts(coded, layout.dataBytes, parts, plan, count)) {
    case adp::internal::PartsDone::ok:
      break;
    case adp::internal::PartsDone::read_failed:
    case adp::internal::PartsDone::no_memory:
      return Failure::read;
    case adp::internal::PartsDone::begin_failed:
      return parts.opened();
    case adp::internal::PartsDone::write_failed:
      return Failure::write;
  }
  for (std::size_t at = coded; at < layout.fileBytes;) {
    const std::size_t n = std::min(sizeof kZeros, layout.fileBytes - at);
    if (!sink.write_at(at, {kZeros, n})) return Failure::write;
    at += n;
  }
  return Failure::none;
}

Failure stream_pipe(DataStream& source, CodedSink& sink, std::size_t sliceBytes,
                    std::uint64_t& length) {
  const std::size_t slice = std::max<std::size_t>(4, sliceBytes / 4 * 4);
  const std::unique_ptr<std::byte[]> data(new (std::nothrow) std::byte[slice]);
  if (!data) return Failure::read;

  std::byte header[adp::kHeaderBytes];
  const std::ptrdiff_t headerBytes = fill(source, header);
  if (headerBytes < 0) return Failure::read;
  const bool whole = headerBytes == static_cast<std::ptrdiff_t>(adp::kHeaderBytes);
  std::uint64_t total = 0;  // data bytes read
  auto next = [&]() -> std::ptrdiff_t {
    if (!whole) return 0;
    const std::ptrdiff_t got = fill(
        source, {data.get(),
                 static_cast<std::size_t>(std::min<std::uint64_t>(slice, adp::data_room(total)))});
    if (got > 0) total += static_cast<std::uint64_t>(got);
    return got;
  };
  std::ptrdiff_t got = next();
  if (got < 0) return Failure::read;
  if (const Failure f = sink.open(); f != Failure::none) return f;

  // The library's converter codes the data in order and writes the silence and the tail; the
  // sink takes its bytes in order.
  std::uint64_t at = 0;
  adp::StreamConvert convert(
      [&](std::span<const std::uint8_t> bytes) {
        const bool ok = sink.write_at(at, bytes);
        at += bytes.size();
        return ok;
      },
      slice / 4 * adp::internal::kSlicesPerWrite);
  // A full slice may have more after it; the last one is short (or empty).
  for (;;) {
    if (!convert.take({data.get(), static_cast<std::size_t>(got)})) return Failure::write;
    if (static_cast<std::size_t>(got) < slice) break;
    got = next();
    if (got < 0) return Failure::read;
  }
  length = whole ? adp::kHeaderBytes + total : static_cast<std::uint64_t>(headerBytes);
  return convert.finish(length) ? Failure::none : Failure::write;
}

std::size_t slice_bytes_for(unsigned threads) noexcept {
  // Each thread holds two slices and the coded bytes of kSlicesPerWrite slices for each: four
  // slices' worth.
  constexpr std::size_t kBudget = 8 << 20;
  constexpr std::size_t kUnit = 16 << 10;
  const std::size_t perThread = 2 * (1 + adp::internal::kSlicesPerWrite / 4);
  const std::size_t fit = kBudget / (perThread * std::max(threads, 1u)) / kUnit * kUnit;
  return std::clamp<std::size_t>(fit, kUnit, 128 << 10);
}

}  // namespace adpenc
