// The two stores the version server runs on, for tests and benchmarks that
// run once per store: SQLite in the server's data directory, and PostgreSQL
// in a fresh database of the process's shared throwaway cluster.
//
// Call from the test's main thread (the shared cluster is started there).
#pragma once

#include <string>

#include "tests/support/vserver_process.h"

namespace nimbora_test {

enum class StoreBackend { kSqlite, kPostgresql };

inline constexpr StoreBackend kEveryStoreBackend[] = {StoreBackend::kSqlite, StoreBackend::kPostgresql};

// "sqlite" or "postgresql": the suffix of a test's name.
std::string StoreBackendName(StoreBackend backend);

// Points the server at an empty store of that backend. False with *error
// when PostgreSQL is asked for and no cluster could start.
bool UseStoreBackend(StoreBackend backend, VServerProcess* server, std::string* error);

}  // namespace nimbora_test
