/*
 * Pins the values derived from the architecture: the flags, limits and log level of a profile, and
 * the timings table built from it. ProfileFor and TimingsFor take the architecture as input, so
 * every row is checked on any build machine; ThisBuild looks at the profile of the running binary
 * instead. The remaining cases cover the processor restriction and the override text.
 */
#include "optimization/profile.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <thread>

#include "optimization/profile_internal.h"
#include "optimization/timings.h"

namespace sonarch::optimization {
namespace {

TEST(ProfileTest, TablePerArchitecture) {
  struct Case {
    const char* arch;
    std::string name;
    bool arm, arm64, armhf, amd64;
    int cpuLimitOf8, buffer;
    const char* logLevel;
  };
  // "armhf" is reported as "arm", while "armel" lacks the hard-float flag and so keeps all 8
  // processors and the 2048 buffer. "arm64" sets IsARM as well as IsARM64. An unknown name is kept
  // as it is and gets the same limits as amd64.
  const Case cases[] = {
      {"arm", "arm", true, false, true, false, 1, 1024, "WARNING"},
      {"armhf", "arm", true, false, true, false, 1, 1024, "WARNING"},
      {"armel", "arm", true, false, false, false, 8, 2048, "WARNING"},
      {"arm64", "arm64", true, true, false, false, 2, 2048, "WARNING"},
      {"amd64", "amd64", false, false, false, true, 8, 4096, "INFO"},
      {"riscv64", "riscv64", false, false, false, false, 8, 4096, "INFO"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arch);
    const Profile p = ProfileFor(c.arch);
    EXPECT_EQ(p.Architecture, c.name);
    EXPECT_EQ(p.IsARM, c.arm);
    EXPECT_EQ(p.IsARM64, c.arm64);
    EXPECT_EQ(p.IsARMHF, c.armhf);
    EXPECT_EQ(p.IsAMD64, c.amd64);
    EXPECT_EQ(p.GetCPULimit(8), c.cpuLimitOf8);
    EXPECT_EQ(p.GetBufferSize(), c.buffer);
    EXPECT_EQ(p.GetLogLevel(), c.logLevel);
  }
}

// The expected values depend on the compile target; on a target outside both branches only the
// identity check at the end runs.
TEST(ProfileTest, ThisBuild) {
  const Profile& p = GetProfile();
#if defined(__x86_64__)
  EXPECT_EQ(p.Architecture, "amd64");
  EXPECT_TRUE(p.IsAMD64);
  EXPECT_EQ(GetCPULimit(), machineProcessors());  // no limit
  EXPECT_EQ(GetBufferSize(), 4096);
  EXPECT_EQ(GetLogLevel(), "INFO");
#elif defined(__arm__) && defined(__ARM_PCS_VFP)
  EXPECT_EQ(p.Architecture, "arm");
  EXPECT_EQ(GetCPULimit(), 1);
#endif
  // Both calls must give the same object, not an equal copy.
  EXPECT_EQ(&p, &GetProfile());
}

TEST(ProfileTest, RestrictToProcessorsLimitsTheThread) {
  // On a thread of its own, so the test process keeps its processors.
  int before = 0, after = 0;
  base::Error err;
  // The join comes before the variables are read, so the thread's writes are visible and need no
  // lock.
  std::thread([&] {
    before = machineProcessors();
    err = restrictToProcessors(1);
    after = machineProcessors();
  }).join();
  ASSERT_FALSE(err) << err.message();
  EXPECT_GE(before, 1);
  // Holds even if the machine has one processor, where before is 1 too.
  EXPECT_EQ(after, 1);
}

TEST(TimingsTest, ArmLengthensStartupAndLoading) {
  const Timings arm = TimingsFor(ProfileFor("arm"));
  const Timings other = TimingsFor(ProfileFor("amd64"));
  struct Case {
    const char* name;
    // A pointer to member lets one loop read the same field from both tables.
    Millis Timings::*field;
    int armMs, otherMs;
  };
  const Case cases[] = {
      {"restoreDelay", &Timings::restoreDelay, 3000, 2000},
      {"channelLoadPause", &Timings::channelLoadPause, 100, 0},
      {"scheduleStartDelay", &Timings::scheduleStartDelay, 3000, 2000},
      {"schedulePreArmPause", &Timings::schedulePreArmPause, 500, 0},
      {"saveStatePause", &Timings::saveStatePause, 50, 0},
      {"stateCheckInterval", &Timings::stateCheckInterval, 10000, 10000},
      {"smbRetryInterval", &Timings::smbRetryInterval, 30000, 30000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ((arm.*c.field).count(), c.armMs);
    EXPECT_EQ((other.*c.field).count(), c.otherMs);
  }
  // arm64 counts as ARM too.
  EXPECT_EQ(TimingsFor(ProfileFor("arm64")).restoreDelay.count(), 3000);
}

TEST(TimingsTest, OverrideText) {
  Timings t;
  // The blank after the comma is trimmed and does not become part of the name.
  EXPECT_EQ(ApplyTimingsOverride(t, "smbRetryInterval=2000, stateCheckInterval=500"), "");
  EXPECT_EQ(t.smbRetryInterval.count(), 2000);
  EXPECT_EQ(t.stateCheckInterval.count(), 500);
  const std::string problems =
      ApplyTimingsOverride(t, "nosuch=1,stopGrace=abc,stopGrace=-1,restoreDelay,,autoRestartDelay=7");
  // Four items are reported in their order: an unknown name, a value that is no number, a negative
  // one and one without "=". The empty item between the two commas is passed over silently, and
  // the valid last item still takes effect.
  EXPECT_EQ(problems, R"("nosuch=1", "stopGrace=abc", "stopGrace=-1", "restoreDelay")");
  EXPECT_EQ(t.stopGrace.count(), 5000);  // unchanged
  EXPECT_EQ(t.autoRestartDelay.count(), 7);
  // Sizes and counts take plain numbers under the same rules.
  EXPECT_EQ(ApplyTimingsOverride(t, "eventLogMaxEntries=50,ftpStoreReserveBytes=1048576"), "");
  EXPECT_EQ(t.eventLogMaxEntries, 50);
  EXPECT_EQ(t.ftpStoreReserveBytes, 1048576);
  EXPECT_EQ(ApplyTimingsOverride(t, "eventLogMaxEntries=-3"), R"("eventLogMaxEntries=-3")");
  // Still 50 from the earlier call, as a rejected value leaves the field alone.
  EXPECT_EQ(t.eventLogMaxEntries, 50);
}

TEST(TimingsTest, SetForTestReplacesTheTable) {
  // Starts from the current table so that the fields not set here keep their values.
  Timings t = GetTimings();
  t.stateCheckInterval = Millis(123);
  SetTimingsForTest(t);
  EXPECT_EQ(GetTimings().stateCheckInterval.count(), 123);
}

}  // namespace
}  // namespace sonarch::optimization
