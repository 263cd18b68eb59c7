/*
 * Turns the choice of a store into the server's database setting: an empty text for SQLite, or the
 * URL of a newly created database for PostgreSQL, so each PostgreSQL call gets its own tables.
 */
#include "tests/support/store_backend.h"

#include "tests/support/postgres_cluster.h"

namespace nimbora_test {

std::string StoreBackendName(StoreBackend backend) {
  return backend == StoreBackend::kSqlite ? "sqlite" : "postgresql";
}

bool UseStoreBackend(StoreBackend backend, VServerProcess* server, std::string* error) {
  if (backend == StoreBackend::kSqlite) {
    server->SetDatabase("");
    return true;
  }
  PostgresCluster* cluster = SharedPostgresCluster(error);
  if (!cluster) return false;
  std::string url = cluster->CreateDatabase(error);
  if (url.empty()) return false;
  server->SetDatabase(url);
  return true;
}

}  // namespace nimbora_test
