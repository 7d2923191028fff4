/*
 * Builds the coded file from source data: the coded bytes first, then zeros up to the file's
 * length. The convert calls see all the data at once and fill the caller's span; convert_source
 * first sizes a new file from the source's length. StreamConvert takes the data in pieces, keeps
 * the coder states between them and hands the result on through its put function. Its calls go in
 * order: take as often as needed, then finish with the file length.
 */
#include <adp/adpcm.h>
#include <adp/file.h>

#include <algorithm>
#include <array>
#include <memory>
#include <utility>

ADP_BEGIN_NAMESPACE

namespace {

// `coder` is encode or anything with its contract.
template <class CoderFn>
void convert_with(std::span<std::uint8_t> file, std::span<const std::byte> data, CoderFn&& coder) {
  const std::size_t coded = coded_bytes({0, data.size(), file.size()});
  coder(file.first(coded), data);
  std::fill(file.begin() + static_cast<std::ptrdiff_t>(coded), file.end(), std::uint8_t{0});
}

}  // namespace

void convert(std::span<std::uint8_t> file, std::span<const std::byte> data,
             unsigned threads) noexcept {
  convert_with(file, data, [threads](std::span<std::uint8_t> dst, std::span<const std::byte> src) {
    encode_parallel(dst, src, threads);
  });
}

void convert(std::span<std::uint8_t> file, std::span<const std::byte> data, const Coder& coder) {
  convert_with(file, data, coder);
}

std::span<const std::byte> source_data(std::span<const std::byte> source) noexcept {
  // A source shorter than the header gives an empty view at its end; without the min, subspan
  // would start out of range.
  return source.subspan(std::min<std::size_t>(source.size(), kHeaderBytes),
                        layout_for(source.size()).dataBytes);
}

std::vector<std::uint8_t> convert_source(std::span<const std::byte> source, unsigned threads) {
  std::vector<std::uint8_t> file(layout_for(source.size()).fileBytes);
  convert(file, source_data(source), threads);
  return file;
}

std::vector<std::uint8_t> convert_source(std::span<const std::byte> source, const Coder& coder) {
  std::vector<std::uint8_t> file(layout_for(source.size()).fileBytes);
  convert(file, source_data(source), coder);
  return file;
}

class StreamConvert::Impl {
 public:
  // An empty buffer would make n zero in code and zeros, and their loops would not end, so it
  // holds at least one byte.
  Impl(Put put, std::size_t bufferBytes)
      : put_(std::move(put)), buffer_(std::max<std::size_t>(bufferBytes, 1)) {}

  // The bytes count as gone even when put_ refuses them: used_ returns to 0, and stopped_ keeps
  // put_ from being called again.
  bool flush() {
    if (used_ > 0 && !stopped_ && !put_(std::span(buffer_).first(used_))) stopped_ = true;
    used_ = 0;
    return !stopped_;
  }

  // A coded byte takes 4 data bytes. With 6 of 8 buffer bytes used, 5 bytes from 20 of data go as
  // 2 (8 data bytes), a flush, then 3 (12). Where src runs out first, the rest codes as silence.
  bool code(std::span<const std::byte> src, std::size_t bytes) {
    while (bytes > 0) {
      const std::size_t n = std::min(buffer_.size() - used_, bytes);
      const std::size_t read = std::min(src.size(), 4 * n);
      encode_from(std::span(buffer_).subspan(used_, n), src.first(read), 0, a_, b_);
      src = src.subspan(read);
      used_ += n;
      coded_ += n;
      bytes -= n;
      if (used_ == buffer_.size() && !flush()) return false;
    }
    return true;
  }

  bool zeros(std::size_t bytes) {
    while (bytes > 0) {
      const std::size_t n = std::min(buffer_.size() - used_, bytes);
      std::fill_n(buffer_.begin() + static_cast<std::ptrdiff_t>(used_), n, std::uint8_t{0});
      used_ += n;
      coded_ += n;
      bytes -= n;
      if (used_ == buffer_.size() && !flush()) return false;
    }
    return true;
  }

  // Data beyond data_room are dropped without a failure, and taken_ counts only what is kept.
  // Three bytes and then six code two bytes: one completes the pending pair, four go straight
  // through and one waits.
  bool take(std::span<const std::byte> data) {
    if (stopped_) return false;
    data = data.first(
        static_cast<std::size_t>(std::min<std::uint64_t>(data.size(), data_room(taken_))));
    taken_ += data.size();
    if (pendingBytes_ > 0) {
      const std::size_t n = std::min(pending_.size() - pendingBytes_, data.size());
      std::copy_n(data.begin(), n, pending_.begin() + static_cast<std::ptrdiff_t>(pendingBytes_));
      pendingBytes_ += n;
      data = data.subspan(n);
      if (pendingBytes_ < pending_.size()) return true;
      pendingBytes_ = 0;
      if (!code(pending_, 1)) return false;
    }
    const std::size_t whole = data.size() / 4 * 4;
    if (!code(data.first(whole), whole / 4)) return false;
    pendingBytes_ = data.size() - whole;
    std::copy_n(data.begin() + static_cast<std::ptrdiff_t>(whole), pendingBytes_, pending_.begin());
    return true;
  }

  bool finish(std::uint64_t fileLength) {
    const Layout layout = layout_for(fileLength);
    if (stopped_ || taken_ != layout.dataBytes) {
      stopped_ = true;
      return false;
    }
    // What convert codes; the data's own pairs never pass that count.
    const std::uint64_t coded = coded_bytes(layout);
    if (pendingBytes_ > 0 && !code(std::span(pending_).first(pendingBytes_), 1)) return false;
    pendingBytes_ = 0;
    // Silence has to pass through the coder from the current states, as in convert; plain zeros
    // belong only after the coded part.
    if (coded_ < coded && !code({}, static_cast<std::size_t>(coded - coded_))) return false;
    if (!zeros(tail_bytes(layout)) || !flush()) return false;
    stopped_ = true;  // the file is complete
    return true;
  }

  std::uint64_t taken() const noexcept { return taken_; }

 private:
  Put put_;
  std::vector<std::uint8_t> buffer_;
  std::size_t used_ = 0;
  std::array<std::byte, 4> pending_{};  // a pair of samples not complete yet
  std::size_t pendingBytes_ = 0;
  std::uint64_t taken_ = 0;
  std::uint64_t coded_ = 0;
  CoderState a_;
  CoderState b_;
  // Set by a failed put_ and by a completed finish alike: either way take and finish return false
  // from then on.
  bool stopped_ = false;
};

StreamConvert::StreamConvert(Put put, std::size_t bufferBytes)
    : impl_(std::make_unique<Impl>(std::move(put), bufferBytes)) {}
StreamConvert::~StreamConvert() = default;
StreamConvert::StreamConvert(StreamConvert&& other) noexcept = default;
StreamConvert& StreamConvert::operator=(StreamConvert&& other) noexcept = default;

bool StreamConvert::take(std::span<const std::byte> data) {
  return impl_->take(data);
}

bool StreamConvert::finish(std::uint64_t fileLength) {
  return impl_->finish(fileLength);
}

std::uint64_t StreamConvert::taken() const noexcept {
  return impl_->taken();
}

ADP_END_NAMESPACE
