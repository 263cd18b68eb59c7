// The guard against registering content in a finish directory that is not the
// store's: a shared file system that is not mounted (its mount point shows the
// empty directory beneath it) or a wrong path. Content placed there would be
// registered, then hidden when the right directory comes back, and every such
// version would have lost its content.
//
// The store's finish directory carries a marker file, which no client ever
// writes. The server makes it at start when the store holds no version yet,
// or when the directory holds the content of one of the store's latest
// versions (a store from before the marker); otherwise it does not start.
// While serving, no registration is taken when the marker is gone.
#pragma once

#include <atomic>
#include <string>

#include "vserver/database.h"

constexpr char kFinishMarkerName[] = ".nimbora-finish";

// How many of the latest versions' contents are looked for at start.
constexpr int kFinishAnchors = 8;

// The guard's state: when a refusal was last reported (seconds of the
// steady clock), so that a lost directory is logged once a minute.
struct FinishGuard {
  std::atomic<int64_t> reportedAt{-1000000};
};

// At start: true when finish_dir carries the marker or was given one (see
// above); false with *error naming the directory and what to do.
bool MarkFinishDirectory(Database& db, const std::string& finish_dir, std::string* error);

// Per registration: true when the marker is in place (always for a null
// guard); false, with a line on stderr at most once a minute, when not.
bool IsTheStoresFinishDirectory(const std::string& finish_dir, FinishGuard* guard);
