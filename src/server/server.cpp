#include "server/server.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/log.h"
#include "base/vformat.h"
#include "optimization/timings.h"
#include "recorder/channel.h"
#include "recorder/recorder.h"
#include "recorder/startup.h"
#include "server/sessions.h"
#include "server/wrappers.h"

namespace sonarch::server {

namespace {

// Guards the pointer and the flag together, so whichever of NewServer and ShutdownProcessServer
// comes second sees what the first one did and the shutdown is not lost.
std::mutex g_processMu;
Server* g_processServer = nullptr;
bool g_processShutdown = false;

std::mutex g_recorderMu;
std::shared_ptr<recorder::Recorder> g_recorder;

std::mutex g_channelsMu;
// Allocated once and never destroyed, so it stays usable while other statics are torn down at
// exit. Access it only with g_channelsMu held.
std::function<std::vector<RecordingChannel>()>& channelsFn() {
  static auto* fn = new std::function<std::vector<RecordingChannel>()>();
  return *fn;
}

}  // namespace

// The run context: ends when Run returns; Shutdown's completion is signalled through it too.
struct Server::RunState {
  // Guards the three flags. The single cv serves two kinds of waiter, Run waiting for shutdownDone
  // and the session sweep waiting for runEnded, so each must test its own flag on waking.
  std::mutex mu;
  std::condition_variable cv;
  bool shutdownRequested = false;
  bool shutdownDone = false;
  bool runEnded = false;
};

Handler Wrapped(Wrap wrap, Handler h) {
  switch (wrap) {
    case Wrap::None:
      return h;
    case Wrap::CORS:
      return CORSMiddleware(std::move(h));
    case Wrap::Auth:
      return AuthMiddleware(std::move(h));
    case Wrap::CORSAuth:
      return CORSMiddleware(AuthMiddleware(std::move(h)));
  }
  return h;
}

Server::Server(const EmbeddedFiles* staticFiles, std::string outputDir, ListenerSettings settings)
    : staticFiles_(staticFiles),
      outputDir_(std::move(outputDir)),
      settings_(settings),
      router_(std::make_shared<Router>()),
      run_(std::make_shared<RunState>()) {}

Server::~Server() = default;

void Server::HandleFunc(const std::string& pattern, Wrap wrap, Handler h, Reply reply) {
  router_->handle(pattern, Wrapped(wrap, std::move(h)), reply);
}

// 0 also stands for "no listener yet", before SetupRoutes.
int Server::port() const { return httpServer_ ? httpServer_->port() : 0; }

base::Error Server::Run() {
  auto run = run_;
  {
    std::unique_lock lk(run->mu);
    // Shutdown came first, so the listener is never started; Run still waits until that shutdown
    // has finished.
    if (run->shutdownRequested) {
      run->cv.wait(lk, [&] { return run->shutdownDone; });
      return base::NoError();
    }
  }
  if (!httpServer_) return base::Error("server routes not set up");

  std::thread sweep([run] {
    CleanupExpiredSessions([run](std::chrono::milliseconds d) {
      std::unique_lock lk(run->mu);
      // Returns the predicate's value: false after a full interval, which lets a sweep run, and
      // true as soon as endRun sets the flag, which ends the thread without waiting out the
      // interval.
      return run->cv.wait_for(lk, d, [&] { return run->runEnded; });
    });
  });
  StartWebSocketSweep();
  // Each return after the sweep thread starts must go through here, because destroying a
  // std::thread that is still joinable terminates the process. It locks mu, so the caller must not
  // hold it.
  auto endRun = [&] {
    {
      std::lock_guard lk(run->mu);
      run->runEnded = true;
    }
    run->cv.notify_all();
    sweep.join();
  };

  base::Logf("Server starting on http://localhost:{}", settings_.port);
  base::Error err = httpServer_->serve();
  if (err) {
    base::Logf("Server error: {}", err.message());
    endRun();
    return err;
  }
  {
    std::unique_lock lk(run->mu);
    // serve can return while Shutdown is still at work on another thread; waiting here keeps the
    // caller from tearing things down under it. The enclosing block releases mu before endRun
    // takes it.
    run->cv.wait(lk, [&] { return run->shutdownDone; });
  }
  endRun();
  return base::NoError();
}

base::Error Server::Shutdown() {
  // Once shutdownDone is set, Run may return and the Server may be destroyed before notify_all
  // below is reached; this reference keeps the mutex and cv alive until then.
  auto run = run_;
  {
    std::lock_guard lk(run->mu);
    run->shutdownRequested = true;
  }
  base::LogLine("Shutting down server gracefully...");
  base::Error err = httpServer_ ? httpServer_->shutdown() : base::NoError();
  if (err) {
    base::Logf("Server shutdown error: {}", err.message());
  } else {
    base::LogLine("Server stopped gracefully");
  }
  {
    std::lock_guard lk(run->mu);
    // Set after a failed shutdown too, otherwise Run would wait forever.
    run->shutdownDone = true;
  }
  run->cv.notify_all();
  return err;
}

ListenerSettings DefaultListenerSettings() {
  const auto& t = optimization::GetTimings();
  ListenerSettings s;
  s.port = 80;
  s.readTimeout = t.httpReadTimeout;
  s.writeTimeout = t.httpWriteTimeout;
  s.idleTimeout = t.httpIdleTimeout;
  s.shutdownGrace = t.shutdownGrace;
  s.lingerTimeout = t.httpLingerTimeout;
  s.acceptRetryPause = t.httpAcceptRetryPause;
  return s;
}

std::unique_ptr<Server> NewServer(std::string outputDir) {
  auto s = std::make_unique<Server>(&BuiltinStaticFiles(), std::move(outputDir), DefaultListenerSettings());
  std::lock_guard lk(g_processMu);
  g_processServer = s.get();
  // The new server has no listener yet, so Shutdown only sets the flags that make a later Run
  // return early. It does not take g_processMu, so calling it with the lock held cannot deadlock.
  if (g_processShutdown) {
    // The shutdown came first: this server must never start listening.
    (void)s->Shutdown();
  }
  return s;
}

Server* ProcessServer() {
  std::lock_guard lk(g_processMu);
  return g_processServer;
}

base::Error ShutdownProcessServer() {
  Server* s;
  {
    std::lock_guard lk(g_processMu);
    g_processShutdown = true;
    // Copied out so that the lock is free during Shutdown, which may last as long as the grace
    // period.
    s = g_processServer;
  }
  if (!s) return base::NoError();
  return s->Shutdown();
}

void SetRecorder(std::shared_ptr<recorder::Recorder> rec) {
  {
    std::lock_guard lk(g_recorderMu);
    g_recorder = rec;
  }
  if (!rec) return;
  // The lookup holds its own share of the recorder, so the recorder stays alive for as long as the
  // lookup does.
  SetChannelStatusLookup([rec](const std::string& id) -> std::optional<ChannelStatus> {
    auto [ch, ok] = rec->GetChannel(id);
    if (!ok || !ch) return std::nullopt;
    // The published view: a start in progress (its device test holds the channel's lock) never
    // holds up the feed.
    const auto view = ch->Snapshot();
    const recorder::ChannelInfo& i = *view;
    ChannelStatus s;
    s.autoRestart = i.AutoRestart;
    s.channels = i.Channels;
    s.currentFile = i.CurrentFile;
    s.device = i.Device;
    s.duration = i.Duration;
    s.name = i.Name;
    s.recording = i.IsRecording;
    s.sampleRate = i.SampleRate;
    return s;
  });
}

std::shared_ptr<recorder::Recorder> serverRecorder() {
  std::lock_guard lk(g_recorderMu);
  return g_recorder;
}

void SetRecordingChannels(std::function<std::vector<RecordingChannel>()> list) {
  std::lock_guard lk(g_channelsMu);
  channelsFn() = std::move(list);
}

void stopAllRecordings() {
  if (auto rec = serverRecorder()) {
    recorder::stopAllRecordings(rec.get());  // also cancels pending auto-restarts and waits for file ends
    return;
  }
  std::function<std::vector<RecordingChannel>()> list;
  {
    std::lock_guard lk(g_channelsMu);
    // Works on a copy so that g_channelsMu is not held while the stop callbacks block.
    list = channelsFn();
  }
  if (!list) return;
  for (const auto& ch : list()) {
    // A channel with no isRecording callback counts as not recording.
    const bool recording = ch.isRecording && ch.isRecording();
    base::Logf("Channel {} - recording state: {}", ch.id, base::FormatBool(recording));
    if (recording && ch.stopForShutdown) {
      base::Logf("Stopping recording on channel {}", ch.id);
      ch.stopForShutdown();  // waits for the capture program; the desired state stays as stored
    }
  }
}

}  // namespace sonarch::server
