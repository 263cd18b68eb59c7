// A small ext4 file system of its own for a test (an image file on a loop
// device, mounted under a temporary directory), and what a power loss of the
// machine would leave of it: the image copied while the kernel still holds
// every write nobody flushed, then mounted apart. The file system commits its
// journal only every 60 s unless a flush asks for it, and unflushed file data
// waits for the kernel's writeback (30 s by default): a copy taken within a
// test's few seconds holds the names and bytes that were flushed to the
// device (with what an explicit flush carried along), and not the others.
//
// Needs root, a loop device and mkfs.ext4; Mount tells why it cannot when
// one is missing. One PowerLossDisk belongs to one thread; the destructor
// unmounts and detaches everything it made. Every wait is bounded.
#pragma once

#include <string>

#include "tests/support/temp_dir.h"

namespace nimbora_test {

// True when CI=true: a disk that cannot be made fails there instead of
// skipping.
bool PowerLossDiskMustWork();

class PowerLossDisk {
 public:
  PowerLossDisk();
  PowerLossDisk(const PowerLossDisk&) = delete;
  PowerLossDisk& operator=(const PowerLossDisk&) = delete;
  ~PowerLossDisk();

  // Makes and mounts the file system (64 MiB). False with the reason.
  bool Mount(std::string* error);
  // Where the live file system is mounted.
  const std::string& dir() const { return live_dir_; }

  // Copies the image as a power loss at this moment would leave the device,
  // and mounts the copy at after_loss_dir() (its journal replayed, as at the
  // next boot). The live file system is left as it was. Once only. False
  // with the reason.
  bool MountAfterPowerLoss(std::string* error);
  const std::string& after_loss_dir() const { return after_dir_; }

 private:
  bool Attach(const std::string& image, const std::string& dir, const std::string& options, std::string* device,
              std::string* error);
  void Detach(const std::string& dir, std::string* device);

  TempDir work_{"nimbora-power-loss"};
  std::string live_dir_;
  std::string after_dir_;
  std::string live_device_;
  std::string after_device_;
};

}  // namespace nimbora_test
