#pragma once
// What a capture records: the kind a channel's stored type names, and the video mixer's own kind.

#include <string_view>

namespace sonarch::recorder {

enum class CaptureKind {
  Audio,  // arecord, a WAV file
  Video,  // ffmpeg from the camera alone, an MP4 file
  Both,   // ffmpeg from the camera and the sound card, an MP4 file
  Mix,    // the video mixer's MP4 beside a running recording; never a channel's type
};

// The kind of a channel's stored type: "video" and "both" name theirs; anything else (also empty or
// unknown text) records audio.
constexpr CaptureKind ParseCaptureKind(std::string_view type) {
  if (type == "video") return CaptureKind::Video;
  if (type == "both") return CaptureKind::Both;
  return CaptureKind::Audio;
}

// "audio", "video", "both" or "mix".
constexpr const char* CaptureKindName(CaptureKind kind) {
  switch (kind) {
    case CaptureKind::Video:
      return "video";
    case CaptureKind::Both:
      return "both";
    case CaptureKind::Mix:
      return "mix";
    case CaptureKind::Audio:
      break;
  }
  return "audio";
}

// Whether the capture reads the sound card; whether it reads the camera.
constexpr bool CapturesAudio(CaptureKind kind) { return kind != CaptureKind::Video; }
constexpr bool CapturesVideo(CaptureKind kind) { return kind != CaptureKind::Audio; }

}  // namespace sonarch::recorder
