/*
 * Builds the list of capture devices from up to three text sources, checks them by really
 * recording, and holds the result for later readers. The parsers work on text alone, while
 * getAudioDevicesList runs the commands, reads the card file and hands the texts to
 * mergeDeviceSources, which keeps one entry per name. ScanDevices then records from the entries
 * one by one, sorts them and publishes the list under mu_. That lock covers only the cached list,
 * so a slow scan blocks neither GetDevices nor TestDevice.
 */
#include "devices/device_manager.h"

#include <re2/re2.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include "base/fs.h"
#include "base/log.h"
#include "base/process.h"
#include "base/strings.h"
#include "base/timefmt.h"
#include "optimization/timings.h"

namespace sonarch::devices {

using base::Logf;

namespace {

constexpr const char* kCardsPath = "/proc/asound/cards";

bool contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

// Text ending in a newline yields a last empty line, and empty text yields one empty line:
// "a\nb\n" gives "a", "b", "". Callers therefore have to cope with empty lines.
std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (;;) {
    const size_t nl = text.find('\n', start);
    lines.push_back(text.substr(start, nl == std::string::npos ? std::string::npos : nl - start));
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return lines;
}

std::optional<std::string> readFile(const std::string& path, std::string* err) {
  // Cleared first so that a failed open can't report an errno left by an earlier call; if the
  // stream sets none, ENOENT stands in.
  errno = 0;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    if (err) *err = base::PathError("open", path, errno ? errno : ENOENT).message();
    return std::nullopt;
  }
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The device number is fixed at "0", so the card parsers offer just the first device of a card.
AudioDevice cardDevice(const std::string& name, const std::string& card, const std::string& description) {
  AudioDevice d;
  d.Name = name;
  d.Card = card;
  d.Device = "0";
  d.Description = description;
  d.Channels = 2;
  return d;
}

}  // namespace

base::Json ToJson(const AudioDevice& d) {
  base::Json j = base::Json::object();
  j["name"] = d.Name;
  j["card"] = d.Card;
  j["device"] = d.Device;
  j["description"] = d.Description;
  j["channels"] = d.Channels;
  j["working"] = d.Working;
  // Every outcome of testDeviceRecording carries a message, so a missing key with working=false
  // means untested rather than failed.
  if (!d.TestMessage.empty()) j["test_message"] = d.TestMessage;
  return j;
}

// Only the numeric form is understood: "plughw:2,3" gives 2 and 3, while "hw:CARD=PCH,DEV=0" falls
// back to "0","0". A card of "0" may thus mean that no number was found.
std::pair<std::string, std::string> extractCardDeviceNumbers(const std::string& name) {
  static const RE2 re(R"((?:plughw:|hw:)(\d+),(\d+))");
  std::string card, device;
  if (contains(name, "hw:") && RE2::PartialMatch(name, re, &card, &device)) return {card, device};
  return {"0", "0"};
}

// The first match decides, so the order counts: "hw:CARD=USBMic" is described as a hardware device
// and never reaches the USB test.
std::string getDeviceDescription(const std::string& name, const std::string& card, const std::string& device) {
  if (name == "default") return "Default audio device";
  if (name == "sysdefault") return "System default device";
  if (name.rfind("hw:", 0) == 0) {
    return fmt::format("Hardware device (Card {}, Device {}) - direct access", card, device);
  }
  if (name.rfind("plughw:", 0) == 0) {
    return fmt::format("Hardware device with conversion (Card {}, Device {}) - automatic format conversion", card,
                       device);
  }
  const std::string l = base::AsciiLower(name);
  if (contains(l, "usb")) return "USB audio device: " + name;
  if (contains(l, "hdmi")) return "HDMI audio device: " + name;
  if (contains(name, "pulse")) return "PulseAudio device: " + name;
  if (contains(name, "dmix")) return "Audio mixer: " + name;
  return "Audio device: " + name;
}

std::vector<AudioDevice> parseArecordOutput(const std::string& text) {
  static const RE2 plain(R"(^([a-zA-Z0-9_:]+)$)");
  std::vector<AudioDevice> out;
  for (const std::string& line : splitLines(text)) {
    // Has to look at the untrimmed line, since indentation is what marks a description. After
    // trimming, "   Headset: microphone" would pass the colon test below and become a device.
    if (!line.empty() && line[0] == ' ') continue;  // a description line
    const std::string t(base::Trim(line, base::kWhiteSpace));
    if (t.empty()) continue;
    // Accepts a single plain word or whatever holds a colon: "front:CARD=PCH,DEV=0" fails the
    // pattern because of "=" and "," but passes by its colon, while "Some words here" is dropped.
    if (!RE2::FullMatch(t, plain) && !contains(t, ":")) continue;
    AudioDevice d;
    d.Name = t;
    std::tie(d.Card, d.Device) = extractCardDeviceNumbers(t);
    d.Description = getDeviceDescription(t, d.Card, d.Device);
    d.Channels = 2;
    out.push_back(std::move(d));
  }
  return out;
}

std::vector<AudioDevice> parseCardDevices(const std::string& cards) {
  // The id group runs up to the bracket, so its padding stays in the description. The second line
  // of a card entry has no leading number and bracket, and fails to match.
  static const RE2 re(R"(^\s*(\d+)\s+\[([^\]]+)\]:\s+(.+)$)");
  std::vector<AudioDevice> out;
  for (const std::string& line : splitLines(cards)) {
    if (line.empty() || line[0] != ' ') continue;
    std::string num, id, longName;
    if (!RE2::FullMatch(line, re, &num, &id, &longName)) continue;
    out.push_back(cardDevice(fmt::format("hw:{},0", num), num,
                             fmt::format("{} - {} (Card {}, direct access)", longName, id, num)));
    out.push_back(cardDevice(fmt::format("plughw:{},0", num), num,
                             fmt::format("{} - {} (Card {}, with conversion)", longName, id, num)));
  }
  return out;
}

std::vector<AudioDevice> parseUSBDevices(const std::string& cards) {
  static const RE2 re(R"(^(\d+)\s+\[([^\]]+)\]:\s+(.+)$)");
  std::vector<AudioDevice> out;
  for (const std::string& line : splitLines(cards)) {
    std::string num, id, longName;
    if (!RE2::FullMatch(base::Trim(line, base::kWhiteSpace), re, &num, &id, &longName)) continue;
    // Either field may say USB: a card with id "Device" qualifies through the long name "USB-Audio
    // - USB Audio Device".
    if (!contains(base::AsciiLower(longName), "usb") && !contains(base::AsciiLower(id), "usb")) continue;
    Logf("Found USB audio card {}: {} - {}", num, id, longName);
    out.push_back(cardDevice(fmt::format("hw:{},0", num), num,
                             fmt::format("USB AUDIO: {} - {} (Card {}, direct access)", longName, id, num)));
    out.push_back(cardDevice(fmt::format("plughw:{},0", num), num,
                             fmt::format("USB AUDIO: {} - {} (Card {}, with conversion)", longName, id, num)));
  }
  return out;
}

std::vector<AudioDevice> parsePulseAudioSources(const std::string& text) {
  std::vector<AudioDevice> out;
  // Carries the name from a "Name:" line to the "Description:" line after it, which completes the
  // entry. Property lines such as "device.description = ..." match neither prefix.
  std::string current;
  for (const std::string& raw : splitLines(text)) {
    const std::string line(base::Trim(raw, base::kWhiteSpace));
    if (line.rfind("Name:", 0) == 0) {
      current = std::string(base::Trim(std::string_view(line).substr(5), base::kWhiteSpace));
    } else if (line.rfind("Description:", 0) == 0) {
      // A monitor source captures what an output plays, not an input, so it is no recording
      // device.
      if (current.empty() || contains(current, ".monitor")) continue;
      AudioDevice d;
      d.Name = current;
      d.Description = "PulseAudio: " + std::string(base::Trim(std::string_view(line).substr(12), base::kWhiteSpace));
      d.Card = "pulse";
      d.Device = "0";
      d.Channels = 2;
      out.push_back(std::move(d));
    }
  }
  return out;
}

std::vector<AudioDevice> getDefaultDevices() {
  return {
      cardDevice("default", "default", "Default audio device"),
      cardDevice("sysdefault", "default", "System default device"),
      cardDevice("hw:0,0", "0", "Audio card 0, device 0 (direct access)"),
      cardDevice("plughw:0,0", "0", "Audio card 0, device 0 (with conversion)"),
  };
}

std::vector<AudioDevice> mergeDeviceSources(const std::optional<std::string>& arecordListing,
                                            const std::optional<std::string>& cards,
                                            const std::optional<std::string>& pactlSources) {
  std::map<std::string, AudioDevice> entered;  // ascending byte order of names
  auto enter = [&](std::vector<AudioDevice> devs) {
    // The key is copied before the device is moved into the pair. A rejected duplicate may be left
    // moved-from, which is harmless as devs is discarded.
    for (auto& d : devs) entered.emplace(d.Name, std::move(d));  // an earlier source wins
  };
  if (arecordListing) enter(parseArecordOutput(*arecordListing));
  if (cards) {
    enter(parseCardDevices(*cards));
    enter(parseUSBDevices(*cards));
  }
  if (pactlSources) enter(parsePulseAudioSources(*pactlSources));
  // Also reached when the sources were readable but named no device, for example "--- no
  // soundcards ---".
  if (entered.empty()) return getDefaultDevices();
  std::vector<AudioDevice> out;
  out.reserve(entered.size());
  for (auto& [name, d] : entered) out.push_back(std::move(d));
  return out;
}

std::vector<AudioDevice> getAudioDevicesList() {
  const auto timeout = optimization::GetTimings().deviceListTimeout;
  std::optional<std::string> listing;
  auto r = base::RunWithTimeout({"arecord", "-L"}, timeout, false);
  // A failure is logged and leaves listing unset, so the other sources still count; output of a
  // run that RunError rejects is not parsed.
  if (!r.ok()) {
    Logf("Error getting device list from arecord -L: {}", r.error().message());
  } else if (base::Error e = base::RunError(*r, timeout)) {
    Logf("Error getting device list from arecord -L: {}", e.message());
  } else {
    listing = r->output;
  }

  std::string cardsErr;
  std::optional<std::string> cards = readFile(kCardsPath, &cardsErr);
  if (!cards) Logf("Error reading /proc/asound/cards: {}", cardsErr);

  std::optional<std::string> pactl;
  // PulseAudio is optional: a missing or failing pactl just leaves this source out, without a log
  // line here.
  if (base::LookPath("pactl").ok()) {
    auto p = base::RunWithTimeout({"pactl", "list", "sources"}, timeout, false);
    if (p.ok() && !base::RunError(*p, timeout)) pactl = p->output;
  }
  return mergeDeviceSources(listing, cards, pactl);
}

std::pair<bool, std::string> testDeviceRecording(const std::string& name) {
  const char* tmpEnv = ::getenv("TMPDIR");
  const std::string tmp = (tmpEnv && *tmpEnv) ? tmpEnv : "/tmp";
  // mkdtemp replaces the X's in place, so this string must stay writable and is the real path only
  // after the call.
  std::string dirTemplate = tmp + "/sonarch-devtest-XXXXXX";
  if (!::mkdtemp(dirTemplate.data())) {
    return {false, fmt::format("Error: mkdtemp {}: {}", tmp, std::strerror(errno))};
  }
  const std::string dir = dirTemplate;
  const std::string file = fmt::format("{}/test_recording_{}.wav", dir, base::Now().time_since_epoch().count());
  // Removes the recording on every return below. The file goes first because rmdir takes only an
  // empty directory; errors are ignored, as arecord may have created no file.
  struct Cleanup {
    std::string dir, file;
    ~Cleanup() {
      ::unlink(file.c_str());
      ::rmdir(dir.c_str());
    }
  } cleanup{dir, file};

  // Must exceed the two seconds of capture, or a device recording in real time would be reported
  // as not responding.
  const auto timeout = optimization::GetTimings().deviceTestTimeout;
  auto r = base::RunWithTimeout({"arecord", "-D", name, "-d", "2", "-f", "cd", "-t", "wav", file}, timeout, true);
  if (!r.ok()) return {false, "Error: " + r.error().message()};
  if (r->timedOut) return {false, "Test timeout (device not responding)"};
  if (!r->status.success()) return {false, "Error: " + r->status.str()};

  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) {
    return {false, "Cannot check file: " + base::PathError("stat", file, errno).message()};
  }
  if (st.st_size == 0) return {false, "Recording file is empty"};
  // A successful exit doesn't prove that audio arrived: a bare WAV header is not empty but far
  // below this limit. 1000 bytes pass; two full seconds of CD format are about 352,800.
  if (st.st_size < 1000) return {false, "Recording file is too small"};
  return {true, "Device is working"};
}

std::vector<AudioDevice> DeviceManager::ScanDevices() {
  Logf("Scanning audio devices...");
  std::vector<AudioDevice> list = getAudioDevicesList();
  // One at a time, because the hw: and plughw: names of a card share the same hardware and could
  // find each other busy.
  for (auto& d : list) {
    Logf("Testing device {}...", d.Name);
    auto [ok, msg] = testDeviceRecording(d.Name);
    d.Working = ok;
    d.TestMessage = msg;
    if (ok) {
      Logf("✓ Device {}: working", d.Name);
    } else {
      Logf("✗ Device {}: {}", d.Name, msg);
    }
  }
  // Sorting by name is needed here too, since the fallback list doesn't arrive in name order.
  std::stable_sort(list.begin(), list.end(), [](const AudioDevice& a, const AudioDevice& b) {
    if (a.Working != b.Working) return a.Working;
    return a.Name < b.Name;
  });
  {
    // Taken only after all tests, so readers get the previous list until then; with overlapping
    // scans the last to finish wins.
    std::unique_lock<std::shared_mutex> lk(mu_);
    devices_ = list;
  }
  return list;
}

std::vector<AudioDevice> DeviceManager::GetDevices() {
  // The returned copy is made before the lock is released, so callers never refer to devices_
  // itself.
  std::shared_lock<std::shared_mutex> lk(mu_);
  return devices_;
}

std::pair<bool, std::string> DeviceManager::TestDevice(const std::string& name) { return testDeviceRecording(name); }

DeviceManager& GetManager() {
  // Never deleted, so the reference stays valid even while other static objects are destroyed at
  // exit.
  static DeviceManager* m = new DeviceManager();
  return *m;
}

}  // namespace sonarch::devices
