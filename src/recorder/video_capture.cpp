// Video and audio+video capture with ffmpeg: the argument lists, the readers of its output, what the
// video file end adds, and the camera probe.

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/fs.h"
#include "base/log.h"
#include "base/process.h"
#include "base/vformat.h"
#include "database/database.h"
#include "logger/logger.h"
#include "optimization/timings.h"
#include "recorder/channel.h"
#include "recorder/recording.h"

namespace sonarch::recorder {

using base::Logf;

namespace {

// The camera as every recording capture reads it, and the encoder settings.
const std::vector<std::string> kCameraInput{"-f", "v4l2",        "-input_format", "mjpeg", "-framerate",
                                            "15", "-video_size", "640x480",       "-i"};
// These are output options: ffmpeg applies options to the next file named, so they have to come
// after the last input and before the output path.
const std::vector<std::string> kVideoEncoder{"-c:v", "libx264", "-preset",  "ultrafast",
                                             "-crf", "23",      "-pix_fmt", "yuv420p"};

}  // namespace

// The order of the pieces matters: kCameraInput ends with "-i", so the device must follow it
// directly, and the path must stay last because checkVideoFile takes the last argument as the
// file. The stop sequence also finds the file in this list, by its ending.
std::vector<std::string> getVideoCommand(const std::string& videoDevice, const std::string& path) {
  std::vector<std::string> args{"ffmpeg"};
  args.insert(args.end(), kCameraInput.begin(), kCameraInput.end());
  args.push_back(videoDevice);
  args.insert(args.end(), kVideoEncoder.begin(), kVideoEncoder.end());
  // "-n": an existing file is never overwritten (the name is chosen free; this closes the race).
  for (const char* a : {"-movflags", "+faststart", "-n"}) args.emplace_back(a);
  args.push_back(path);
  return args;
}

// Same layout as getVideoCommand with a second input: the ALSA source goes between the camera and
// the encoder options, so both inputs are declared before the output. The path is last here too.
std::vector<std::string> getBothCommand(const std::string& videoDevice, const std::string& audioDevice,
                                        const std::string& path) {
  std::vector<std::string> args{"ffmpeg"};
  args.insert(args.end(), kCameraInput.begin(), kCameraInput.end());
  args.push_back(videoDevice);
  // An empty audio device falls back to ALSA's "default"; an empty string after "-i" would leave
  // ffmpeg without a usable input.
  args.insert(args.end(), {"-f", "alsa", "-i", audioDevice.empty() ? std::string("default") : audioDevice});
  args.insert(args.end(), kVideoEncoder.begin(), kVideoEncoder.end());
  for (const char* a : {"-c:a", "aac", "-b:a", "128k", "-n"}) args.emplace_back(a);
  args.push_back(path);
  return args;
}

// Splits what arrives on fd into lines and returns at end of input or on a read error. Lines reach
// onLine without "\n" or a "\r" before it, and empty lines are passed on too. The view points into
// the local buffer, so onLine must not keep it. onTooLong and onReadError may be empty; onLine may
// not.
void drainLines(int fd, size_t maxLine, const std::function<void(std::string_view)>& onLine,
                const std::function<void()>& onTooLong, const std::function<void(const std::string&)>& onReadError) {
  std::string pending;
  bool dropping = false;  // after an over-long line: read on to the end, log nothing more
  char buf[4096];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    // A signal that interrupts the read is no end of input, so the read is repeated.
    if (n < 0 && errno == EINTR) continue;
    // After a real error the loop ends, but a partial line already held is still passed on below.
    if (n < 0 && onReadError) onReadError(fmt::format("read: {}", base::ErrnoText(errno)));
    if (n <= 0) break;
    if (dropping) continue;
    pending.append(buf, static_cast<size_t>(n));
    size_t start = 0;
    for (size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
      std::string_view line(pending.data() + start, nl - start);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      // Leaves start at the over-long line, so the size check below sees it. With maxLine 5,
      // "ab\nabcdefgh\n" passes on "ab"; the 9 bytes left exceed 5 and dropping begins.
      if (line.size() > maxLine) break;
      onLine(line);
    }
    // Keeps only the unfinished tail, which the next read completes.
    pending.erase(0, start);
    // Also catches a line whose newline hasn't come yet, so pending can't grow without bound.
    if (pending.size() > maxLine) {
      dropping = true;
      pending.clear();
      pending.shrink_to_fit();
      if (onTooLong) onTooLong();
    }
  }
  // The last line may lack a newline; the check above has already kept it within maxLine.
  if (!dropping && !pending.empty()) {
    std::string_view line(pending);
    if (line.back() == '\r') line.remove_suffix(1);
    onLine(line);
  }
}

// Looks for either spelling in the camera's format list. A tool that is missing, fails or runs
// past cameraProbeTimeout gives false, the same answer as a camera without the format.
bool SupportsMJPEG(const std::string& device) {
  auto run = base::RunWithTimeout({"v4l2-ctl", "-d", device, "--list-formats-ext"},
                                  optimization::GetTimings().cameraProbeTimeout, false);
  if (!run.ok() || run->timedOut || !run->status.success()) return false;
  return run->output.find("JPEG") != std::string::npos || run->output.find("MJPG") != std::string::npos;
}

namespace {

// logFailures silences only the two messages about the reading itself; ffmpeg's own lines are
// logged either way. The callbacks may capture by reference because drainLines calls them before
// it returns.
void readFFmpegLines(const std::string& id, base::Process& proc, bool logFailures) {
  drainLines(
      proc.StderrFd(), kMaxLogLine,
      [&](std::string_view line) { Logf("ffmpeg ({}): {}", id, base::EscapeForLog(line)); },
      [&] {
        if (logFailures) Logf("ffmpeg scanner error ({}): token too long", id);
      },
      [&](const std::string& err) {
        if (logFailures) Logf("ffmpeg scanner error ({}): {}", id, err);
      });
}

}  // namespace

// The error output is read to its end whatever it holds, so ffmpeg never blocks on a full pipe.
void readFFmpegErrors(const std::string& id, const Recording&, base::Process& proc) { readFFmpegLines(id, proc, true); }

void readFFmpegErrorsQuiet(const std::string& id, const Recording&, base::Process& proc) {
  readFFmpegLines(id, proc, false);
}

// Logs raw chunks of up to 1024 bytes, not lines, so one line of output can be spread over two log
// entries.
void readFFmpegOutput(const Recording& rec, base::Process& proc) {
  char buf[1024];
  // The flag is looked at only between reads; a read that is already blocked returns when data
  // comes or the pipe closes.
  while (!rec.cancelled.load()) {
    const ssize_t n = ::read(proc.StdoutFd(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    Logf("ffmpeg stdout: {}", base::EscapeForLog(std::string_view(buf, static_cast<size_t>(n))));
  }
}

// Only reports to the log; neither the file nor the recording is changed. The argument list must
// not be empty.
void checkVideoFile(const Recording& rec) {
  const std::string& path = rec.args.back();
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    Logf("ERROR: Video file not found: {}", path);
    return;
  }
  Logf("Video file size: {} bytes", st.st_size);
  // 9999 bytes draws the warning, 10000 does not.
  if (st.st_size < 10000) Logf("WARNING: Video file is too small ({} bytes), recording may have failed", st.st_size);
}

}  // namespace sonarch::recorder
