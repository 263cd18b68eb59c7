/*
 * Drives the file-system operations in-process against a real server and checks the outcome from
 * the server's side. SetUp starts the server, points the global settings at fresh directories and
 * logs in; the helpers then call the Sync functions in the order Dokan would, each with its own
 * open record. The server queries go through the protocol client instead of the drive's
 * operations, on the same connection. Since the connection, settings and id caches are
 * process-wide, two fixtures cannot be active at once in one process.
 */
#include "tests/drive/drive_fixture.h"

#include <atomic>
#include <filesystem>

#include "mybase/sha1.h"
#include "platform/textcodec.h"
#include "protocol/login.h"
#include "protocol/transport.h"
#include "svr_src/drive_globals.h"
#include "svr_src/drive_operations.h"
#include "svr_src/id_cache.h"
#include "svr_src/startup.h"

namespace drive_test {

namespace {

// The listing callback gets no pointer of ours, so this carries the target vector to it. It works
// only while SyncFindFiles calls back on the thread that called it.
thread_local std::vector<WIN32_FIND_DATAW>* t_listed = nullptr;

int CollectEntry(PWIN32_FIND_DATAW entry, PDOKAN_FILE_INFO) {
  if (t_listed != nullptr) t_listed->push_back(*entry);
  // By Dokan's convention 0 means the entry was taken and the listing may go on.
  return 0;
}

}  // namespace

std::string Sha1Of(const std::string& bytes) {
  uint8_t digest[kSha1DigestSize];
  HashBuffer(bytes.data(), static_cast<int32_t>(bytes.size()), digest);
  // The length is passed explicitly because a raw digest may contain zero bytes.
  return std::string(reinterpret_cast<const char*>(digest), kSha1DigestSize);
}

std::string HexOf(const std::string& digest) {
  static const char kDigits[] = "0123456789abcdef";
  std::string hex;
  // Must be unsigned: as a signed char 0xAB would be negative and index outside the digits. Here
  // it gives 10 and 11, so "ab".
  for (unsigned char byte : digest) {
    hex += kDigits[byte >> 4];
    hex += kDigits[byte & 15];
  }
  return hex;
}

// Counts from 1 across all tests in the process, so opens in different tests get different numbers
// too.
ULONG Open::NextOpenNumber() {
  static std::atomic<ULONG> next{1};
  return next++;
}

void DriveTest::SetUp() {
  finish_ = temp_.Sub("finish", true);
  tempDir_ = temp_.Sub("tmp", true);
  server_.SetFinishDir(finish_);
  ASSERT_TRUE(server_.AddAccount(kAccount, kPassword));
  std::string error;
  ASSERT_TRUE(server_.Start(&error)) << error;

  // Ids cached by an earlier test belong to that test's server and would point at the wrong
  // entries on this one.
  ClearIdCaches();
  g_settings = Settings();
  g_settings.FinishDirectory = Utf8ToWideString(finish_.c_str());
  g_settings.TempDirectory = Utf8ToWideString(tempDir_.c_str());
  g_settings.vs_port = server_.port();
  // StartUp is not run here, so the reference time has to be set by hand.
  g_referenceTime = ReferenceTime();
  // Drops any connection left over from an earlier test before logging in to the new server.
  vs_close();
  ASSERT_EQ(login_password("127.0.0.1", server_.port(), kAccount, kPassword, false), 0);
}

// The client side is closed while the server is still running; the server is stopped last.
void DriveTest::TearDown() {
  vs_close();
  ClearIdCaches();
  server_.Stop();
}

int DriveTest::Create(Open& open, const std::wstring& path, DWORD disposition) {
  return SyncCreateFile(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                        FILE_SHARE_READ | FILE_SHARE_WRITE, disposition, 0, &open.info);
}

int DriveTest::Finish(Open& open, const std::wstring& path) {
  int result = SyncCleanup(path.c_str(), &open.info);
  EXPECT_EQ(SyncCloseFile(path.c_str(), &open.info), 0);
  // Close must clear the context, or the open's state would outlive the open.
  EXPECT_EQ(open.info.Context, 0u);
  return result;
}

int DriveTest::CreateNew(const std::wstring& path) {
  Open open;
  int result = Create(open, path, CREATE_NEW);
  int cleanup = Finish(open, path);
  // Cleanup and close run even after a failed create, but the create's error is the one reported.
  return result != 0 ? result : cleanup;
}

int DriveTest::WriteAt(const std::wstring& path, const std::string& bytes, int64_t offset,
                       DWORD disposition) {
  Open open;
  int result = Create(open, path, disposition);
  // Only a negative result counts as a failed open. A positive one, such as Dokan's "already
  // exists" notice, still leaves a usable open, so the write goes ahead.
  if (result < 0) {
    Finish(open, path);
    return result;
  }
  DWORD written = 0;
  result = SyncWriteFile(path.c_str(), bytes.data(), static_cast<DWORD>(bytes.size()), &written,
                         offset, &open.info);
  if (result == 0) {
    EXPECT_EQ(written, bytes.size());
  }
  int cleanup = Finish(open, path);
  return result != 0 ? result : cleanup;
}

// Reads in blocks of up to 4096 bytes, using the length collected so far as the next offset, until
// a read returns 0 bytes. With full blocks, 5000 bytes take reads of 4096, 904 and 0. After an
// error the part already read is returned, and *result tells the two cases apart.
std::string DriveTest::ReadAll(const std::wstring& path, int* result) {
  Open open;
  int code = Create(open, path, OPEN_EXISTING);
  std::string content;
  // The limit stops a read that never reports the end of the file; full blocks allow about 40 MB.
  for (int round = 0; code == 0 && round < 10000; ++round) {
    char buffer[4096];
    DWORD got = 0;
    code = SyncReadFile(path.c_str(), buffer, sizeof buffer, &got,
                        static_cast<LONGLONG>(content.size()), &open.info);
    if (code != 0 || got == 0) break;
    content.append(buffer, got);
  }
  Finish(open, path);
  if (result != nullptr) *result = code;
  return content;
}

// Lists without a create before it, so SyncFindFiles starts from a zero context. The close
// afterwards releases whatever context the listing attached.
std::vector<WIN32_FIND_DATAW> DriveTest::ListEntries(const std::wstring& path, int* result) {
  std::vector<WIN32_FIND_DATAW> entries;
  Open open;
  t_listed = &entries;
  int code = SyncFindFiles(path.c_str(), CollectEntry, &open.info);
  t_listed = nullptr;
  SyncCloseFile(path.c_str(), &open.info);
  if (result != nullptr) *result = code;
  return entries;
}

std::vector<std::wstring> DriveTest::List(const std::wstring& path, int* result) {
  std::vector<std::wstring> names;
  for (const auto& entry : ListEntries(path, result)) names.push_back(entry.cFileName);
  return names;
}

int DriveTest::MakeDirectory(const std::wstring& path) {
  Open open;
  int result = SyncCreateDirectory(path.c_str(), &open.info);
  SyncCloseFile(path.c_str(), &open.info);
  return result;
}

comm_web2vs::ReplyListDir DriveTest::ServerListing(const DirIds& dir) {
  comm_web2vs::ReplyListDir reply;
  // A failed request is recorded as a test failure but does not stop the test; the caller goes on
  // with the reply as it stands.
  EXPECT_EQ(req_list_dir(dir, &reply), 0);
  return reply;
}

bool DriveTest::ServerFile(const DirIds& dir, const std::string& name,
                           comm_web2vs::FileStruct* file) {
  // Names are compared exactly, case included. When nothing matches, *file is left as it was.
  const comm_web2vs::ReplyListDir listing = ServerListing(dir);
  for (const auto& entry : listing.subfiles()) {
    if (entry.name() == name) {
      *file = entry;
      return true;
    }
  }
  return false;
}

bool DriveTest::ServerDir(const DirIds& dir, const std::string& name,
                          comm_web2vs::DirStruct* found) {
  const comm_web2vs::ReplyListDir listing = ServerListing(dir);
  for (const auto& entry : listing.subdirs()) {
    if (entry.name() == name) {
      *found = entry;
      return true;
    }
  }
  return false;
}

bool DriveTest::LatestVersion(const FileIds& ids, int64_t* size, std::string* digest) {
  comm_web2vs::VersionInfo version;
  // The outputs are written only on success, so callers must check the result before using them.
  if (req_latest_version(ids, &version) != 0) return false;
  *size = version.attr().size();
  *digest = version.attr().hash();
  return true;
}

// Builds the path from the first three pairs of hex digits: a digest starting a9993e lies at
// a9/99/3e/ under its full 40-digit name. Whether the file exists is not checked.
std::string DriveTest::ContentFile(const std::string& digest) const {
  std::string hex = HexOf(digest);
  return finish_ + "/" + hex.substr(0, 2) + "/" + hex.substr(2, 2) + "/" + hex.substr(4, 2) + "/" + hex;
}

std::vector<std::string> DriveTest::TemporaryFiles() const {
  std::vector<std::string> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(tempDir_)) {
    // Directories are left out, so an empty result means no files remain even if the drive's own
    // folders do.
    if (entry.is_regular_file()) files.push_back(entry.path().string());
  }
  return files;
}

}  // namespace drive_test
