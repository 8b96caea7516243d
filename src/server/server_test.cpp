/*
 * Tests the Run and Shutdown handshake, in both orders, on a Server with its real routes, and
 * tests stopAllRecordings through the channel list instead of a recorder.
 */
#include "server/server.h"

#include <gtest/gtest.h>

#include <thread>

#include "server/test_util.h"

namespace sonarch::server {
namespace {

using namespace std::chrono_literals;

ListenerSettings testSettings() {
  ListenerSettings s;
  // Port 0 lets the system pick a free port, which port() then reports.
  s.port = 0;
  s.shutdownGrace = 2000ms;
  return s;
}

TEST(ServerTest, RunReturnsWithoutErrorAfterShutdown) {
  Server srv(&BuiltinStaticFiles(), "/tmp", testSettings());
  srv.SetupRoutes();
  // Starts as an error, so the final check passes only if Run really returned success.
  base::Error runErr = base::Error("not returned");
  std::thread t([&] { runErr = srv.Run(); });
  // Run binds on the other thread, so poll for the port: 500 tries of 10 ms, about 5 seconds at
  // most.
  for (int i = 0; i < 500 && srv.port() == 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_NE(srv.port(), 0);
  testing::Client c(srv.port());
  c.send("GET /login HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_NE(c.readReply().find("Вход - Sonarch"), std::string::npos);
  EXPECT_TRUE(srv.Shutdown().ok());
  t.join();
  EXPECT_TRUE(runErr.ok()) << runErr.message();
}

TEST(ServerTest, ShutdownBeforeRunMakesRunReturnAtOnce) {
  Server srv(&BuiltinStaticFiles(), "/tmp", testSettings());
  srv.SetupRoutes();
  EXPECT_TRUE(srv.Shutdown().ok());
  EXPECT_TRUE(srv.Run().ok());
  // Still 0, so the listener was never bound.
  EXPECT_EQ(srv.port(), 0);
}

TEST(ServerTest, StopAllRecordingsStopsOnlyRecordingChannels) {
  std::vector<std::string> stopped;
  SetRecordingChannels([&] {
    std::vector<RecordingChannel> list;
    for (auto [id, rec] : {std::pair{"channel1", true}, std::pair{"channel2", false}, std::pair{"channel3", true}}) {
      std::string name = id;
      list.push_back({name, [rec] { return rec; }, [&stopped, name] { stopped.push_back(name); }});
    }
    return list;
  });
  stopAllRecordings();
  EXPECT_EQ(stopped, (std::vector<std::string>{"channel1", "channel3"}));
  // The installed list refers to the local `stopped`, so it must be unset before this test
  // returns.
  SetRecordingChannels(nullptr);
  stopAllRecordings();  // nothing wired: nothing to do
}

}  // namespace
}  // namespace sonarch::server
