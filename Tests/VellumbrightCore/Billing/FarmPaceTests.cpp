/*
 * Checks how fast the render farm works, judged from finished jobs, and how many GPU seconds one
 * second of film takes. The pace averages the newest usable jobs and gives nothing with fewer than
 * five. The per-second figure uses that pace when there is one, then falls back on GPU entries in
 * the billing ledger, and last on a fixed default. Both sources need five samples, so several
 * tests place four good ones beside others that must not count.
 */
#include "VellumbrightCore/Billing/NativeFarmPace.hpp"

#include <gtest/gtest.h>

#include "TestSupport/ChapterLibrary.hpp"
#include "VellumbrightCore/Billing/NativeBillingLedger.hpp"

namespace vb {
namespace {

using nlohmann::json;

class FarmPaceTest : public ::testing::Test {
 protected:
  // A completed job alone on its own server: its share is its whole run.
  void sample(const std::string& id, std::optional<double> end, double seconds, double film) {
    // The job id doubles as the server id, so no two samples share a server and split its time.
    json job = {{"_id", id},           {"kind", "render"},          {"status", "completed"},
                {"serverID", id},      {"runningSince", 0.0},       {"plan", {{"duration", film}}}};
    // Without a completion time the run begins at 0 and this is the only end mark in the job, so
    // it still spans the given seconds.
    job["checkedAt"] = seconds;
    if (end) {
      job["completedAt"] = *end;
      job["runningSince"] = *end - seconds;
    }
    engine.command({{"insert", "native_render_jobs"}, {"documents", json::array({job})}});
  }
  // The defaults make an entry that counts as a sample. Tests change the unit, step or film length
  // to make one that doesn't.
  void gpuEntry(const std::string& id, double units, std::optional<double> film, const std::string& unit = "GPU seconds",
                NativeCostStep step = NativeCostStep::video) {
    NativeBillingEntry entry(id, 1, "s", step, NativeDataLocation::cloud, "Vast.ai", "render", units, unit, 0, 0);
    entry.filmSeconds = film;
    engine.command({{"insert", "native_billing"}, {"documents", json::array({ledgerDocument(entry)})}});
  }

  test::ChapterLibrary library;
  NativeEngine& engine = *library.engine;
};

// The second argument limits how many jobs are looked at, so a limit of 4 can never reach the
// required five. The runs last 100 to 500 seconds, 300 on average, and 300 / 5 film seconds is 60.
TEST_F(FarmPaceTest, PaceNeedsMoreThanFourSamples) {
  for (int i = 0; i < 5; ++i) sample("j" + std::to_string(i), 1000.0 + i, 100.0 * (i + 1), 5);
  EXPECT_EQ(farmPace(engine, 4), std::nullopt);
  EXPECT_EQ(farmPace(engine, 0), std::nullopt);
  EXPECT_EQ(farmPace(engine, 200), (NativeFarmPace{300, 60, 5}));
}

// With a limit of 5 only the new jobs of 10 seconds count. With 8 the average is (5 × 10 + 3 ×
// 1000) / 8 = 381.25, which rules out a median. The job without a completion time is still a
// sample, as the total of 9 shows.
TEST_F(FarmPaceTest, NewestSamplesCountAndJobsWithoutCompletionSortLast) {
  for (int i = 0; i < 5; ++i) sample("new" + std::to_string(i), 2000.0 + i, 10, 1);
  sample("undated", std::nullopt, 1000, 1);
  for (int i = 0; i < 3; ++i) sample("old" + std::to_string(i), 100.0 + i, 1000, 1);
  EXPECT_EQ(farmPace(engine, 5), (NativeFarmPace{10, 10, 5}));
  EXPECT_EQ(farmPace(engine, 8), (NativeFarmPace{(50 + 3000) / 8.0, (50 + 3000) / 8.0, 8}));
  const auto all = farmPace(engine, 200);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->takes, 9);
}

TEST_F(FarmPaceTest, JobsThatAreNoSampleArePassedOver) {
  // One short of the minimum: if any job below were counted, there would be five and a pace would
  // come back.
  for (int i = 0; i < 4; ++i) sample("j" + std::to_string(i), 1000.0 + i, 100, 5);
  // Passed over in turn: a failed job, a film length of 0, no plan, a job rendered by a cloud
  // provider, and a run that starts and ends at the same moment.
  const std::vector<json> passed = {
      {{"_id", "failed"}, {"kind", "render"}, {"status", "failed"}, {"serverID", "x"}, {"runningSince", 0}, {"completedAt", 9}, {"plan", {{"duration", 5}}}},
      {{"_id", "no-film"}, {"kind", "render"}, {"status", "completed"}, {"serverID", "y"}, {"runningSince", 0}, {"completedAt", 9}, {"plan", {{"duration", 0}}}},
      {{"_id", "no-plan"}, {"kind", "render"}, {"status", "completed"}, {"serverID", "z"}, {"runningSince", 0}, {"completedAt", 9}},
      {{"_id", "cloud"}, {"kind", "render"}, {"status", "completed"}, {"serverID", "fal"}, {"runningSince", 0}, {"completedAt", 9}, {"plan", {{"duration", 5}, {"provider", "fal"}}}},
      {{"_id", "zero-share"}, {"kind", "render"}, {"status", "completed"}, {"serverID", "w"}, {"runningSince", 9}, {"completedAt", 9}, {"plan", {{"duration", 5}}}},
  };
  engine.command({{"insert", "native_render_jobs"}, {"documents", passed}});
  EXPECT_EQ(farmPace(engine, 200), std::nullopt);
}

TEST_F(FarmPaceTest, GpuSecondsPerFilmSecondFallsBackOnTheLedgerThenTheDefault) {
  // Four usable entries of 90 / 3 = 30, one too few. The next four each break one condition: no
  // film length, zero film length, another unit, another step. Were one of them counted, the
  // default of 60 would not come back.
  for (int i = 0; i < 4; ++i) gpuEntry("e" + std::to_string(i), 90, 3);
  gpuEntry("no-film", 1000, std::nullopt);
  gpuEntry("zero-film", 1000, 0.0);
  gpuEntry("instance", 1000, 3.0, "instance seconds");
  gpuEntry("images", 1000, 3.0, "GPU seconds", NativeCostStep::images);
  EXPECT_DOUBLE_EQ(gpuSecondsPerFilmSecond(engine), 60.0);
  // The fifth usable entry makes the ledger count, and the result drops from 60 to 30.
  gpuEntry("e4", 90, 3);
  EXPECT_DOUBLE_EQ(gpuSecondsPerFilmSecond(engine), 30.0);
  // Five finished jobs of 100 / 5 = 20 take precedence over the ledger's 30.
  for (int i = 0; i < 5; ++i) sample("j" + std::to_string(i), 1000.0 + i, 100, 5);
  EXPECT_DOUBLE_EQ(gpuSecondsPerFilmSecond(engine), 20.0);
}

}  // namespace
}  // namespace vb
