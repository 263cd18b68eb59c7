// A small drive held in memory, with the operation semantics the real drive
// has (dispositions, protected names, per-open Context, commit at Cleanup),
// for tests of the mount. Every call is recorded as a line
// "<Operation> <path> [details]" so a test can check what the mount asked.
// All operations take one lock: usable from any number of worker threads.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/dokan/dokan.h"

struct MemoryNode {
  bool isDirectory = false;
  std::string data;
  FILETIME written{};
};

struct MemoryDrive {
  std::mutex lock;
  std::map<std::wstring, MemoryNode> nodes;       // "\\" is the root
  std::map<std::wstring, std::string> committed;  // content registered by Cleanup
  std::vector<std::string> calls;

  // Adds a node behind the mount's back (the kernel has never seen it).
  void Put(const std::wstring& path, bool isDirectory, const std::string& data = "");
  bool Has(const std::wstring& path);
  std::string DataOf(const std::wstring& path);
  std::vector<std::string> CallsSnapshot();
  void ClearCalls();
};

// The one drive the table below serves.
MemoryDrive& TheMemoryDrive();
DOKAN_OPERATIONS MemoryDriveOperations();

// A drive path as narrow text for call lines (UTF-8).
std::string Narrow(const std::wstring& text);
