// The parallel coder gives the one-thread bytes whatever the split, the guesses and the thread
// count, including when the repair has to run and when paths never meet; and the job's thread
// count follows ADPENC_THREADS.
#include <adp/adpcm.h>
#include <adp/file.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "internal.h"
#include "model.h"
#include "signals.h"
#include "threads.h"
#include "workdir.h"

namespace {

std::span<const std::byte> as_bytes(const std::vector<std::uint8_t>& v) {
  return std::as_bytes(std::span(v));
}

std::vector<std::uint8_t> one_thread(const std::vector<std::uint8_t>& area, std::size_t bytes) {
  std::vector<std::uint8_t> out(bytes);
  adp::encode(out, as_bytes(area));
  return out;
}

std::vector<std::uint8_t> parallel(const std::vector<std::uint8_t>& area, std::size_t bytes,
                                   unsigned threads, const adp::internal::ChunkPlan& plan,
                                   adp::internal::RepairCount* count = nullptr) {
  std::vector<std::uint8_t> out(bytes, 0xEE);
  const adp::internal::RepairCount c =
      adp::internal::encode_chunks(out, as_bytes(area), threads, plan);
  if (count != nullptr) *count = c;
  return out;
}

std::vector<std::uint8_t> full_scale_per_state(std::size_t samples) {
  std::vector<std::int16_t> s(samples);
  for (std::size_t i = 0; i < samples; ++i) s[i] = i / 2 % 2 ? 32767 : -32768;
  return signals::to_bytes(s);
}

TEST(Parallel, SameBytesForEverySplitAndGuess) {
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
    const auto want = one_thread(s.area, bytes);
    ASSERT_EQ(want, model::encode_area(s.area, static_cast<int>(s.area.size())));
    for (const unsigned threads : {2u, 3u, 8u}) {
      for (const std::size_t chunk : {0u, 1u, 2u, 3u, 7u, 100u, 5000u}) {
        for (const std::size_t warmup : {0u, 1u, 100u}) {
          for (const adp::CoderState& guess : guesses) {
            SCOPED_TRACE(::testing::Message()
                         << threads << " threads, chunks of " << chunk << ", warm-up " << warmup
                         << ", guess " << guess.prediction << "/" << guess.stepIndex);
            ASSERT_EQ(parallel(s.area, bytes, threads, {chunk, warmup, guess}), want);
          }
        }
      }
    }
  }
}

TEST(Parallel, BadGuessesAreRepaired) {
  const auto area = signals::to_bytes(signals::music(200'000, 34));
  const std::size_t bytes = area.size() / 2;
  adp::internal::RepairCount count;
  const auto got = parallel(area, bytes, 4, {1000, 0, {0, 0, 7}}, &count);
  EXPECT_EQ(got, one_thread(area, bytes));
  EXPECT_EQ(count.chunks, 200u);
  // Starting at the bottom of the range with the smallest step is wrong for every chunk but
  // the first, and on music the paths meet quickly.
  EXPECT_EQ(count.repaired, 199u);
  EXPECT_EQ(count.unmet, 0u);
  EXPECT_GT(count.recoded, 0u);
  EXPECT_LT(count.recoded, bytes / 2);
  // A warm-up before each chunk makes the guesses right, or nearly.
  const auto warmed = parallel(area, bytes, 4, {1000, 1024, {0, 0, 7}}, &count);
  EXPECT_EQ(warmed, one_thread(area, bytes));
  EXPECT_LT(count.repaired, 10u);
}

TEST(Parallel, PathsThatNeverMeetAreRecodedWhole) {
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
  adp::internal::RepairCount count;
  const auto got = parallel(area, bytes, 2, {half, 0, guess}, &count);
  EXPECT_EQ(got, one_thread(area, bytes));
  EXPECT_EQ(count.chunks, 2u);
  EXPECT_EQ(count.unmet, 1u);
  EXPECT_EQ(count.recoded, bytes - half);
}

TEST(Parallel, TinyAndOddSizes) {
  const auto area = signals::random_bytes(200, 35);
  for (std::size_t bytes = 0; bytes <= 60; ++bytes) {
    for (const unsigned threads : {1u, 2u, 64u}) {
      SCOPED_TRACE(::testing::Message() << bytes << " bytes, " << threads << " threads");
      // Samples past the area code as silence here too.
      const std::vector<std::uint8_t> head(area.begin(),
                                           area.begin() + static_cast<std::ptrdiff_t>(bytes));
      ASSERT_EQ(parallel(head, bytes, threads, {1, 0, {300, 5, 11}}), one_thread(head, bytes));
      ASSERT_EQ(parallel(head, bytes, threads, {}), one_thread(head, bytes));
    }
  }
}

TEST(Job, ConvertIsTheSameOnAnyThreadCount) {
  for (const std::size_t size : {0u, 1u, 3u, 100u, 5001u, 300000u}) {
    SCOPED_TRACE(size);
    const auto data = signals::to_bytes(signals::music(size / 2, 36));
    std::vector<std::uint8_t> one(size / 4 + 21);
    adp::adp_convert(one, as_bytes(data), 1);
    for (const unsigned threads : {2u, 15u}) {
      std::vector<std::uint8_t> many(one.size(), 0xEE);
      adp::adp_convert(many, as_bytes(data), threads);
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
  const std::size_t big = adp::kParallelBytes;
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
    EXPECT_EQ(adp::coder_threads(c.data, c.cap, c.hardware), c.want);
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
