#pragma once
// The web server: the route table with its wrappers, the run loop with the session sweep and the
// WebSocket sweep, the orderly shutdown, and the hooks the rest of the program wires in at start-up.
//
// Start-up (main):
//   auto srv = server::NewServer(recordingsDir);
//   srv->SetupRoutes();
//   handlers::RegisterRoutes(*srv);   // the endpoint groups of src/server/handlers add their rows
//   (main logs the start-up banner)
//   if (auto err = srv->Run()) base::Fatalf("Server error:{}", err.message());
//   ... then wait for the shutdown task, which calls server::stopAllRecordings() and later
//   server::ShutdownProcessServer().

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "server/http.h"
#include "server/http_listener.h"
#include "server/router.h"
#include "server/static_files.h"
#include "server/websocket.h"

namespace sonarch::recorder {
class Recorder;
}

namespace sonarch::server {

enum class Wrap {
  None,      // the bare handler
  CORS,      // the CORS wrapper alone
  Auth,      // the authentication wrapper alone
  CORSAuth,  // the CORS wrapper outermost, then the authentication wrapper
};

Handler Wrapped(Wrap wrap, Handler h);

class Server {
 public:
  Server(const EmbeddedFiles* staticFiles, std::string outputDir, ListenerSettings settings);
  ~Server();

  // Builds the route table and the listener; opens no port and starts no task.
  void SetupRoutes();
  // Adds one route: a pattern ending with "/" takes its subtree. The endpoint groups (their own library,
  // which builds on this one) add their rows here after SetupRoutes and before Run.
  void HandleFunc(const std::string& pattern, Wrap wrap, Handler h, Reply reply = Reply::Bounded);

  // Serves until Shutdown. No error after an orderly shutdown (also when Shutdown came first).
  base::Error Run();
  // Stops accepting, closes idle connections, waits at most the shutdown grace for requests in progress.
  base::Error Shutdown();

  const std::string& outputDir() const { return outputDir_; }
  const EmbeddedFiles& staticFiles() const { return *staticFiles_; }
  // The bound port once Run listens (tests with port 0).
  int port() const;

 private:
  struct RunState;
  const EmbeddedFiles* staticFiles_;
  std::string outputDir_;
  ListenerSettings settings_;
  std::shared_ptr<Router> router_;  // shared with the listener: connection threads may outlive the Server
  std::unique_ptr<HttpListener> httpServer_;
  std::shared_ptr<RunState> run_;
};

// The listener settings of the appliance: port 80 and the time-outs of GetTimings().
ListenerSettings DefaultListenerSettings();
// The server over the embedded interface and the recordings directory; it becomes the process's server.
std::unique_ptr<Server> NewServer(std::string outputDir);

// The process's server (the last one NewServer made), or nullptr.
Server* ProcessServer();
// Shutdown step: shuts the process's server down; without one, the next server made never listens.
base::Error ShutdownProcessServer();

// Hands the channel registry to the server core (start-up, before SetupRoutes): the status feed and
// stopAllRecordings reach the channels through it, and so do the endpoint handlers (serverRecorder).
void SetRecorder(std::shared_ptr<recorder::Recorder> recorder);
std::shared_ptr<recorder::Recorder> serverRecorder();

// Without a recorder (tests), the feed and stopAllRecordings use these two seams instead.
// One channel as stopAllRecordings sees it: its id, its recording flag (read under the channel's read
// lock) and the shutdown form of its stop sequence (which leaves the stored desired state alone).
struct RecordingChannel {
  std::string id;
  std::function<bool()> isRecording;
  std::function<void()> stopForShutdown;
};
// How stopAllRecordings reaches the channels: a copy of the recorder's registry; unset: nothing to stop.
void SetRecordingChannels(std::function<std::vector<RecordingChannel>()> list);
// Runs the stop sequence of every channel that is recording, one after another (shutdown step): through
// the recorder's shutdown routine when SetRecorder gave one, else over the channel list.
void stopAllRecordings();

}  // namespace sonarch::server
