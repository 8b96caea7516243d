#pragma once
// Start-up adds the endpoint groups' rows after Server::SetupRoutes and before Run.

#include "server/server.h"

namespace sonarch::handlers {

void RegisterRoutes(server::Server& srv);

}  // namespace sonarch::handlers
