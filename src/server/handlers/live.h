#pragma once
// The live views: "/api/live-stream" (an endless WAV from an arecord of its own) and
// "/api/video-stream" (an endless fragmented MP4 from an ffmpeg of its own). Each stream runs one
// program that lives no longer than its client: a hang-up or reset is noticed while the copier waits
// for output (or by the write that meets it) and logged as the client leaving; a write without progress
// for the write time-out is a write failure; either way the program is killed and reaped. Streams never touch the
// channel's recording. Open streams are bounded per client address and in all (live_stream.h); a refusal answers 503
// before any program starts.

#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "server/http.h"

namespace sonarch::recorder {
struct ChannelInfo;
}

namespace sonarch::handlers {

using server::Request;
using server::ResponseWriter;

// /api/live-stream (GET, query "channel", default "channel1").
void HandleLiveStream(ResponseWriter& w, Request& r);
// /api/video-stream (GET, HEAD; query "channel" required).
void HandleVideoStream(ResponseWriter& w, Request& r);

// Shutdown step, after the listener's grace: kills and reaps the program of every stream still open,
// so none outlives the process.
void StopLiveStreams();

// The 44-byte header of a 16-bit PCM WAV of open length.
std::string liveWavHeader(int sampleRate, int channels);
// arecord's arguments (program first) for a live stream of `device` ("default" when empty).
std::vector<std::string> liveAudioCommand(const std::string& device, int sampleRate, int channels);

// ffmpeg's input arguments for a channel's camera, or the refusal text of the stream ("Video device
// not configured", "RTSP URL not configured", "Unsupported video device type"). `mjpeg` answers the
// MJPEG question for a USB camera.
base::Result<std::vector<std::string>> videoStreamInput(const recorder::ChannelInfo& c,
                                                        const std::function<bool(const std::string&)>& mjpeg);
// The output arguments that follow the input (the stream goes to standard output).
std::vector<std::string> videoStreamOutput();
// The video stream's error-output reader: every line of `fd` to its end as "ffmpeg stream: %s", with
// the credentials of any address masked (ffmpeg repeats a failing URL, password included).
void logVideoStreamErrors(int fd);

}  // namespace sonarch::handlers
