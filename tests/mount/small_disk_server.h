// A version server whose finish directory (and, when asked, its store) lies on
// a small file system of its own (tests/support/power_loss_disk.h), for tests
// of what that disk does under the mounted drive: one that loses power, one
// that fills up.
#pragma once

#include <string>

#include "tests/support/power_loss_disk.h"
#include "tests/support/vserver_process.h"

namespace nimbora_test {

// Called from a test's SetUp: mounts disk, puts the server's finish directory
// (and its store when storeOnTheDisk) on it, adds the account "demo" with
// password and starts the server. Without /dev/fuse or a loop device the test
// is skipped outside CI and fails in CI; the caller returns when
// IsSkipped() or HasFatalFailure().
void StartServerOnASmallDisk(PowerLossDisk* disk, VServerProcess* server, const std::string& password,
                             bool storeOnTheDisk);

}  // namespace nimbora_test
