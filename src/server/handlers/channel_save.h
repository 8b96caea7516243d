#pragma once
// The body of a channel save: decoding, the normalisation of every key, and the checks of the values
// that become paths or capture-program arguments.

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "database/database.h"

namespace sonarch::handlers {

// A save body decodes into the settings record: "channel_id" is its ID, "channel_name" its Name, the
// other keys its column names.
using ChannelSave = database::ChannelConfigDB;

// Missing keys and nulls read as empty text, 0 or false; unknown keys are ignored. The error is the
// reader's text (the reply puts "Invalid request body: " before it).
base::Result<ChannelSave> DecodeChannelSave(std::string_view body);

// Empty name -> id, empty type -> "audio", duration outside 5..3600 -> 60, sample rate 0 -> 16000,
// channels other than 1 or 2 -> 2, empty format -> "low", empty resolution -> "1280x720", frame rate
// 0 -> 30, bit rate 0 -> 2000, empty codec -> "libx264". The SMB folder is left as sent: a create
// uses the id for an empty one, an update clears the folder.
void NormaliseChannelSave(ChannelSave& s);

// The 400 text for a normalised body that must be refused, or no error. `scannedDevices` are the
// names of the last device scan (accepted as they are).
base::Error ValidateChannelSave(const ChannelSave& s, const std::vector<std::string>& scannedDevices);

}  // namespace sonarch::handlers
