// The upload: one new directory (or one-way root) in the store for the local
// input directory, then a depth-first walk of the local tree with one open
// listing per level. Every sub-directory becomes a store directory; every
// regular file is hashed, its content placed in the finish directory and the
// file registered. Symbolic links and special files are skipped with a
// message. Failures are local: the walk goes on with the next entry (what
// an outage kept from the server is tried once more at its end). A
// listing is read as the walk goes, a bounded number of entries ahead, so
// memory does not grow with the size of a directory. The uploader never
// removes a content file: the server owns their lifetime, and a content file
// this run placed may be the one another client's version refers to.
//
// Threads: the walk and its requests run on the run's thread; its requests
// share the connection with the token refresh through the request lock. A
// second thread prepares the contents of the next files (hash and copy into
// the finish directory) while the walk waits for the server.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "paxload/content_copy.h"
#include "protocol/requests.h"

class ContentPreparer;
class TreeAhead;

// What one run achieved; the exit code is derived from it.
struct UploadTally {
  bool topCreated = false;         // the top directory exists in the store
  uint64_t directoriesCreated = 0;  // below the top directory
  uint64_t filesUploaded = 0;        // the server said it registered them
  uint64_t entriesNotUploaded = 0;  // skipped or failed entries and directory contents
  uint64_t filesOutcomeUnknown = 0;  // registration sent, and the server could not be asked
  uint64_t filesUnchanged = 0;       // skipped with /k: the store holds them as they are
};

// A file waiting to be registered: its content is in place, or written to a
// private copy that takes its content name just before the registration is
// sent (content_copy.h).
struct PendingRegistration {
  FileUpdate file;
  PrivateContent content;  // privatePath empty: the content is in place
  std::wstring localPath;  // named in the report when it is not uploaded
  LocalFileStamp stamp{};  // the local file's state when it was looked at
  // An earlier sending's reply was lost, and the server could not be asked
  // whether it registered the file.
  bool mayBeRegistered = false;
};

// A sub-directory the server could not be reached to make.
struct DeferredDirectory {
  std::wstring path;  // the local directory
  std::wstring name;  // its name in the store
  DirIds place;       // the store directory to make it in
};

// One run's fixed inputs, passed down the walk.
struct UploadRun {
  const wchar_t* finishDirectory = nullptr;
  size_t finishLength = 0;
  UploadTally tally;
  ContentPreparer* preparer = nullptr;  // none: contents are prepared in turn
  std::vector<char> buffer;             // a small file's bytes when prepared in turn
  std::vector<PendingRegistration> pending;  // registrations not sent yet
  // Registrations whose outcome a passing outage left open (their replies
  // were lost and the server could not be asked, or the server could not take
  // them then): sent once more at the end of the run.
  std::vector<PendingRegistration> deferred;
  // Sub-directories an outage kept from being made: made, and uploaded
  // into, once more when the walk is over (then retryingDirectories is set,
  // and a failure is final).
  std::vector<DeferredDirectory> deferredDirectories;
  bool retryingDirectories = false;
  // With /k: listings of store directories the walk has yet to enter,
  // fetched together with their siblings' by (directory id, group id).
  std::map<std::pair<int64_t, int64_t>, comm_web2vs::ReplyListDir> listingsAhead;
  TreeAhead* treeAhead = nullptr;  // the local tree read ahead, if it is
};

// Makes the top directory for inputDirectory: a one-way root when the target
// is (-1, -1), else a directory under (targetDirId, targetGroupId); then walks
// the input directory into it. Nothing is sent when the finish directory is
// too long for content paths or the top name is not acceptable. treeAhead,
// when given, is the input directory being read ahead (tree_ahead.h).
UploadTally upload_root(const wchar_t* inputDirectory, int32_t targetDirId, int32_t targetGroupId,
                        const wchar_t* finishDirectory, TreeAhead* treeAhead = nullptr);

// Uploads the contents of the local directory `path` into the store directory
// at `place`, recursively. followLink: whether `path` may itself be a symbolic
// link (only the input directory, which the user named).
void upload_all(const wchar_t* path, const DirIds& place, UploadRun* run, bool followLink);

// The process exit code for a run: 0 when everything was uploaded, 1 when the
// run failed before the walk, 2 when some entry was not uploaded or its
// outcome is unknown.
constexpr int kExitUploaded = 0;
constexpr int kExitRunFailed = 1;
constexpr int kExitIncomplete = 2;
int UploadExitCode(const UploadTally& tally);
