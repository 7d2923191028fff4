// adpenc's pipeline in memory: the coded file is adp_convert_source's for every length around
// the slice boundaries, every split into parts, thread count and guess, from a file or a pipe;
// the coded file is opened only after the first slice is read, and a failed read or write
// stops it.
#include <adp/file.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "pipeline.h"
#include "signals.h"

namespace {

using adp::Failure;

std::span<const std::byte> as_bytes(const std::vector<std::uint8_t>& v) {
  return std::as_bytes(std::span(v));
}

// Music with a full-scale stretch, so that the coder clamps and the guesses go wrong.
std::vector<std::uint8_t> source_of(std::size_t length, std::uint32_t seed) {
  std::vector<std::int16_t> samples = signals::music(length / 2 + 1, seed);
  for (std::size_t i = samples.size() / 3; i < samples.size() / 3 + 300 && i < samples.size(); ++i)
    samples[i] = i / 2 % 2 ? 32767 : -32768;
  std::vector<std::uint8_t> bytes = signals::to_bytes(samples);
  bytes.resize(length);
  return bytes;
}

// A file in memory; the `failAt`-th read (counting from 1) fails.
class MemoryData final : public adp::DataSource {
 public:
  explicit MemoryData(const std::vector<std::uint8_t>& source, std::size_t failAt = 0)
      : data_(adp::source_data(as_bytes(source))), failAt_(failAt) {}
  bool read_at(std::uint64_t offset, std::span<std::byte> into) override {
    const std::size_t n = ++reads_;
    if (n == failAt_) return false;
    if (offset > data_.size() || into.size() > data_.size() - offset) return false;
    std::copy_n(data_.begin() + static_cast<std::ptrdiff_t>(offset), into.size(), into.begin());
    return true;
  }
  std::size_t reads() const { return reads_.load(); }

 private:
  std::span<const std::byte> data_;
  std::size_t failAt_;
  std::atomic<std::size_t> reads_{0};
};

// A pipe in memory that gives reads of random sizes; the `failAt`-th read fails.
class MemoryStream final : public adp::DataStream {
 public:
  MemoryStream(const std::vector<std::uint8_t>& source, std::uint32_t seed, std::size_t failAt = 0)
      : source_(source), rng_(seed), failAt_(failAt) {}
  std::ptrdiff_t read(std::span<std::byte> into) override {
    if (++reads_ == failAt_) return -1;
    const std::size_t left = source_.size() - at_;
    const std::size_t n = std::min({into.size(), left, std::size_t{1} + rng_() % 3000});
    std::copy_n(reinterpret_cast<const std::byte*>(source_.data()) + at_, n, into.begin());
    at_ += n;
    return static_cast<std::ptrdiff_t>(n);
  }
  std::size_t reads() const { return reads_; }

 private:
  const std::vector<std::uint8_t>& source_;
  std::mt19937 rng_;
  std::size_t failAt_;
  std::size_t at_ = 0;
  std::size_t reads_ = 0;
};

// The coded file in memory. Notes what came before open, and whether writes came in order.
class MemorySink final : public adp::CodedSink {
 public:
  MemorySink(bool positioned, std::function<std::size_t()> reads, std::size_t failAt = 0,
             Failure openFails = Failure::none)
      : positioned_(positioned), reads_(std::move(reads)), failAt_(failAt), openFails_(openFails) {}
  Failure open() override {
    ++opens;
    readsAtOpen = reads_();
    return openFails_;
  }
  bool positioned() const override { return positioned_; }
  bool write_at(std::uint64_t offset, std::span<const std::uint8_t> bytes) override {
    const std::lock_guard lock(mutex_);
    if (opens == 0) writesBeforeOpen = true;
    if (++writes == failAt_) return false;
    if (!positioned_ && offset != file.size()) outOfOrder = true;
    const std::size_t end = static_cast<std::size_t>(offset) + bytes.size();
    if (file.size() < end) file.resize(end, 0xEE);
    std::copy(bytes.begin(), bytes.end(), file.begin() + static_cast<std::ptrdiff_t>(offset));
    return true;
  }

  std::vector<std::uint8_t> file;
  int opens = 0;
  std::size_t readsAtOpen = 0;
  std::size_t writes = 0;
  bool writesBeforeOpen = false;
  bool outOfOrder = false;

 private:
  bool positioned_;
  std::function<std::size_t()> reads_;
  std::size_t failAt_;
  Failure openFails_;
  std::mutex mutex_;
};

// Lengths (header included) around multiples of the slice, and a few of no pattern.
std::vector<std::size_t> lengths_around(std::size_t slice, std::uint32_t seed) {
  std::vector<std::size_t> out = {0, 1, 43, 44, 45, 47, 48, 84, 85, 122, 123, 124, 125};
  for (const std::size_t k : {1u, 2u, 3u, 7u}) {
    for (int d = -5; d <= 5; ++d) out.push_back(44 + k * slice + static_cast<std::size_t>(d));
  }
  std::mt19937 rng(seed);
  for (int i = 0; i < 6; ++i) out.push_back(44 + rng() % (20 * slice));
  return out;
}

TEST(Stream, FileIsTheWholeConversionForAnySliceSplitAndThreadCount) {
  std::size_t checked = 0;
  for (const std::size_t slice : {4u, 100u, 1024u}) {
    for (const std::size_t length : lengths_around(slice, static_cast<std::uint32_t>(slice))) {
      const auto source = source_of(length, static_cast<std::uint32_t>(length));
      const auto want = adp::adp_convert_source(as_bytes(source));
      for (const unsigned threads : {1u, 2u, 3u, 7u}) {
        for (const std::size_t parts : {std::size_t{0}, std::size_t{1}, std::size_t{2 * threads},
                                        std::size_t{2 * threads + 1}}) {
          for (const bool positioned : {true, false}) {
            SCOPED_TRACE(::testing::Message()
                         << "length " << length << ", slice " << slice << ", " << threads
                         << " threads, " << parts << " parts, positioned " << positioned);
            MemoryData data(source);
            MemorySink sink(positioned, [&] { return data.reads(); });
            adp::StreamPlan plan;
            plan.threads = threads;
            plan.parts = parts;
            plan.sliceBytes = slice;
            // Small warm-ups from a far guess make the repair run on short sources too.
            plan.warmupBytes = length % 3 == 0 ? 0 : 7;
            plan.guess = {0, 0, 7};
            ASSERT_EQ(adp::stream_file(length, data, sink, plan), Failure::none);
            ASSERT_EQ(sink.file, want);
            EXPECT_EQ(sink.opens, 1);
            EXPECT_FALSE(sink.writesBeforeOpen);
            EXPECT_FALSE(sink.outOfOrder);
            // The first slice, and nothing else, was read before the coded file was opened.
            EXPECT_EQ(sink.readsAtOpen, length > adp::kHeaderBytes ? 1u : 0u);
            ++checked;
          }
        }
      }
    }
  }
  EXPECT_GT(checked, 2000u);
}

TEST(Stream, RepairRunsAndPartsThatNeverMeetAreCodedAgainWhole) {
  // Music with guesses at the bottom of the range: every part but the first is repaired, and
  // the paths meet.
  const auto music = source_of(44 + 400'000, 5);
  MemoryData data(music);
  MemorySink sink(true, [&] { return data.reads(); });
  adp::StreamPlan plan;
  plan.threads = 4;
  plan.parts = 8;
  plan.sliceBytes = 4096;
  plan.warmupBytes = 0;
  plan.guess = {0, 0, 7};
  adp::StreamCount count;
  ASSERT_EQ(adp::stream_file(music.size(), data, sink, plan, &count), Failure::none);
  EXPECT_EQ(sink.file, adp::adp_convert_source(as_bytes(music)));
  EXPECT_EQ(count.parts, 8u);
  EXPECT_EQ(count.repaired, 7u);
  EXPECT_EQ(count.unmet, 0u);
  EXPECT_GT(count.recoded, 0u);

  // By default, pairs of parts of at least 64 K coded bytes each, as many for every thread
  // where there are more pairs than threads: 500,021 coded bytes make 3 pairs.
  const auto longer = source_of(44 + 2'000'000, 6);
  for (const auto& [threads, parts] : {std::pair{4u, 6u}, std::pair{2u, 4u}, std::pair{1u, 2u}}) {
    MemoryData longerData(longer);
    MemorySink longerSink(true, [&] { return longerData.reads(); });
    adp::StreamPlan defaults;
    defaults.threads = threads;
    ASSERT_EQ(adp::stream_file(longer.size(), longerData, longerSink, defaults, &count),
              Failure::none);
    EXPECT_EQ(longerSink.file, adp::adp_convert_source(as_bytes(longer)));
    EXPECT_EQ(count.parts, parts) << threads << " threads";
  }

  // Full scale alternating in each state keeps the step index at 36 and 37, where the paths
  // from some states cycle without ever meeting the true one.
  std::vector<std::int16_t> samples(300'000);
  for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = i / 2 % 2 ? 32767 : -32768;
  auto loud = std::vector<std::uint8_t>(44, 0);
  const auto bytes = signals::to_bytes(samples);
  loud.insert(loud.end(), bytes.begin(), bytes.end());
  const auto want = adp::adp_convert_source(as_bytes(loud));
  std::size_t unmet = 0;
  for (std::int16_t p = 0; p <= 511; p = static_cast<std::int16_t>(p + 23)) {
    MemoryData loudData(loud);
    MemorySink loudSink(true, [&] { return loudData.reads(); });
    plan.threads = 2;
    plan.parts = 4;
    plan.guess = {p, 37, adp::stepsizeTable[37]};
    ASSERT_EQ(adp::stream_file(loud.size(), loudData, loudSink, plan, &count), Failure::none);
    ASSERT_EQ(loudSink.file, want) << "guess " << p;
    unmet += count.unmet;
  }
  EXPECT_GT(unmet, 0u) << "no guess that never meets: the premise of this case is gone";
}

TEST(Stream, PipeIsTheWholeConversionAndGivesItsLength) {
  for (const std::size_t slice : {4u, 100u, 4096u}) {
    for (const std::size_t length : lengths_around(slice, static_cast<std::uint32_t>(slice + 1))) {
      SCOPED_TRACE(::testing::Message() << "length " << length << ", slice " << slice);
      const auto source = source_of(length, static_cast<std::uint32_t>(length) + 9);
      MemoryStream in(source, static_cast<std::uint32_t>(length));
      MemorySink sink(false, [&] { return in.reads(); });
      std::uint64_t got = 0;
      ASSERT_EQ(adp::stream_pipe(in, sink, slice, got), Failure::none);
      EXPECT_EQ(got, length);
      ASSERT_EQ(sink.file, adp::adp_convert_source(as_bytes(source)));
      EXPECT_EQ(sink.opens, 1);
      EXPECT_FALSE(sink.writesBeforeOpen);
      EXPECT_FALSE(sink.outOfOrder);
    }
  }
}

TEST(Stream, FailuresStopThePipeline) {
  const auto source = source_of(44 + 300'001, 7);
  // How many reads and writes a whole run makes, so that failures can be put anywhere in it.
  MemoryData probe(source);
  MemorySink probeSink(true, [&] { return probe.reads(); });
  adp::StreamPlan plan;
  plan.threads = 3;
  plan.parts = 6;
  plan.sliceBytes = 4000;
  ASSERT_EQ(adp::stream_file(source.size(), probe, probeSink, plan), Failure::none);
  const std::size_t reads = probe.reads();
  const std::size_t writes = probeSink.writes;
  ASSERT_GT(reads, 20u);
  ASSERT_GT(writes, 20u);

  for (const std::size_t at : {std::size_t{1}, std::size_t{2}, reads / 2, reads}) {
    SCOPED_TRACE(::testing::Message() << "read " << at << " of " << reads << " fails");
    MemoryData data(source, at);
    MemorySink sink(true, [&] { return data.reads(); });
    EXPECT_EQ(adp::stream_file(source.size(), data, sink, plan), Failure::read);
    // A source that cannot give its first slice never has the coded file opened.
    EXPECT_EQ(sink.opens, at == 1 ? 0 : 1);
  }
  for (const std::size_t at : {std::size_t{1}, writes / 2, writes}) {
    SCOPED_TRACE(::testing::Message() << "write " << at << " of " << writes << " fails");
    MemoryData data(source);
    MemorySink sink(
        true, [&] { return data.reads(); }, at);
    EXPECT_EQ(adp::stream_file(source.size(), data, sink, plan), Failure::write);
  }
  for (const Failure f : {Failure::open, Failure::write}) {
    MemoryData data(source);
    MemorySink sink(
        true, [&] { return data.reads(); }, 0, f);
    EXPECT_EQ(adp::stream_file(source.size(), data, sink, plan), f);
    EXPECT_EQ(sink.writes, 0u);
    EXPECT_EQ(data.reads(), 1u);
  }

  // The same through a pipe.
  MemoryStream probeStream(source, 1);
  MemorySink probePipeSink(false, [&] { return probeStream.reads(); });
  std::uint64_t length = 0;
  ASSERT_EQ(adp::stream_pipe(probeStream, probePipeSink, 4000, length), Failure::none);
  const std::size_t pipeReads = probeStream.reads();
  for (const std::size_t at : {std::size_t{1}, std::size_t{2}, pipeReads / 2, pipeReads}) {
    SCOPED_TRACE(::testing::Message() << "pipe read " << at << " of " << pipeReads << " fails");
    MemoryStream in(source, 1, at);
    MemorySink sink(false, [&] { return in.reads(); });
    EXPECT_EQ(adp::stream_pipe(in, sink, 4000, length), Failure::read);
    // The same read sizes as the whole run: open came after its first slice.
    EXPECT_EQ(sink.opens, at <= probePipeSink.readsAtOpen ? 0 : 1);
  }
  for (const std::size_t at : {std::size_t{1}, probePipeSink.writes}) {
    MemoryStream in(source, 1);
    MemorySink sink(
        false, [&] { return in.reads(); }, at);
    EXPECT_EQ(adp::stream_pipe(in, sink, 4000, length), Failure::write);
  }
}

TEST(Stream, SliceSizesKeepMemoryBounded) {
  for (const unsigned threads : {1u, 2u, 15u, 64u, 1000u}) {
    SCOPED_TRACE(threads);
    const std::size_t slice = adp::slice_bytes_for(threads);
    EXPECT_EQ(slice % 4, 0u);
    EXPECT_GE(slice, 16u << 10);
    EXPECT_LE(slice, 128u << 10);
    // Two slices and the coded bytes of four for each, on each thread.
    if (threads <= 64) {
      EXPECT_LE(4 * slice * threads, 8u << 20);
    }
  }
}

}  // namespace
