// The layout of the server's database and its upgrades, for each engine. The
// version of the layout lives in SQLite's user_version, or in PostgreSQL's
// table schema_version; opening a database brings it to the newest version
// this program knows, one step per transaction (on PostgreSQL under an
// advisory lock, so servers starting together upgrade once). Called at
// start-up, before any connection thread exists.
#pragma once

#include <string>

#include "vserver/database.h"

// The layout version this program writes.
constexpr int kSchemaVersion = 7;

// Creates or upgrades the layout. False with a message when the database is
// of a newer layout than this program knows, or a step fails.
bool MigrateSchema(Database& db, std::string* error);
