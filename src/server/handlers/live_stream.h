#pragma once
// What the two live streams share: their program, its error-output reader, and the copier from the
// program's output to the client.

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"
#include "server/http.h"

namespace sonarch::base {
class Process;
}

namespace sonarch::handlers {

// Live streams open at once, audio and video together: each runs a capture program, so a board with one
// core has room for few. A slot is taken before the program starts and given back when it is dropped.
inline constexpr size_t kLiveStreamsPerAddress = 4;
inline constexpr size_t kLiveStreamsInAll = 8;
// The refusal text (503, error envelope) when no slot is free.
inline constexpr const char* kLiveStreamsBusy = "Too many live streams, try again later";
// The send buffer of a stream's connection: a client that stops reading fills it within seconds.
inline constexpr size_t kLiveSendBuffer = 32 * 1024;

class LiveSlot {
 public:
  // A slot for a stream to the client at `remoteAddr` ("ip:port"), or none when that address has its
  // share or every slot is taken.
  static std::unique_ptr<LiveSlot> Take(const std::string& remoteAddr);
  ~LiveSlot();
  LiveSlot(const LiveSlot&) = delete;
  LiveSlot& operator=(const LiveSlot&) = delete;

 private:
  explicit LiveSlot(std::string address) : address_(std::move(address)) {}
  std::string address_;
};

class LiveProgram {
 public:
  // Starts `argv` with its output and error output on pipes; from here until finish() the shutdown
  // step can kill it.
  static base::Result<std::unique_ptr<LiveProgram>> Start(const std::vector<std::string>& argv);
  ~LiveProgram();

  // Reads the error output to its end on a task of its own, handing over what it reads.
  void readErrors(std::function<void(int fd)> reader);
  // Copies the output to the client in reads of at most `chunk` bytes, each written and flushed at
  // once, until the client goes, a read ends (0 bytes is the end, not retried) or a write fails; then
  // kills the program. `kind` begins the log lines ("Live stream", "Video stream").
  void copyTo(server::ResponseWriter& w, size_t chunk, std::string_view kind, const std::string& channelLog);
  // Reaps the program and waits for the error reader.
  void finish();

 private:
  LiveProgram() = default;
  std::shared_ptr<base::Process> proc_;
  std::thread errors_;
  bool finished_ = false;
};

}  // namespace sonarch::handlers
