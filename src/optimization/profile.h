#pragma once
// The platform profile: flags fixed by the architecture the program is built for, and the small
// routines derived from them. On the appliance (32-bit ARMv7 hard-float): "arm", ARM and ARMHF set.

#include <string>
#include <string_view>

namespace sonarch::optimization {

struct Profile {
  std::string Architecture;
  bool IsARM = false;
  bool IsARM64 = false;
  bool IsARMHF = false;
  bool IsAMD64 = false;

  int GetCPULimit(int machineProcessors) const;
  int GetBufferSize() const;
  std::string GetLogLevel() const;
};

// Pure: the profile of a build for `arch` ("arm", "armhf", "arm64", "amd64", anything else).
Profile ProfileFor(std::string_view arch);

// The process-wide profile of this build; fixed before main runs (the first call logs it).
const Profile& GetProfile();
void detectArchitecture();

int GetCPULimit();
int GetBufferSize();
std::string GetLogLevel();
// Restricts the process to GetCPULimit() processors on ARM builds; nothing elsewhere.
void OptimizeProcessors();

}  // namespace sonarch::optimization
