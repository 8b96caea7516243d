// A channel's schedule: read, save (which re-arms or cancels the channel's timers) and delete.

#include "base/json.h"
#include "base/log.h"
#include "base/thread.h"
#include "database/database.h"
#include "logger/logger.h"
#include "recorder/channel.h"
#include "server/handlers/common.h"
#include "server/handlers/recording_api.h"
#include "server/reply.h"

namespace sonarch::handlers {

namespace {

using base::Json;

// A schedule body, decoded strictly (a key of the wrong kind fails the whole body).
bool decodeSchedule(const std::string& body, database::ScheduleConfig& out) {
  // An absent key leaves its field at the default and is no error, which is why saveSchedule
  // checks for an empty channel id itself. After a failure `out` may be partly filled, and the
  // caller drops it.
  return BodyReader(body)
      .integer64("id", out.ID)
      .text("channel_id", out.ChannelID)
      .flag("enabled", out.Enabled)
      .text("start_date", out.StartDate)
      .text("start_time", out.StartTime)
      .text("end_date", out.EndDate)
      .text("end_time", out.EndTime)
      .flag("repeat_daily", out.RepeatDaily)
      .ok();
}

void getSchedule(ResponseWriter& w, Request& r) {
  const std::string id = r.queryValue("channel");
  if (id.empty()) {
    server::sendJSONError(w, "Channel ID required", 400);
    return;
  }
  // Two levels: the outer result tells whether the database could be read, the inner optional
  // whether this channel has a schedule.
  auto stored = database::GetDB()->GetSchedule(id);
  if (!stored.ok()) {
    server::sendJSONError(w, stored.error().message(), 500);
    return;
  }
  database::ScheduleConfig s;
  if (stored->has_value()) {
    s = **stored;
  } else {
    // No stored schedule is not an error: the client gets status 200 and a default record carrying
    // the id it asked for.
    s.ChannelID = id;
  }
  server::sendJSONResponse(w, 200, database::ToJson(s));
}

void saveSchedule(ResponseWriter& w, Request& r) {
  database::ScheduleConfig s;
  if (!decodeSchedule(r.body, s)) {
    server::sendJSONError(w, "Invalid request body", 400);
    return;
  }
  if (s.ChannelID.empty()) {
    server::sendJSONError(w, "Channel ID required", 400);
    return;
  }
  // Saving comes first, so a database failure returns before the channel's fields or timers are
  // touched.
  if (auto err = database::GetDB()->SaveSchedule(s)) {
    server::sendJSONError(w, err.message(), 500);
    return;
  }
  // A channel that is not found is no error either; its schedule is then only stored.
  if (auto ch = findChannel(s.ChannelID)) {
    // StartSchedule takes no arguments, so the new fields have to be in place before the task
    // below is started.
    ch->SetScheduleFields(s);
    if (s.Enabled) {
      // Arming may pause on a single-core board; the reply does not wait for it.
      if (!base::SpawnDetached([ch] { ch->StartSchedule(); })) base::Logf("Cannot start a background task");
    } else {
      ch->StopSchedule();
    }
  }
  logger::AddSettings(s.ChannelID, "расписание", "обновлено");
  server::sendJSONResponse(w, 200, Json{{"status", "ok"}});
}

void deleteSchedule(ResponseWriter& w, Request& r) {
  const std::string id = r.queryValue("channel");
  if (id.empty()) {
    server::sendJSONError(w, "Channel ID required", 400);
    return;
  }
  // As in saving, the database comes first: if the delete fails, the channel keeps its schedule
  // and timers.
  if (auto err = database::GetDB()->DeleteSchedule(id)) {
    server::sendJSONError(w, err.message(), 500);
    return;
  }
  if (auto ch = findChannel(id)) {
    ch->DisableSchedule();  // one write: a save meanwhile keeps its dates and times
    ch->StopSchedule();
  }
  server::sendJSONResponse(w, 200, Json{{"status", "deleted"}});
}

}  // namespace

void HandleChannelSchedule(ResponseWriter& w, Request& r) {
  // The method is compared exactly, so anything but these three strings, "HEAD" for one, gets the
  // method-not-allowed reply.
  if (r.method == "GET") {
    getSchedule(w, r);
  } else if (r.method == "POST") {
    saveSchedule(w, r);
  } else if (r.method == "DELETE") {
    deleteSchedule(w, r);
  } else {
    server::sendMethodNotAllowed(w);
  }
}

}  // namespace sonarch::handlers
