#pragma once
// Pieces of the profile that tests reach directly.

#include <string>

#include "base/error.h"
#include "optimization/profile.h"

namespace sonarch::optimization {

// The architecture text of this build, from the compiler's target macros.
std::string buildArchitecture();
// Processors this process may run on now.
int machineProcessors();
// Restricts the calling thread (and every thread it starts later) to the first `limit` allowed
// processors. Called on the main thread before any other thread exists, so it holds process-wide.
base::Error restrictToProcessors(int limit);

}  // namespace sonarch::optimization
