/*
 * Turns the compiler's target macros into an architecture name, the name into flags, and the flags
 * into a few limits. GetProfile builds the result once and keeps it; the free functions answer
 * from it. OptimizeProcessors applies the processor limit through the scheduler's affinity mask.
 * machineProcessors counts that same mask, so a count taken after the narrowing gives the smaller
 * number.
 */
#include "optimization/profile.h"

#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/log.h"
#include "base/vformat.h"
#include "optimization/profile_internal.h"

namespace sonarch::optimization {

int Profile::GetCPULimit(int machine) const {
  if (IsARM64) return 2;
  if (IsARMHF) return 1;
  // An armel build has IsARM but neither flag tested above, so it keeps all its processors.
  return machine;
}

int Profile::GetBufferSize() const {
  if (IsARM64) return 2048;
  if (IsARMHF) return 1024;
  if (IsARM) return 2048;
  return 4096;
}

std::string Profile::GetLogLevel() const { return IsARM ? "WARNING" : "INFO"; }

Profile ProfileFor(std::string_view arch) {
  Profile p;
  if (arch == "arm" || arch == "armhf") {
    p.Architecture = "arm";
    p.IsARM = p.IsARMHF = true;
  } else if (arch == "armel") {  // 32-bit ARM with soft floating point
    p.Architecture = "arm";
    p.IsARM = true;
  } else if (arch == "arm64") {
    p.Architecture = "arm64";
    p.IsARM = p.IsARM64 = true;
  } else if (arch == "amd64") {
    p.Architecture = "amd64";
    p.IsAMD64 = true;
  } else {
    p.Architecture = std::string(arch);
  }
  return p;
}

std::string buildArchitecture() {
#if defined(__aarch64__)
  return "arm64";
#elif defined(__arm__) && defined(__ARM_PCS_VFP)
  // Tested before plain __arm__, which hard-float builds define too.
  return "armhf";
#elif defined(__arm__)
  return "armel";
#elif defined(__x86_64__)
  return "amd64";
#elif defined(__i386__)
  return "386";
#elif defined(__riscv) && __riscv_xlen == 64
  return "riscv64";
#else
  return "unknown";
#endif
}

int machineProcessors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return n;
  }
  // The affinity call fails when the kernel's mask is larger than cpu_set_t; the online count then
  // stands in, or 1 if that is unknown too.
  const long n = sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<int>(n) : 1;
}

base::Error restrictToProcessors(int limit) {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) {
    return base::Errorf("sched_getaffinity: {}", std::strerror(errno));
  }
  cpu_set_t chosen;
  CPU_ZERO(&chosen);
  int taken = 0;
  // Takes the lowest-numbered allowed processors: with 2, 3 and 5 allowed and a limit of 2, it
  // picks 2 and 3. Starting from the current mask means a restriction set from outside is not
  // widened.
  for (int cpu = 0; cpu < CPU_SETSIZE && taken < limit; ++cpu) {
    if (CPU_ISSET(cpu, &allowed)) {
      CPU_SET(cpu, &chosen);
      ++taken;
    }
  }
  if (taken == 0) return base::Error("no processor to run on");
  if (sched_setaffinity(0, sizeof chosen, &chosen) != 0) {
    return base::Errorf("sched_setaffinity: {}", std::strerror(errno));
  }
  return base::NoError();
}

const Profile& GetProfile() {
  // The profile is never freed, so references to it stay valid even while other statics are
  // destroyed at exit.
  static const Profile* profile = [] {
    auto* p = new Profile(ProfileFor(buildArchitecture()));
    base::Logf("Architecture detected: {}", p->Architecture);
    base::Logf("Optimizations: ARM={}, ARM64={}, ARMHF={}, AMD64={}", base::FormatBool(p->IsARM),
               base::FormatBool(p->IsARM64), base::FormatBool(p->IsARMHF), base::FormatBool(p->IsAMD64));
    return p;
  }();
  return *profile;
}

void detectArchitecture() { GetProfile(); }

int GetCPULimit() { return GetProfile().GetCPULimit(machineProcessors()); }
int GetBufferSize() { return GetProfile().GetBufferSize(); }
std::string GetLogLevel() { return GetProfile().GetLogLevel(); }

void OptimizeProcessors() {
  static bool done = false;  // acts once; main calls it before any other thread exists
  if (done || !GetProfile().IsARM) return;
  // Set before the attempt, so a failed one is not repeated.
  done = true;
  const int limit = GetCPULimit();
  if (base::Error err = restrictToProcessors(limit)) {
    base::Logf("ARM optimization: failed to limit processors to {}: {}", limit, err);
    return;
  }
  base::Logf("ARM optimization: using at most {} CPU(s)", limit);
}

}  // namespace sonarch::optimization
