// A consistent copy of the store's database, taken while a server may be
// serving from it: SQLite's online backup reads every page in one read
// transaction, so the copy is the database as one commit left it, and the
// server's readers and writers go on meanwhile (WAL mode). The copy is one
// self-contained file (rollback journal mode, no log files beside it) that a
// server can open as its database. Any thread; the source connection is the
// caller's own.
#pragma once

#include <string>

// Copies the database at source_path into destination, a new file made 0600.
// Refuses (false, message in error) when destination exists in any form, a
// dangling symbolic link included. The copy is written under a private name
// beside destination and named destination only once whole and on the disk,
// so destination never holds part of a copy; on a failure nothing is left.
bool BackupDatabase(const std::string& source_path, const std::string& destination, std::string* error);
