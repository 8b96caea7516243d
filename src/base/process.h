#pragma once
// The one way this program runs another program.
//
// A child gets an argument list (never a shell), is looked up on PATH and started with vfork and
// execve; a failed exec is an error of Spawn. Its standard input is /dev/null; its signal mask is empty
// and every signal disposition is the default (the program blocks SIGINT/SIGTERM/SIGQUIT and ignores
// SIGPIPE, which a child would otherwise inherit), unless the options ask for SIGPIPE ignored; every descriptor but 0,
// 1 and 2 is closed in it; it runs in a process group of its own, so a terminal's Ctrl-C reaches only this program,
// which stops its children in order. Pipes are O_CLOEXEC on our side and closed with the Process.
//
// A child ends with this program, however the program ends (SIGKILL and crashes included): it gets
// its parent-death signal the moment the program is gone. The kernel sends that signal when the
// thread that made the child ends, not the process, so every child is made by one spawner thread that
// lives as long as the program; the thread that calls Spawn may end whenever it likes. A set-user-ID
// program (sudo) drops the signal at its exec; a daemon that detaches is no child of ours any more.
//
// The kernel repeats the death signal each time the child is handed to another parent, and a dying
// process with many threads hands it on from thread to thread: a child that must end by exactly one
// SIGTERM (a capture program completing its file) is ended by the capture guard instead. That is one
// small single-threaded process, forked once, that reads a pipe whose write end only this program
// holds; the spawner registers each such child (pid and start time) and the reaping unregisters it.
// When the pipe reaches its end, this program is gone: the guard sends one SIGTERM to each registered
// child that still runs with the same start time, and exits.
//
// A child is reaped only by waitpid(pid) on its own pid, under the object's lock, and is never
// signalled after that: Signal and the reaping exclude each other, so a pid that the kernel has
// reused can never receive our signal.

#include <sys/types.h>

#include <chrono>
#include <csignal>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace sonarch::base {

// How a child ended.
struct ExitStatus {
  bool exited = false;  // ended by exit(); `code` holds the status
  int code = 0;
  int signal = 0;  // killed by this signal when non-zero
  bool waitFailed = false;
  std::string waitError;

  bool success() const { return exited && code == 0 && !waitFailed; }
  // The %v form: "<nil>" for success, else "exit status 1", "signal: terminated", "signal: killed".
  std::string str() const;
};

enum class Stdio {
  Null,     // /dev/null
  Pipe,     // a pipe the caller reads
  Inherit,  // this program's own descriptor
  Stdout,   // standard error only: the same target as standard output
};

struct SpawnOptions {
  std::vector<std::string> argv;  // argv[0] is looked up on PATH
  Stdio out = Stdio::Null;
  Stdio err = Stdio::Null;
  std::string cwd{};                              // empty: this program's working directory
  std::optional<std::vector<std::string>> env{};  // "K=V" entries; unset: inherit this program's
  bool ownProcessGroup = true;
  // Sent to the child when this program ends; 0: none.
  int deathSignal = SIGKILL;
  // The child starts with SIGPIPE ignored (a disposition that survives the exec): a write to a pipe
  // whose reader is gone then fails with EPIPE instead of killing the writer.
  bool ignoreSigpipe = false;
  // The capture guard sends the child one SIGTERM when this program ends, and the child gets no death
  // signal of its own; `deathSignal` applies only when the guard cannot be started.
  bool endByGuard = false;
};

// The options of a program that writes a recording file (arecord, ffmpeg). When this program ends,
// however it ends, the child gets one SIGTERM from the capture guard, the stop sequence's own signal,
// so it completes its file as on a stop (arecord writes the WAV sizes, ffmpeg the MP4 index); a second
// one would kill arecord before it fixes the sizes, and ffmpeg drops its trailer after a few. SIGPIPE
// is ignored, because the first thing such a program does on SIGTERM is to report it on its error
// pipe, whose reader died with us, and it must not be killed by that write before the file is complete.
SpawnOptions CaptureSpawnOptions(std::vector<std::string> argv);

class Process {
 public:
  static Result<std::shared_ptr<Process>> Spawn(const SpawnOptions& opts);
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t Pid() const { return pid_; }
  const std::vector<std::string>& Args() const { return args_; }

  // Our ends of the pipes (-1 when not piped). They stay open until Close*() or destruction.
  int StdoutFd() const { return outFd_; }
  // A descriptor that becomes readable when the child ends (-1 on kernels without pidfd).
  int EndFd() const { return pidfd_; }
  int StderrFd() const { return errFd_; }
  void CloseStdout();
  void CloseStderr();

  // Blocks until the child has ended and returns how. Any number of threads may wait at once.
  ExitStatus Wait();
  // Waits at most `timeout`; nullopt when the child is still running then.
  std::optional<ExitStatus> WaitFor(std::chrono::milliseconds timeout);
  // The status when the child has already ended (reaping it if needed), else nullopt. Never blocks.
  std::optional<ExitStatus> TryWait();
  bool Reaped();

  // Sends `sig` to the child. Fails when the child has already been reaped (or kill fails).
  Error Signal(int sig);

 private:
  Process() = default;
  // Reaps if the child has ended; caller holds mu_. Returns true when reaped_.
  bool reapLocked(bool block);

  pid_t pid_ = -1;
  int pidfd_ = -1;
  bool guarded_ = false;              // registered with the capture guard
  unsigned long long startTime_ = 0;  // its start time, as the guard knows it
  int outFd_ = -1;
  int errFd_ = -1;
  std::vector<std::string> args_;

  std::mutex mu_;
  bool reaped_ = false;
  ExitStatus status_;
};

// Searches PATH for an executable file named `name` (a name with a "/" is taken as it is).
Result<std::string> LookPath(const std::string& name);

struct RunResult {
  std::string output;  // standard output (with standard error when combined)
  ExitStatus status;
  bool timedOut = false;
};

// What a run keeps of the program's output.
enum class RunOutput {
  None,      // nothing: only how it ended
  Stdout,    // standard output (standard error discarded)
  Combined,  // standard output and standard error together
};

struct RunOptions {
  std::optional<std::chrono::milliseconds> timeout{};  // unset: waits as long as the program runs
  RunOutput output = RunOutput::Combined;
  std::string cwd{};           // empty: this program's working directory
  size_t maxOutput = 4 << 20;  // a tool's listing, never a stream: more is dropped
  // After the program has ended, output still arriving (from a grandchild it left in the background,
  // holding the pipe) is read this long; zero: only what is there already.
  std::chrono::milliseconds drainAfterExit{0};
  // On time-out: unset, SIGKILL at once; set, SIGTERM first (sudo relays it to the tool, where a SIGKILL
  // to sudo would leave the tool running) and SIGKILL when the program is still there this much later.
  std::optional<std::chrono::milliseconds> termGrace{};
};

// Runs a program to its end within the options' time-out: on time-out the child is ended as the options
// say and reaped, and the result says so. Fails only when the program cannot be started.
Result<RunResult> RunWithTimeout(const std::vector<std::string>& argv, const RunOptions& opts);

// The same with a time-out and the output kept: `combined` captures standard error together with
// standard output; otherwise standard error goes to /dev/null.
Result<RunResult> RunWithTimeout(const std::vector<std::string>& argv, std::chrono::milliseconds timeout,
                                 bool combined = true, const std::string& cwd = "");

// The error form of a finished run: the status text (or "timed out after 5s"), and no error when it
// succeeded.
Error RunError(const RunResult& r, std::chrono::milliseconds timeout);

}  // namespace sonarch::base
