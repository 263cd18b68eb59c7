// A drive session for end-to-end tests of the file-system operations: the real
// version server on 127.0.0.1 with its own finish directory, an account, the
// drive's settings pointing at that finish directory and a temporary
// directory, and the protocol client logged in. Operations are called directly,
// as Dokan calls them: create with a zeroed DOKAN_FILE_INFO, the operation,
// cleanup, close.
//
// One fixture per test; the process-wide connection and id caches are reset
// for each.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/dokan/dokan.h"
#include "protocol/requests.h"
#include "tests/support/temp_dir.h"
#include "tests/support/vserver_process.h"

namespace drive_test {

constexpr const char* kAccount = "alice";
constexpr const char* kPassword = "drive-test-password";

// The SHA-1 of bytes as 20 raw bytes and as 40 lower-case digits.
std::string Sha1Of(const std::string& bytes);
std::string HexOf(const std::string& digest);

// One open as Dokan keeps it.
struct Open {
  DOKAN_FILE_INFO info{};
  Open() { info.OpenNumber = NextOpenNumber(); }
  static ULONG NextOpenNumber();
};

class DriveTest : public testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // SyncCreateFile on a fresh open with GENERIC_READ | GENERIC_WRITE.
  int Create(Open& open, const std::wstring& path, DWORD disposition);
  // Cleanup and close of an open; returns the cleanup's result.
  int Finish(Open& open, const std::wstring& path);

  // Whole operations.
  int CreateNew(const std::wstring& path);  // CREATE_NEW, cleanup, close
  // Opens with disposition, writes bytes at offset, cleans up; the cleanup's
  // result (or the first failing step's).
  int WriteAt(const std::wstring& path, const std::string& bytes, int64_t offset,
              DWORD disposition = OPEN_EXISTING);
  // Reads the whole file through one open (-code on failure is reported by
  // the test's expectation on *result).
  std::string ReadAll(const std::wstring& path, int* result = nullptr);
  // Entry names of a listing; *result gets SyncFindFiles' result.
  std::vector<std::wstring> List(const std::wstring& path, int* result = nullptr);
  std::vector<WIN32_FIND_DATAW> ListEntries(const std::wstring& path, int* result = nullptr);
  int MakeDirectory(const std::wstring& path);

  // What the server holds, asked through the protocol client.
  comm_web2vs::ReplyListDir ServerListing(const DirIds& dir);
  // The server's record of name in dir, or false.
  bool ServerFile(const DirIds& dir, const std::string& name, comm_web2vs::FileStruct* file);
  bool ServerDir(const DirIds& dir, const std::string& name, comm_web2vs::DirStruct* found);
  // Latest version (size and digest) of a file.
  bool LatestVersion(const FileIds& ids, int64_t* size, std::string* digest);

  std::string ContentFile(const std::string& digest) const;
  // Every regular file below the temporary directory (the drive's private
  // directory included).
  std::vector<std::string> TemporaryFiles() const;

  nimbora_test::TempDir temp_{"nimbora-drive"};
  nimbora_test::VServerProcess server_;
  std::string finish_;
  std::string tempDir_;
};

}  // namespace drive_test
