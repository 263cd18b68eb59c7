/*
 * Mounts the small disk, makes the server's directories on it, and only then starts the server,
 * which is told of them beforehand. A failed check returns at once, so later steps never run on a
 * disk that did not mount.
 */
#include "tests/mount/small_disk_server.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/mount/drive_mount.h"
#include "tests/support/temp_dir.h"

namespace nimbora_test {

void StartServerOnASmallDisk(PowerLossDisk* disk, VServerProcess* server, const std::string& password,
                             bool storeOnTheDisk) {
  NIMBORA_SKIP_WITHOUT_FUSE();
  std::string error;
  if (!disk->Mount(&error)) {
    // FAIL returns from this function, so the skip below is reached only where the disk is not
    // required to work.
    if (PowerLossDiskMustWork()) FAIL() << error;
    GTEST_SKIP() << error;
  }
  ASSERT_TRUE(MakeDirs(disk->dir() + "/finish"));
  server->SetFinishDir(disk->dir() + "/finish");
  if (storeOnTheDisk) {
    ASSERT_TRUE(MakeDirs(disk->dir() + "/data"));
    server->SetDataDir(disk->dir() + "/data");
  }
  ASSERT_TRUE(server->AddAccount("demo", password));
  ASSERT_TRUE(server->Start(&error)) << error << server->Log();
}

}  // namespace nimbora_test
