// The guard against using a finish directory that is not the store's: a
// shared file system that is not mounted (its mount point shows the empty
// directory beneath it), a wrong path, or another store's directory. Content
// registered in such a directory would be hidden when the right one comes
// back, leaving its versions without content; a sweep of another store's
// directory would remove that store's contents, which this store does not
// reference.
//
// The store's finish directory carries a marker file, which no client ever
// writes, naming the store (its identity, kept in the database). The server
// makes it at start when the store holds no version yet, or, for a store
// whose directory was never marked (one from before the marker), when the
// directory holds most of the contents of the store's first and latest
// versions: a directory that only took the latest contents (an older server
// ran on the empty mount point) is not the store's. Once the store has
// been marked, a missing marker is never made again by itself. A marker that
// names no store (written before stores had an identity, or by hand) is given
// this store's. A marker naming another store, or none where one is wanted,
// keeps the server from starting and a sweep from removing anything. While
// serving, no registration is taken when the marker is gone or names another
// store.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "vserver/database.h"

constexpr char kFinishMarkerName[] = ".nimbora-finish";

// How many of the first and of the latest versions' contents are looked for
// at start.
constexpr int kFinishAnchors = 8;

// The guard's state while serving: the store's identity, the marker file
// last found to name it (so that only a changed file is read again), and when
// a refusal was last reported (seconds of the steady clock), so that a lost
// directory is logged once a minute.
struct FinishGuard {
  std::string storeId;
  std::mutex lock;
  bool verified = false;
  dev_t markerDevice = 0;
  ino_t markerInode = 0;
  int64_t markerChangeNanos = 0;
  std::atomic<int64_t> reportedAt{-1000000};
};

// The store's identity as kept in the database, and whether its finish
// directory was ever marked; false when they cannot be read.
bool ReadStoreId(Database& db, std::string* id, std::string* error, bool* marked = nullptr);

// At a server's start: true when finish_dir carries the marker of this store
// or was given one (see above), with the guard, when given, set up for
// serving; false with *error naming the directory and what to do.
bool MarkFinishDirectory(Database& db, const std::string& finish_dir, FinishGuard* guard, std::string* error);

// Before a gc command's sweep: true when finish_dir is this store's as
// MarkFinishDirectory would find it, without making or changing the marker
// (only a server marks a directory; a marker without a name must then also
// show the store's contents).
bool FinishDirectoryMayBeSwept(Database& db, const std::string& finish_dir, std::string* error);

// Before a sweep of a serving server: true when the marker names this store.
bool FinishDirectoryIsTheStores(Database& db, const std::string& finish_dir, std::string* error);

// Per registration: true when the marker names the guard's store (always for
// a null guard); false, with a line on stderr at most once a minute, when not.
bool IsTheStoresFinishDirectory(const std::string& finish_dir, FinishGuard* guard);
