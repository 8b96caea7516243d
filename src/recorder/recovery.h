#pragma once
// Recordings that an end of the appliance without its shutdown (a kill, a crash, a power cut) left
// open: rows still "recording" whose file was being written. Start-up completes them as their file
// end would have, before any channel records again, and hands their files on once the
// recording-completed hook is installed:
//   recorder::RecoverInterruptedRecordings(*db);   // inside StartEngine, before NewRecorder
//   ... SetRecordingCompletedCallback(...) ...
//   recorder::HandOverRecoveredFiles();            // a task hands each file to the hook

#include <cstdint>
#include <string>
#include <vector>

namespace sonarch::database {
class DB;
}

namespace sonarch::recorder {

struct RecoveredFile {
  std::string fileName;
  std::string path;
  std::string smbFolder;
  int64_t size = 0;
};

// Every row still "recording" whose file exists: a WAV gets the sizes the stop sequence gives it
// (from the file's length), an MP4 is measured with ffprobe; the row becomes "completed" with size
// and duration and the file end's event entry is written. An MP4 that is missing or empty is
// completed without size and duration. A WAV that is missing, or has no complete header, is left as
// it is (an audio row is written before its program starts, so a failed start leaves one). Files
// still held open by a program of the last run are waited for (recoveryWriterWait). Returns the
// files to hand on (those with an SMB folder and a size above 0) and keeps them for
// HandOverRecoveredFiles.
std::vector<RecoveredFile> RecoverInterruptedRecordings(database::DB& db);

// Hands every kept file to the recording-completed hook, one after another in a task of its own (an
// upload may take long), and forgets them. Without a hook nothing is handed on.
void HandOverRecoveredFiles();

// The hand-over itself, in the calling thread (tests).
void handOverRecoveredFilesNow();

}  // namespace sonarch::recorder
