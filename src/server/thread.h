#pragma once
// Detached threads with small stacks: the server runs one per connection and one per WebSocket reader.

#include <functional>

namespace sonarch::server {

// Starts `fn` on a detached thread; false when no thread could be made.
bool SpawnDetached(std::function<void()> fn);

}  // namespace sonarch::server
