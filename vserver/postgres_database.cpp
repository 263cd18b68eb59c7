#include "vserver/postgres_database.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "vserver/postgres_dialect.h"

namespace {

// Type identifiers of PostgreSQL's catalogue (pg_type.oid), fixed for good.
constexpr Oid kInt8Oid = 20;
constexpr Oid kTextOid = 25;
constexpr Oid kFloat8Oid = 701;
constexpr Oid kByteaOid = 17;

// Settings of every connection: results the statements' readers expect
// (bytea as hex, doubles exactly), and no notices on standard error.
constexpr char kSessionSettings[] =
    "SET bytea_output = 'hex'; SET extra_float_digits = 3; SET client_min_messages = warning";

void IgnoreNotice(void*, const char*) {}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

PostgresStatement::PostgresStatement(PostgresDatabase* db, std::string name, std::string sql, int parameter_count)
    : db_(db),
      name_(std::move(name)),
      sql_(std::move(sql)),
      values_(parameter_count),
      nulls_(parameter_count, true),
      types_(parameter_count, 0),
      formats_(parameter_count, 0) {}

PostgresStatement::~PostgresStatement() { PQclear(result_); }

void PostgresStatement::Set(int index, std::string value, Oid type, int format) {
  if (index < 1 || index > static_cast<int>(values_.size())) return;
  size_t i = static_cast<size_t>(index - 1);
  values_[i] = std::move(value);
  nulls_[i] = false;
  if (!prepared_) types_[i] = type;
  formats_[i] = format;
}

void PostgresStatement::Bind(int index, int64_t value) { Set(index, std::to_string(value), kInt8Oid, 0); }

void PostgresStatement::Bind(int index, double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.17g", value);
  Set(index, text, kFloat8Oid, 0);
}

void PostgresStatement::Bind(int index, const std::string& text) { Set(index, text, kTextOid, 0); }

void PostgresStatement::BindBlob(int index, const std::string& bytes) { Set(index, bytes, kByteaOid, 1); }

void PostgresStatement::BindNull(int index) {
  if (index < 1 || index > static_cast<int>(values_.size())) return;
  nulls_[static_cast<size_t>(index - 1)] = true;
}

StepResult PostgresStatement::Step() {
  if (!result_) {
    if (!db_->Execute(this)) return kStepError;
    row_ = -1;
  }
  return ++row_ < rows_ ? kStepRow : kStepDone;
}

int64_t PostgresStatement::Int(int column) const {
  const char* text = PQgetvalue(result_, row_, column);
  if (text[0] == 't' && text[1] == '\0') return 1;
  if (text[0] == 'f' && text[1] == '\0') return 0;
  return std::strtoll(text, nullptr, 10);
}

double PostgresStatement::Real(int column) const { return std::strtod(PQgetvalue(result_, row_, column), nullptr); }

std::string PostgresStatement::Text(int column) const {
  return std::string(PQgetvalue(result_, row_, column), static_cast<size_t>(PQgetlength(result_, row_, column)));
}

std::string PostgresStatement::Blob(int column) const {
  const char* text = PQgetvalue(result_, row_, column);
  size_t size = static_cast<size_t>(PQgetlength(result_, row_, column));
  std::string bytes;
  if (size < 2 || text[0] != '\\' || text[1] != 'x') return bytes;
  bytes.reserve((size - 2) / 2);
  for (size_t i = 2; i + 1 < size; i += 2) {
    int high = HexValue(text[i]);
    int low = HexValue(text[i + 1]);
    if (high < 0 || low < 0) return std::string();
    bytes += static_cast<char>(high << 4 | low);
  }
  return bytes;
}

bool PostgresStatement::IsNull(int column) const { return PQgetisnull(result_, row_, column) != 0; }

void PostgresStatement::Reset() {
  PQclear(result_);
  result_ = nullptr;
  rows_ = 0;
  row_ = -1;
  for (size_t i = 0; i < nulls_.size(); ++i) nulls_[i] = true;
}

std::unique_ptr<PostgresDatabase> PostgresDatabase::Open(const std::string& url, std::string* error) {
  PGconn* conn = PQconnectdb(url.c_str());
  if (!conn || PQstatus(conn) != CONNECTION_OK) {
    *error = conn ? PQerrorMessage(conn) : "out of memory";
    while (!error->empty() && error->back() == '\n') error->pop_back();
    PQfinish(conn);
    return nullptr;
  }
  PQsetNoticeProcessor(conn, IgnoreNotice, nullptr);
  std::unique_ptr<PostgresDatabase> db(new PostgresDatabase(conn));
  if (!db->Exec(kSessionSettings)) {
    *error = db->LastError();
    return nullptr;
  }
  return db;
}

PostgresDatabase::~PostgresDatabase() {
  statements_.clear();
  PQfinish(conn_);
}

bool PostgresDatabase::Check(PGresult* result) {
  ExecStatusType status = PQresultStatus(result);
  if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) return true;
  const char* state = PQresultErrorField(result, PG_DIAG_SQLSTATE);
  if (state && (std::strcmp(state, "40001") == 0 || std::strcmp(state, "40P01") == 0)) retryable_ = true;
  last_error_ = result ? PQresultErrorMessage(result) : PQerrorMessage(conn_);
  while (!last_error_.empty() && last_error_.back() == '\n') last_error_.pop_back();
  if (last_error_.empty()) last_error_ = "the PostgreSQL connection failed";
  return false;
}

Statement* PostgresDatabase::Prepare(const std::string& sql) {
  auto found = statements_.find(sql);
  if (found != statements_.end()) {
    found->second->Reset();
    return found->second.get();
  }
  int parameter_count = 0;
  std::string translated = PostgresSql(sql, &parameter_count);
  std::string name = "s" + std::to_string(statements_.size());
  auto inserted = statements_.emplace(
      sql, std::make_unique<PostgresStatement>(this, std::move(name), std::move(translated), parameter_count));
  return inserted.first->second.get();
}

bool PostgresDatabase::Execute(PostgresStatement* statement) {
  size_t count = statement->values_.size();
  std::vector<const char*> values(count);
  std::vector<int> lengths(count);
  for (size_t i = 0; i < count; ++i) {
    values[i] = statement->nulls_[i] ? nullptr : statement->values_[i].data();
    lengths[i] = static_cast<int>(statement->values_[i].size());
  }
  PGresult* result = nullptr;
  if (held_savepoints_.empty() && statement->prepared_) {
    result = PQexecPrepared(conn_, statement->name_.c_str(), static_cast<int>(count), values.data(), lengths.data(),
                            statement->formats_.data(), 0);
  } else {
    result = ExecuteInPipeline(statement, values.data(), lengths.data());
    if (!result) return false;
  }
  if (!Check(result)) {
    PQclear(result);
    return false;
  }
  statement->result_ = result;
  statement->rows_ = PQntuples(result);
  changes_ = std::atoi(PQcmdTuples(result));
  return true;
}

namespace {

// The last result of one query sent in pipeline mode (the caller clears it);
// null when the connection gave none.
PGresult* TakePipelinedResult(PGconn* conn) {
  PGresult* last = nullptr;
  while (PGresult* result = PQgetResult(conn)) {
    PQclear(last);
    last = result;
  }
  return last;
}

}  // namespace

PGresult* PostgresDatabase::ExecuteInPipeline(PostgresStatement* statement, const char* const* values,
                                              const int* lengths) {
  std::vector<std::string> savepoints;
  savepoints.swap(held_savepoints_);
  const bool prepare = !statement->prepared_;
  if (!PQenterPipelineMode(conn_)) {
    Check(nullptr);
    return nullptr;
  }
  bool sent = true;
  for (const std::string& name : savepoints) {
    sent = sent && PQsendQueryParams(conn_, ("SAVEPOINT " + name).c_str(), 0, nullptr, nullptr, nullptr, nullptr, 0);
  }
  const int count = static_cast<int>(statement->values_.size());
  if (prepare) {
    sent = sent &&
           PQsendPrepare(conn_, statement->name_.c_str(), statement->sql_.c_str(), count, statement->types_.data());
  }
  sent = sent && PQsendQueryPrepared(conn_, statement->name_.c_str(), count, values, lengths,
                                     statement->formats_.data(), 0);
  sent = sent && PQpipelineSync(conn_);
  if (!sent) {
    Check(nullptr);
    PQexitPipelineMode(conn_);
    return nullptr;
  }
  // Every query's results, then the sync's, must be read before the
  // connection leaves pipeline mode. The first failure is the one reported:
  // the queries after it are only skipped.
  bool ok = true;
  for (size_t i = 0; i < savepoints.size() + (prepare ? 1 : 0); ++i) {
    PGresult* step = TakePipelinedResult(conn_);
    ok = ok && Check(step);
    PQclear(step);
  }
  if (ok && prepare) statement->prepared_ = true;
  PGresult* result = TakePipelinedResult(conn_);
  if (ok && !Check(result)) ok = false;
  PGresult* sync = PQgetResult(conn_);
  if (PQresultStatus(sync) != PGRES_PIPELINE_SYNC && ok) ok = Check(sync);
  PQclear(sync);
  PQexitPipelineMode(conn_);
  if (!ok) {
    PQclear(result);
    return nullptr;
  }
  return result;
}

std::string PostgresDatabase::HeldSavepointsSql() const {
  std::string sql;
  for (const std::string& name : held_savepoints_) sql += "SAVEPOINT " + name + "; ";
  return sql;
}

bool PostgresDatabase::OpenSavepoint(const std::string& name) {
  held_savepoints_.push_back(name);
  return true;
}

bool PostgresDatabase::ReleaseSavepoint(const std::string& name) {
  // Kept open with the transaction when it was sent; a roll-back of an
  // enclosing savepoint still undoes its changes.
  if (!held_savepoints_.empty() && held_savepoints_.back() == name) held_savepoints_.pop_back();
  return true;
}

bool PostgresDatabase::RollbackToSavepoint(const std::string& name) {
  for (size_t i = held_savepoints_.size(); i-- > 0;) {
    if (held_savepoints_[i] == name) {
      // Never sent: nothing ran in it, nor in the deeper ones after it.
      held_savepoints_.resize(i);
      return true;
    }
  }
  // Sent: any held one was opened inside it and goes with it.
  held_savepoints_.clear();
  return Exec("ROLLBACK TO " + name + "; RELEASE " + name);
}

void PostgresDatabase::ResetAll() {
  for (auto& entry : statements_) entry.second->Reset();
}

bool PostgresDatabase::Exec(const std::string& sql) {
  std::string text = HeldSavepointsSql() + sql;
  held_savepoints_.clear();
  PGresult* result = PQexec(conn_, text.c_str());
  bool ok = Check(result);
  // A COMMIT of a transaction that failed earlier rolls it back and says so.
  if (ok && sql == "COMMIT" && std::strcmp(PQcmdStatus(result), "ROLLBACK") == 0) {
    last_error_ = "the transaction failed and was rolled back";
    ok = false;
  }
  if (ok) changes_ = std::atoi(PQcmdTuples(result));
  PQclear(result);
  return ok;
}

bool PostgresDatabase::InTransaction() const {
  PGTransactionStatusType status = PQtransactionStatus(conn_);
  return status == PQTRANS_INTRANS || status == PQTRANS_INERROR || status == PQTRANS_ACTIVE;
}

void PostgresDatabase::Reconnect() {
  if (PQstatus(conn_) != CONNECTION_BAD) return;
  PQreset(conn_);
  held_savepoints_.clear();
  if (PQstatus(conn_) != CONNECTION_OK) return;
  for (auto& entry : statements_) entry.second->Forget();
  Exec(kSessionSettings);
}

bool PostgresDatabase::BeginOnce(TransactionKind kind) {
  if (kind == TransactionKind::kRead) return Exec("BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY");
  if (Exec("BEGIN ISOLATION LEVEL READ COMMITTED; SELECT pg_advisory_xact_lock(" + std::to_string(kWriteLockKey) +
           ")")) {
    return true;
  }
  // The transaction began but the lock was not granted: end it, keeping the
  // reason.
  std::string reason = last_error_;
  if (InTransaction()) Exec("ROLLBACK");
  last_error_ = reason;
  return false;
}

bool PostgresDatabase::Begin(TransactionKind kind) {
  Reconnect();
  if (BeginOnce(kind)) return true;
  // A connection the server dropped since its last use (a restart, an
  // administrator ending it) shows only now: nothing has run yet, so the
  // transaction begins once more on a new connection.
  if (PQstatus(conn_) != CONNECTION_BAD) return false;
  Reconnect();
  return BeginOnce(kind);
}

bool PostgresDatabase::TakeRetryableFailure() {
  bool was = retryable_;
  retryable_ = false;
  return was;
}

bool PostgresDatabase::TryLockSweep() {
  Reconnect();
  PGresult* result = PQexec(conn_, ("SELECT pg_try_advisory_lock(" + std::to_string(kSweepLockKey) + ")").c_str());
  bool locked = Check(result) && PQntuples(result) == 1 && std::strcmp(PQgetvalue(result, 0, 0), "t") == 0;
  PQclear(result);
  return locked;
}

void PostgresDatabase::UnlockSweep() {
  Exec("SELECT pg_advisory_unlock(" + std::to_string(kSweepLockKey) + ")");
}
