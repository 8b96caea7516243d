#include "server/handlers/live_stream.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <set>

#include "base/log.h"
#include "base/process.h"
#include "optimization/timings.h"
#include "server/handlers/live.h"

namespace sonarch::handlers {

namespace {

// The programs of the streams now open.
std::mutex g_mu;
std::set<std::shared_ptr<base::Process>>& openPrograms() {
  static auto* s = new std::set<std::shared_ptr<base::Process>>();
  return *s;
}

// Slots of the open streams, by client address.
std::mutex g_slotMu;
size_t g_slotsInAll = 0;
std::map<std::string, size_t>& slotsPerAddress() {
  static auto* m = new std::map<std::string, size_t>();
  return *m;
}

// A write that failed because the client hung up or reset: that client has gone, as when the wait
// notices it. (A write that made no progress for the write time-out is a write failure.)
bool clientHungUp(const base::Error& err) { return err.is(base::ErrorKind::Closed); }

}  // namespace

std::unique_ptr<LiveSlot> LiveSlot::Take(const std::string& remoteAddr) {
  // The client address without its port, as the listener counts connections.
  const size_t colon = remoteAddr.rfind(':');
  std::string address = colon == std::string::npos ? remoteAddr : remoteAddr.substr(0, colon);
  std::lock_guard lk(g_slotMu);
  size_t& mine = slotsPerAddress()[address];
  if (g_slotsInAll >= kLiveStreamsInAll || mine >= kLiveStreamsPerAddress) {
    if (mine == 0) slotsPerAddress().erase(address);
    return nullptr;
  }
  ++mine;
  ++g_slotsInAll;
  return std::unique_ptr<LiveSlot>(new LiveSlot(std::move(address)));
}

LiveSlot::~LiveSlot() {
  std::lock_guard lk(g_slotMu);
  --g_slotsInAll;
  auto it = slotsPerAddress().find(address_);
  if (it != slotsPerAddress().end() && --it->second == 0) slotsPerAddress().erase(it);
}

base::Result<std::unique_ptr<LiveProgram>> LiveProgram::Start(const std::vector<std::string>& argv) {
  base::SpawnOptions o;
  o.argv = argv;
  o.out = base::Stdio::Pipe;
  o.err = base::Stdio::Pipe;
  auto spawned = base::Process::Spawn(o);
  if (!spawned) return spawned.error();
  std::unique_ptr<LiveProgram> p(new LiveProgram());
  p->proc_ = *spawned;
  std::lock_guard lk(g_mu);
  openPrograms().insert(p->proc_);
  return p;
}

LiveProgram::~LiveProgram() { finish(); }

void LiveProgram::readErrors(std::function<void(int fd)> reader) {
  std::shared_ptr<base::Process> proc = proc_;
  errors_ = std::thread([proc, reader = std::move(reader)] { reader(proc->StderrFd()); });
}

void LiveProgram::copyTo(server::ResponseWriter& w, size_t chunk, std::string_view kind,
                         const std::string& channelLog) {
  const int fd = proc_->StdoutFd();
  std::vector<char> buf(chunk);
  for (;;) {
    if (!w.waitForSource(fd)) {
      base::Logf("{} client disconnected for channel {}", kind, channelLog);
      break;
    }
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const std::string why = n == 0 ? "EOF" : std::strerror(errno);
      base::Logf("{} read error: {}", kind, why);
      break;
    }
    if (!w.write(std::string_view(buf.data(), static_cast<size_t>(n))) || !w.flush()) {
      const base::Error err = w.writeError();
      if (clientHungUp(err)) {
        base::Logf("{} client disconnected for channel {}", kind, channelLog);
      } else {
        base::Logf("{} write error: {}", kind, err ? err.message() : std::string("client gone"));
      }
      break;
    }
  }
  (void)proc_->Signal(SIGKILL);
}

void LiveProgram::finish() {
  if (finished_) return;
  finished_ = true;
  (void)proc_->Wait();
  proc_->CloseStdout();
  if (errors_.joinable()) errors_.join();
  std::lock_guard lk(g_mu);
  openPrograms().erase(proc_);
}

void StopLiveStreams() {
  std::vector<std::shared_ptr<base::Process>> programs;
  {
    std::lock_guard lk(g_mu);
    programs.assign(openPrograms().begin(), openPrograms().end());
  }
  for (const auto& p : programs) (void)p->Signal(SIGKILL);
  const auto wait = optimization::GetTimings().liveStopWait;
  for (const auto& p : programs) (void)p->WaitFor(wait);
}

}  // namespace sonarch::handlers
