#pragma once
// The server's connection and reader threads come from base.

#include "base/thread.h"

namespace sonarch::server {

using base::SpawnDetached;

}  // namespace sonarch::server
