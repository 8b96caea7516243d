#include "base/thread.h"

#include <pthread.h>

#include <memory>

namespace sonarch::base {

namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr size_t kStack = 2 * 1024 * 1024;  // sanitizer frames are several times larger
#else
constexpr size_t kStack = 256 * 1024;
#endif

void* run(void* p) {
  std::unique_ptr<std::function<void()>> fn(static_cast<std::function<void()>*>(p));
  (*fn)();
  return nullptr;
}

}  // namespace

bool SpawnDetached(std::function<void()> fn) {
  auto* heap = new std::function<void()>(std::move(fn));
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kStack);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t tid;
  const bool ok = pthread_create(&tid, &attr, run, heap) == 0;
  pthread_attr_destroy(&attr);
  if (!ok) delete heap;
  return ok;
}

void StopSignal::Fire() {
  {
    std::lock_guard<std::mutex> lk(mu_);
    fired_ = true;
  }
  cv_.notify_all();
}

bool StopSignal::Fired() {
  std::lock_guard<std::mutex> lk(mu_);
  return fired_;
}

void StopSignal::Wait() {
  std::unique_lock<std::mutex> lk(mu_);
  cv_.wait(lk, [this] { return fired_; });
}

bool StopSignal::WaitUntil(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock<std::mutex> lk(mu_);
  return cv_.wait_until(lk, deadline, [this] { return fired_; });
}

}  // namespace sonarch::base
