#pragma once
// The video mixer: beside a channel's running recording, one extra MP4 per channel that joins a camera
// with the PulseAudio default source through one ffmpeg. A mix is not tied to its channel: it runs
// until it is stopped (or the appliance shuts down), also after its ffmpeg has ended by itself.

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/timefmt.h"
#include "base/timer.h"

namespace sonarch::base {
class Process;
}

namespace sonarch::recorder {

class Channel;

struct VideoMixSession {
  std::string ChannelID;
  std::string VideoDevice;
  std::shared_ptr<Channel> AudioChannel;
  std::string OutputPath;
  std::string OutputFile;
  bool IsRecording = false;  // guarded by the mixer's lock
  base::Time StartTime{};
  int Width = 0;
  int Height = 0;
  int Framerate = 0;
  int Bitrate = 0;
  int AudioOffset = 0;

  std::shared_ptr<base::Process> cmd;
  bool cancelled = false;              // the mix's cancel token; guarded by the mixer's lock
  std::shared_ptr<base::Timer> timer;  // never armed
  bool stopped = false;                // the once-guard of the stop; guarded by the mixer's lock

  // The waiter's report that ffmpeg has ended (given before it takes the mixer's lock).
  std::mutex endMu;
  std::condition_variable endCv;
  bool ended = false;
};

class VideoMixer {
 public:
  base::Error StartMixRecording(const std::string& channelID, const std::string& videoDevice,
                                const std::shared_ptr<Channel>& channel, int width, int height, int framerate,
                                int bitrate, int audioOffset);
  base::Error StopMixRecording(const std::string& channelID);
  // {"active": true, "output_file", "start_time", "width", "height"} or {"active": false}, keys in byte
  // order.
  base::Json GetMixStatus(const std::string& channelID);
  // The shutdown's step: every entered mix through StopMixRecording.
  void StopAllMixes();

 private:
  std::shared_mutex mu_;
  std::map<std::string, std::shared_ptr<VideoMixSession>> activeMixes_;
};

VideoMixer* GetVideoMixer();

// The mix's ffmpeg argument list, program first.
std::vector<std::string> getMixCommand(const std::string& videoDevice, int width, int height, int framerate,
                                       int bitrate, int audioOffset, const std::string& path);

}  // namespace sonarch::recorder
