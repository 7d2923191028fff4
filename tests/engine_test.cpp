// The parallel engine (encoder/engine.h) against the plain model (tests/support/model.h):
// in memory, as encode_parallel uses it, and as adpenc's pipeline reads a file and writes its
// coded file in slices or reads a pipe. The bytes are the model's whatever the slices, the
// split into parts, the guesses and the thread count, including when the repair has to run and
// when paths never meet; the pipeline opens the coded file only after the first slice is read,
// and a failed read or write stops it; adpenc's thread count follows ADPENC_THREADS.
#include "engine.h"

#include <adp/adpcm.h>
#include <adp/file.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "adpenc/pipeline.h"
#include "common/threads.h"
#include "model.h"
#include "signals.h"
#include "workdir.h"

namespace {

using adp::internal::PartCount;
using adp::internal::PartPlan;
using adpenc::Failure;

std::span<const std::byte> as_bytes(const std::vector<std::uint8_t>& v) {
  return std::as_bytes(std::span(v));
}

// The model's bytes for `bytes` coded bytes over `area` (silence past it).
std::vector<std::uint8_t> model_bytes(const std::vector<std::uint8_t>& area, std::size_t bytes) {
  std::vector<std::uint8_t> out = model::encode_area(area, static_cast<int>(2 * bytes));
  out.resize(bytes);
  return out;
}

std::vector<std::uint8_t> in_memory(const std::vector<std::uint8_t>& area, std::size_t bytes,
                                    const PartPlan& plan, PartCount* count = nullptr) {
  std::vector<std::uint8_t> out(bytes, 0xEE);
  const PartCount c = adp::internal::code_parts(out, as_bytes(area), plan);
  if (count != nullptr) *count = c;
  return out;
}

PartPlan plan_of(unsigned threads, std::size_t parts, std::size_t warmup, adp::CoderState guess,
                 std::size_t slice = PartPlan{}.sliceBytes) {
  PartPlan plan;
  plan.threads = threads;
  plan.parts = parts;
  plan.sliceBytes = slice;
  plan.warmupBytes = warmup;
  plan.guess = guess;
  return plan;
}

std::vector<std::uint8_t> full_scale_per_state(std::size_t samples) {
  std::vector<std::int16_t> s(samples);
  for (std::size_t i = 0; i < samples; ++i) s[i] = i / 2 % 2 ? 32767 : -32768;
  return signals::to_bytes(s);
}

TEST(Engine, ModelBytesForEverySplitGuessSliceAndThreadCount) {
  struct Signal {
    const char* what;
    std::vector<std::uint8_t> area;
  };
  const Signal signals[] = {
      {"music", signals::to_bytes(signals::music(12'000, 31))},
      {"loud music", signals::to_bytes(signals::music(12'000, 32, 80'000))},
      {"random bytes", signals::random_bytes(24'001, 33)},
      {"full scale in each state", full_scale_per_state(12'000)},
  };
  const adp::CoderState guesses[] = {{256, 16, 36}, {0, 0, 7}, {511, 37, 252}};
  for (const Signal& s : signals) {
    SCOPED_TRACE(s.what);
    const std::size_t bytes = (s.area.size() + 1) / 2;
    const auto want = model_bytes(s.area, bytes);
    std::vector<std::uint8_t> plain(bytes);
    adp::encode(plain, as_bytes(s.area));
    ASSERT_EQ(plain, want);
    for (const unsigned threads : {2u, 3u, 8u}) {
      // Parts of every byte, of a few bytes, of odd sizes, and the default split.
      for (const std::size_t parts :
           {std::size_t{0}, std::size_t{1}, std::size_t{2}, std::size_t{3}, bytes / 5000 + 1,
            bytes / 100, bytes / 7, bytes / 3, bytes / 2, bytes}) {
        for (const std::size_t warmup : {0u, 1u, 100u}) {
          for (const adp::CoderState& guess : guesses) {
            for (const std::size_t slice : {std::size_t{4}, std::size_t{1} << 24}) {
              SCOPED_TRACE(::testing::Message()
                           << threads << " threads, " << parts << " parts, warm-up " << warmup
                           << ", guess " << guess.prediction << "/" << guess.stepIndex << ", slice "
                           << slice);
              ASSERT_EQ(in_memory(s.area, bytes, plan_of(threads, parts, warmup, guess, slice)),
                        want);
            }
          }
        }
      }
    }
  }
}

TEST(Engine, BadGuessesAreRepaired) {
  const auto area = signals::to_bytes(signals::music(200'000, 34));
  const std::size_t bytes = area.size() / 2;
  const auto want = model_bytes(area, bytes);
  PartCount count;
  EXPECT_EQ(in_memory(area, bytes, plan_of(4, 200, 0, {0, 0, 7}), &count), want);
  EXPECT_EQ(count.parts, 200u);
  // Starting at the bottom of the range with the smallest step is wrong for every part but
  // the first, and on music the paths meet quickly.
  EXPECT_EQ(count.repaired, 199u);
  EXPECT_EQ(count.unmet, 0u);
  EXPECT_GT(count.recoded, 0u);
  EXPECT_LT(count.recoded, bytes / 2);
  // A warm-up before each part makes the guesses right, or nearly.
  EXPECT_EQ(in_memory(area, bytes, plan_of(4, 200, 1024, {0, 0, 7}), &count), want);
  EXPECT_LT(count.repaired, 10u);
}

TEST(Engine, PathsThatNeverMeetAreRecodedWhole) {
  // Full scale alternating in each state keeps the step index at 36 and 37, and from some
  // states the prediction then cycles without ever falling in with the true path.
  const auto area = full_scale_per_state(400'000);
  const std::size_t bytes = area.size() / 4;  // the data alone, no silence after it
  const std::size_t half = bytes / 2;
  const adp::CoderState truthAtHalf = [&] {
    adp::CoderState s;
    for (std::size_t k = 0; k < half; ++k)
      adp::encode_sample(s, adp::sample_at(as_bytes(area), 2 * k));
    return s;
  }();
  // Find a guess whose path, by the model, never meets the true one of state A (state B sees
  // the same samples, so the same holds for it).
  auto never_meets = [&](adp::CoderState guess) {
    model::State t{truthAtHalf.prediction, truthAtHalf.stepIndex, truthAtHalf.step};
    model::State g{guess.prediction, guess.stepIndex, guess.step};
    for (std::size_t k = half; k < bytes; ++k) {
      const int s = adp::sample_at(as_bytes(area), 2 * k);
      model::code_one(t, s);
      model::code_one(g, s);
      if (t.prediction == g.prediction && t.stepIndex == g.stepIndex) return false;
    }
    return true;
  };
  adp::CoderState guess;
  bool found = false;
  for (std::int16_t p = 0; p <= 511 && !found; p = static_cast<std::int16_t>(p + 7)) {
    for (const std::int32_t index : {36, 37}) {
      guess = {p, index, adp::stepsizeTable[index]};
      if (guess != truthAtHalf && never_meets(guess)) {
        found = true;
        break;
      }
    }
  }
  ASSERT_TRUE(found) << "no guess that never meets: the premise of this test is gone";
  PartCount count;
  EXPECT_EQ(in_memory(area, bytes, plan_of(2, 2, 0, guess), &count), model_bytes(area, bytes));
  EXPECT_EQ(count.parts, 2u);
  EXPECT_EQ(count.unmet, 1u);
  EXPECT_EQ(count.recoded, bytes - half);
}

TEST(Engine, TinyAndOddSizesOnAnyThreadCount) {
  const auto area = signals::random_bytes(200, 35);
  for (std::size_t bytes = 0; bytes <= 60; ++bytes) {
    for (const unsigned threads : {1u, 2u, 64u}) {
      SCOPED_TRACE(::testing::Message() << bytes << " bytes, " << threads << " threads");
      // Samples past the area code as silence here too.
      const std::vector<std::uint8_t> head(area.begin(),
                                           area.begin() + static_cast<std::ptrdiff_t>(bytes));
      const auto want = model_bytes(head, bytes);
      ASSERT_EQ(in_memory(head, bytes, plan_of(threads, bytes, 0, {300, 5, 11}, 4)), want);
      ASSERT_EQ(in_memory(head, bytes, adp::internal::whole_parts(threads)), want);
      std::vector<std::uint8_t> out(bytes, 0xEE);
      adp::encode_parallel(out, as_bytes(head), threads);
      ASSERT_EQ(out, want);
    }
  }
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
class MemoryData final : public adpenc::DataSource {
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
class MemoryStream final : public adpenc::DataStream {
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
class MemorySink final : public adpenc::CodedSink {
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

TEST(Pipeline, FileIsTheWholeConversionForAnySliceSplitAndThreadCount) {
  std::size_t checked = 0;
  for (const std::size_t slice : {4u, 100u, 1024u}) {
    for (const std::size_t length : lengths_around(slice, static_cast<std::uint32_t>(slice))) {
      const auto source = source_of(length, static_cast<std::uint32_t>(length));
      const auto want = model::model_file(source);
      for (const unsigned threads : {1u, 2u, 3u, 7u}) {
        for (const std::size_t parts : {std::size_t{0}, std::size_t{1}, std::size_t{2 * threads},
                                        std::size_t{2 * threads + 1}}) {
          for (const bool positioned : {true, false}) {
            SCOPED_TRACE(::testing::Message()
                         << "length " << length << ", slice " << slice << ", " << threads
                         << " threads, " << parts << " parts, positioned " << positioned);
            MemoryData data(source);
            MemorySink sink(positioned, [&] { return data.reads(); });
            PartPlan plan;
            plan.threads = threads;
            plan.parts = parts;
            plan.sliceBytes = slice;
            // Small warm-ups from a far guess make the repair run on short sources too.
            plan.warmupBytes = length % 3 == 0 ? 0 : 7;
            plan.guess = {0, 0, 7};
            ASSERT_EQ(adpenc::stream_file(length, data, sink, plan), Failure::none);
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

TEST(Pipeline, RepairRunsAndPartsThatNeverMeetAreCodedAgainWhole) {
  // Music with guesses at the bottom of the range: every part but the first is repaired, and
  // the paths meet.
  const auto music = source_of(44 + 400'000, 5);
  MemoryData data(music);
  MemorySink sink(true, [&] { return data.reads(); });
  PartPlan plan;
  plan.threads = 4;
  plan.parts = 8;
  plan.sliceBytes = 4096;
  plan.warmupBytes = 0;
  plan.guess = {0, 0, 7};
  PartCount count;
  ASSERT_EQ(adpenc::stream_file(music.size(), data, sink, plan, &count), Failure::none);
  EXPECT_EQ(sink.file, model::model_file(music));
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
    PartPlan defaults;
    defaults.threads = threads;
    ASSERT_EQ(adpenc::stream_file(longer.size(), longerData, longerSink, defaults, &count),
              Failure::none);
    EXPECT_EQ(longerSink.file, model::model_file(longer));
    EXPECT_EQ(count.parts, parts) << threads << " threads";
  }

  // Full scale alternating in each state keeps the step index at 36 and 37, where the paths
  // from some states cycle without ever meeting the true one.
  std::vector<std::int16_t> samples(300'000);
  for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = i / 2 % 2 ? 32767 : -32768;
  auto loud = std::vector<std::uint8_t>(44, 0);
  const auto bytes = signals::to_bytes(samples);
  loud.insert(loud.end(), bytes.begin(), bytes.end());
  const auto want = model::model_file(loud);
  std::size_t unmet = 0;
  for (std::int16_t p = 0; p <= 511; p = static_cast<std::int16_t>(p + 23)) {
    MemoryData loudData(loud);
    MemorySink loudSink(true, [&] { return loudData.reads(); });
    plan.threads = 2;
    plan.parts = 4;
    plan.guess = {p, 37, adp::stepsizeTable[37]};
    ASSERT_EQ(adpenc::stream_file(loud.size(), loudData, loudSink, plan, &count), Failure::none);
    ASSERT_EQ(loudSink.file, want) << "guess " << p;
    unmet += count.unmet;
  }
  EXPECT_GT(unmet, 0u) << "no guess that never meets: the premise of this case is gone";
}

TEST(Pipeline, PipeIsTheWholeConversionAndGivesItsLength) {
  for (const std::size_t slice : {4u, 100u, 4096u}) {
    for (const std::size_t length : lengths_around(slice, static_cast<std::uint32_t>(slice + 1))) {
      SCOPED_TRACE(::testing::Message() << "length " << length << ", slice " << slice);
      const auto source = source_of(length, static_cast<std::uint32_t>(length) + 9);
      MemoryStream in(source, static_cast<std::uint32_t>(length));
      MemorySink sink(false, [&] { return in.reads(); });
      std::uint64_t got = 0;
      ASSERT_EQ(adpenc::stream_pipe(in, sink, slice, got), Failure::none);
      EXPECT_EQ(got, length);
      ASSERT_EQ(sink.file, model::model_file(source));
      EXPECT_EQ(sink.opens, 1);
      EXPECT_FALSE(sink.writesBeforeOpen);
      EXPECT_FALSE(sink.outOfOrder);
    }
  }
}

TEST(Pipeline, FailuresStopThePipeline) {
  const auto source = source_of(44 + 300'001, 7);
  // How many reads and writes a whole run makes, so that failures can be put anywhere in it.
  MemoryData probe(source);
  MemorySink probeSink(true, [&] { return probe.reads(); });
  PartPlan plan;
  plan.threads = 3;
  plan.parts = 6;
  plan.sliceBytes = 4000;
  ASSERT_EQ(adpenc::stream_file(source.size(), probe, probeSink, plan), Failure::none);
  const std::size_t reads = probe.reads();
  const std::size_t writes = probeSink.writes;
  ASSERT_GT(reads, 20u);
  ASSERT_GT(writes, 20u);

  for (const std::size_t at : {std::size_t{1}, std::size_t{2}, reads / 2, reads}) {
    SCOPED_TRACE(::testing::Message() << "read " << at << " of " << reads << " fails");
    MemoryData data(source, at);
    MemorySink sink(true, [&] { return data.reads(); });
    EXPECT_EQ(adpenc::stream_file(source.size(), data, sink, plan), Failure::read);
    // A source that cannot give its first slice never has the coded file opened.
    EXPECT_EQ(sink.opens, at == 1 ? 0 : 1);
  }
  for (const std::size_t at : {std::size_t{1}, writes / 2, writes}) {
    SCOPED_TRACE(::testing::Message() << "write " << at << " of " << writes << " fails");
    MemoryData data(source);
    MemorySink sink(
        true, [&] { return data.reads(); }, at);
    EXPECT_EQ(adpenc::stream_file(source.size(), data, sink, plan), Failure::write);
  }
  for (const Failure f : {Failure::open, Failure::write}) {
    MemoryData data(source);
    MemorySink sink(
        true, [&] { return data.reads(); }, 0, f);
    EXPECT_EQ(adpenc::stream_file(source.size(), data, sink, plan), f);
    EXPECT_EQ(sink.writes, 0u);
    EXPECT_EQ(data.reads(), 1u);
  }

  // The same through a pipe.
  MemoryStream probeStream(source, 1);
  MemorySink probePipeSink(false, [&] { return probeStream.reads(); });
  std::uint64_t length = 0;
  ASSERT_EQ(adpenc::stream_pipe(probeStream, probePipeSink, 4000, length), Failure::none);
  const std::size_t pipeReads = probeStream.reads();
  for (const std::size_t at : {std::size_t{1}, std::size_t{2}, pipeReads / 2, pipeReads}) {
    SCOPED_TRACE(::testing::Message() << "pipe read " << at << " of " << pipeReads << " fails");
    MemoryStream in(source, 1, at);
    MemorySink sink(false, [&] { return in.reads(); });
    EXPECT_EQ(adpenc::stream_pipe(in, sink, 4000, length), Failure::read);
    // The same read sizes as the whole run: open came after its first slice.
    EXPECT_EQ(sink.opens, at <= probePipeSink.readsAtOpen ? 0 : 1);
  }
  for (const std::size_t at : {std::size_t{1}, probePipeSink.writes}) {
    MemoryStream in(source, 1);
    MemorySink sink(
        false, [&] { return in.reads(); }, at);
    EXPECT_EQ(adpenc::stream_pipe(in, sink, 4000, length), Failure::write);
  }
}

TEST(Pipeline, SliceSizesKeepMemoryBounded) {
  for (const unsigned threads : {1u, 2u, 15u, 64u, 1000u}) {
    SCOPED_TRACE(threads);
    const std::size_t slice = adpenc::slice_bytes_for(threads);
    EXPECT_EQ(slice % 4, 0u);
    EXPECT_GE(slice, 16u << 10);
    EXPECT_LE(slice, 128u << 10);
    // Two slices and the coded bytes of four for each, on each thread.
    if (threads <= 64) {
      EXPECT_LE(4 * slice * threads, 8u << 20);
    }
  }
}

TEST(Job, ConvertIsTheSameOnAnyThreadCount) {
  for (const std::size_t size : {0u, 1u, 3u, 100u, 5001u, 300000u}) {
    SCOPED_TRACE(size);
    const auto data = signals::to_bytes(signals::music(size / 2, 36));
    std::vector<std::uint8_t> one(size / 4 + 21);
    adp::convert(one, as_bytes(data), 1);
    for (const unsigned threads : {2u, 15u}) {
      std::vector<std::uint8_t> many(one.size(), 0xEE);
      adp::convert(many, as_bytes(data), threads);
      EXPECT_EQ(many, one);
    }
  }
}

TEST(Job, ThreadCount) {
  struct Case {
    std::size_t data;
    const char* cap;
    unsigned hardware;
    unsigned want;
  };
  const std::size_t big = common::kParallelBytes;
  const Case cases[] = {
      {big - 1, nullptr, 8, 1},  // small sources: one thread
      {big, nullptr, 8, 8},
      {big, nullptr, 0, 1},  // hardware count unknown
      {big, "1", 8, 1},
      {big, "3", 8, 3},
      {big, "64", 8, 8},
      {big, "03", 8, 3},
      {big - 1, "8", 8, 1},
      // Anything that is not a whole number from 1 on counts as unset.
      {big, "", 8, 8},
      {big, "0", 8, 8},
      {big, "-2", 8, 8},
      {big, "2x", 8, 8},
      {big, " 2", 8, 8},
      {big, "two", 8, 8},
      {big, "99999999999999999999999", 8, 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.data << " bytes, cap '" << (c.cap ? c.cap : "unset")
                                      << "', " << c.hardware << " hardware threads");
    EXPECT_EQ(common::coder_threads(c.data, c.cap, c.hardware), c.want);
  }
}

// Threads are bounded by half the room memory leaves: by the memory in use each takes, and under
// an address-space limit by its stack and heap arena too; never fewer than one.
TEST(Threads, MemoryBoundsTheThreads) {
  constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
  struct Case {
    unsigned wanted;
    std::uint64_t resident;  // each
    common::MemoryRoom room;
    std::uint64_t stack;
    unsigned want;
  };
  const Case cases[] = {
      {64, 2 * kMiB, {0, 0}, 8 * kMiB, 64},                 // nothing known: as asked
      {1024, 2 * kMiB, {0, 20000 * kMiB}, 8 * kMiB, 1024},  // room to spare
      {1024, 2 * kMiB, {0, 1000 * kMiB}, 8 * kMiB, 250},    // 500 MiB for them
      {64, 2 * kMiB, {740 * kMiB, 0}, 8 * kMiB, 5},         // 370 MiB of 74 MiB each
      {64, 2 * kMiB, {740 * kMiB, 100 * kMiB}, 8 * kMiB, 5},
      {64, 2 * kMiB, {740 * kMiB, 10 * kMiB}, 8 * kMiB, 2},  // in use is the tighter
      {64, 2 * kMiB, {100 * kMiB, 0}, 900 * kMiB, 1},        // no stack fits: the caller's own
      {64, 2 * kMiB, {1, 1}, 8 * kMiB, 1},
      {0, 2 * kMiB, {0, 0}, 8 * kMiB, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << c.wanted << " wanted, room " << c.room.address << " / " << c.room.resident);
    EXPECT_EQ(common::threads_memory_allows(c.wanted, c.resident, c.room, c.stack), c.want);
  }
}

// The built program on a source big enough to be coded in parallel, with and without a cap.
class JobProgram : public workdir::WorkDir {};

TEST_F(JobProgram, SameFileForAnyThreadCount) {
  ASSERT_EQ(sh(std::string(GENSOURCE_PATH) + " 9000001 src.wav").status, 0);
  auto coded = [&](const std::string& env, const std::string& tag) {
    const workdir::Result r = sh(env + " '" + ADPENC_PATH + "' src.wav " + tag);
    EXPECT_EQ(r.status, 0) << env << "\n" << r.out << r.err;
    return workdir::slurp(dir_ / (tag + ".dat"));
  };
  const std::string one = coded("ADPENC_THREADS=1", "one");
  EXPECT_EQ(one.size(), 9'000'001u / 4 + 10);
  EXPECT_EQ(coded("env -u ADPENC_THREADS", "all"), one);
  EXPECT_EQ(coded("ADPENC_THREADS=3", "three"), one);
  EXPECT_EQ(coded("ADPENC_THREADS=junk", "junk"), one);
}

}  // namespace
