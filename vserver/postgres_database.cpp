#include "vserver/postgres_database.h"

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

void PostgresStatement::Bind(int index, double value) { Set(index, PostgresDoubleText(value), kFloat8Oid, 0); }

void PostgresStatement::Bind(int index, const std::string& text) { Set(index, text, kTextOid, 0); }

void PostgresStatement::BindBlob(int index, const std::string& bytes) { Set(index, bytes, kByteaOid, 1); }

void PostgresStatement::BindNull(int index) {
  if (index < 1 || index > static_cast<int>(values_.size())) return;
  nulls_[static_cast<size_t>(index - 1)] = true;
}

StepResult PostgresStatement::Step() {
  if (!result_ && !db_->Execute({this})) return kStepError;
  return ++row_ < rows_ ? kStepRow : kStepDone;
}

std::vector<const char*> PostgresStatement::ValuePointers() const {
  std::vector<const char*> pointers(values_.size());
  for (size_t i = 0; i < values_.size(); ++i) pointers[i] = nulls_[i] ? nullptr : values_[i].data();
  return pointers;
}

std::vector<int> PostgresStatement::ValueLengths() const {
  std::vector<int> lengths(values_.size());
  for (size_t i = 0; i < values_.size(); ++i) lengths[i] = static_cast<int>(values_[i].size());
  return lengths;
}

void PostgresStatement::TakeResult(PGresult* result) {
  PQclear(result_);
  result_ = result;
  rows_ = PQntuples(result);
  row_ = -1;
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
  // The server ends a session it is told to end (57P01), or when it shuts
  // down (57P02, 57P03), before the client sees the connection closed.
  connection_lost_ = PQstatus(conn_) == CONNECTION_BAD ||
                     (state && (std::strncmp(state, "08", 2) == 0 || std::strncmp(state, "57P0", 4) == 0));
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

bool PostgresDatabase::RunTogether(const std::vector<Statement*>& statements) {
  if (statements.empty()) return true;
  // Every statement of this connection is one of its own (Prepare).
  std::vector<PostgresStatement*> own;
  own.reserve(statements.size());
  for (Statement* statement : statements) own.push_back(static_cast<PostgresStatement*>(statement));
  return Execute(own);
}

bool PostgresDatabase::Execute(const std::vector<PostgresStatement*>& statements) {
  FinishCommitInFlight();
  const bool commit = commit_with_next_;
  commit_with_next_ = false;
  if (statements.size() == 1 && !HoldsCommands() && statements[0]->prepared_ && !commit) {
    return ExecutePrepared(statements[0]);
  }
  const HeldCommands held = TakeHeldCommands();
  if (ExecuteInPipeline(held, statements, commit)) return true;
  // Not once the transaction's beginning was answered with a COMMIT sent:
  // the commit may then have happened.
  if (!(commit && begin_answered_) && MayBeginAgain(held) && ExecuteInPipeline(held, statements, commit)) return true;
  NoteLostTransaction(commit_sent_);
  return false;
}

bool PostgresDatabase::ExecutePrepared(PostgresStatement* statement) {
  const std::vector<const char*> values = statement->ValuePointers();
  const std::vector<int> lengths = statement->ValueLengths();
  PGresult* result = PQexecPrepared(conn_, statement->name_.c_str(), static_cast<int>(values.size()), values.data(),
                                    lengths.data(), statement->formats_.data(), 0);
  if (!Check(result)) {
    PQclear(result);
    NoteLostTransaction(false);
    return false;
  }
  changes_ = std::atoi(PQcmdTuples(result));
  statement->TakeResult(result);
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

bool PostgresDatabase::ExecuteInPipeline(const HeldCommands& held, const std::vector<PostgresStatement*>& statements,
                                         bool commit) {
  early_commit_ = EarlyCommit::kNone;
  begin_answered_ = false;
  commit_sent_ = false;
  const std::vector<std::string> commands = held.Commands();
  if (!PQenterPipelineMode(conn_)) {
    Check(nullptr);
    return false;
  }
  bool sent = true;
  for (const std::string& command : commands) {
    sent = sent && PQsendQueryParams(conn_, command.c_str(), 0, nullptr, nullptr, nullptr, nullptr, 0);
  }
  std::vector<bool> prepares;
  for (PostgresStatement* statement : statements) {
    const std::vector<const char*> values = statement->ValuePointers();
    const std::vector<int> lengths = statement->ValueLengths();
    const int count = static_cast<int>(values.size());
    prepares.push_back(!statement->prepared_);
    if (prepares.back()) {
      sent = sent && PQsendPrepare(conn_, statement->name_.c_str(), statement->sql_.c_str(), count,
                                   statement->types_.data());
    }
    sent = sent && PQsendQueryPrepared(conn_, statement->name_.c_str(), count, values.data(), lengths.data(),
                                       statement->formats_.data(), 0);
  }
  if (commit) sent = sent && PQsendQueryParams(conn_, "COMMIT", 0, nullptr, nullptr, nullptr, nullptr, 0);
  sent = sent && PQpipelineSync(conn_);
  if (!sent) {
    // Part of it, the COMMIT too, may have gone out.
    commit_sent_ = commit;
    if (commit) transaction_open_ = false;
    Check(nullptr);
    PQexitPipelineMode(conn_);
    return false;
  }
  // Every query's results, then the sync's, must be read before the
  // connection leaves pipeline mode. The first failure is the one reported:
  // the queries after it are only skipped.
  bool ok = true;
  for (size_t i = 0; i < commands.size(); ++i) {
    PGresult* step = TakePipelinedResult(conn_);
    ok = ok && Check(step);
    if (i == 0 && ok) begin_answered_ = true;
    PQclear(step);
  }
  std::vector<PGresult*> results;
  for (size_t i = 0; i < statements.size(); ++i) {
    if (prepares[i]) {
      PGresult* step = TakePipelinedResult(conn_);
      ok = ok && Check(step);
      if (ok) statements[i]->prepared_ = true;
      PQclear(step);
    }
    results.push_back(TakePipelinedResult(conn_));
    ok = ok && Check(results.back());
  }
  if (commit) {
    // Skipped when a statement failed: the transaction is then still open
    // (failed), to be rolled back as any other.
    PGresult* end = TakePipelinedResult(conn_);
    if (ok) {
      // The statements ran and the COMMIT went after them: the transaction
      // has ended, committed or not (which its answer tells, when one came).
      commit_sent_ = true;
      transaction_open_ = false;
      bool committed = Check(end);
      if (committed && std::strcmp(PQcmdStatus(end), "ROLLBACK") == 0) {
        last_error_ = "the transaction failed and was rolled back";
        committed = false;
      }
      early_commit_ = committed ? EarlyCommit::kCommitted : EarlyCommit::kFailed;
    }
    PQclear(end);
  }
  PGresult* sync = PQgetResult(conn_);
  if (PQresultStatus(sync) != PGRES_PIPELINE_SYNC && ok) ok = Check(sync);
  PQclear(sync);
  PQexitPipelineMode(conn_);
  if (!ok) {
    for (PGresult* result : results) PQclear(result);
    return false;
  }
  if (!results.empty()) changes_ = std::atoi(PQcmdTuples(results.back()));
  for (size_t i = 0; i < statements.size(); ++i) statements[i]->TakeResult(results[i]);
  return true;
}

std::vector<std::string> PostgresDatabase::HeldCommands::Commands() const {
  std::vector<std::string> commands = begin;
  for (const std::string& name : savepoints) commands.push_back("SAVEPOINT " + name);
  return commands;
}

PostgresDatabase::HeldCommands PostgresDatabase::TakeHeldCommands() {
  HeldCommands held;
  held.begin.swap(held_.begin);
  held.savepoints.swap(held_.savepoints);
  return held;
}

bool PostgresDatabase::MayBeginAgain(const HeldCommands& held) {
  // A connection the server dropped since its last use (a restart, an
  // administrator ending it) shows only when a transaction's first commands
  // fail: nothing of the transaction has run, so it begins once more on a
  // new connection.
  if (held.begin.empty() || PQstatus(conn_) != CONNECTION_BAD) return false;
  Reconnect();
  return PQstatus(conn_) == CONNECTION_OK;
}

void PostgresDatabase::NoteLostTransaction(bool commit_sent) {
  if (transaction_open_ && !commit_sent && (connection_lost_ || PQstatus(conn_) == CONNECTION_BAD)) retryable_ = true;
}

bool PostgresDatabase::OpenSavepoint(const std::string& name) {
  held_.savepoints.push_back(name);
  return true;
}

bool PostgresDatabase::ReleaseSavepoint(const std::string& name) {
  // Kept open with the transaction when it was sent; a roll-back of an
  // enclosing savepoint still undoes its changes.
  if (!held_.savepoints.empty() && held_.savepoints.back() == name) held_.savepoints.pop_back();
  return true;
}

bool PostgresDatabase::RollbackToSavepoint(const std::string& name) {
  for (size_t i = held_.savepoints.size(); i-- > 0;) {
    if (held_.savepoints[i] == name) {
      // Never sent: nothing ran in it, nor in the deeper ones after it.
      held_.savepoints.resize(i);
      return true;
    }
  }
  // Sent: any held one was opened inside it and goes with it.
  held_.savepoints.clear();
  return Exec("ROLLBACK TO " + name + "; RELEASE " + name);
}

void PostgresDatabase::ResetAll() {
  for (auto& entry : statements_) entry.second->Reset();
}

bool PostgresDatabase::Exec(const std::string& sql) {
  FinishCommitInFlight();
  commit_with_next_ = false;
  const bool ends = sql == "COMMIT" || sql == "ROLLBACK";
  if (ends) transaction_open_ = false;
  if (early_commit_ != EarlyCommit::kNone) {
    // The transaction ended with its last statement; a COMMIT reports how.
    const bool committed = early_commit_ == EarlyCommit::kCommitted;
    early_commit_ = EarlyCommit::kNone;
    if (sql == "COMMIT") return committed;
    if (sql == "ROLLBACK") return true;
  }
  if (ends && !held_.begin.empty()) {
    // Nothing ran in the transaction: there is nothing to end.
    TakeHeldCommands();
    changes_ = 0;
    return true;
  }
  if (sql == "COMMIT" && read_only_ && !HoldsCommands() && PQtransactionStatus(conn_) == PQTRANS_INTRANS &&
      PQsendQuery(conn_, "COMMIT")) {
    // What a read transaction read stands whatever its end says: the end is
    // not waited for, and its answer is read before the connection's next
    // use.
    commit_in_flight_ = true;
    return true;
  }
  const HeldCommands held = TakeHeldCommands();
  bool ok = ExecText(held, sql);
  if (!ok && MayBeginAgain(held)) ok = ExecText(held, sql);
  if (!ok) NoteLostTransaction(ends);
  return ok;
}

bool PostgresDatabase::ExecText(const HeldCommands& held, const std::string& sql) {
  std::string text;
  for (const std::string& command : held.Commands()) text += command + "; ";
  text += sql;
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

void PostgresDatabase::FinishCommitInFlight() {
  if (!commit_in_flight_) return;
  commit_in_flight_ = false;
  while (PGresult* result = PQgetResult(conn_)) PQclear(result);
}

bool PostgresDatabase::InTransaction() const {
  // Kept here, not asked of the connection: after the database ended the
  // session, the connection's own state is stale or unknown, and what runs
  // next in the transaction must fail with it, not begin anew.
  return transaction_open_;
}

void PostgresDatabase::Reconnect() {
  if (PQstatus(conn_) != CONNECTION_BAD) return;
  commit_in_flight_ = false;
  PQreset(conn_);
  TakeHeldCommands();
  if (PQstatus(conn_) != CONNECTION_OK) return;
  for (auto& entry : statements_) entry.second->Forget();
  Exec(kSessionSettings);
}

bool PostgresDatabase::Begin(TransactionKind kind) {
  FinishCommitInFlight();
  commit_with_next_ = false;
  early_commit_ = EarlyCommit::kNone;
  transaction_open_ = false;
  Reconnect();
  TakeHeldCommands();
  // Sent with the transaction's first statement. A write transaction first
  // takes the write lock, held to its end.
  read_only_ = kind == TransactionKind::kRead;
  transaction_open_ = true;
  if (read_only_) {
    held_.begin = {"BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY"};
  } else {
    held_.begin = {"BEGIN ISOLATION LEVEL READ COMMITTED",
                   "SELECT pg_advisory_xact_lock(" + std::to_string(kWriteLockKey) + ")"};
  }
  return true;
}

bool PostgresDatabase::TakeRetryableFailure() {
  bool was = retryable_;
  retryable_ = false;
  return was;
}

bool PostgresDatabase::TryLockSweep() {
  FinishCommitInFlight();
  Reconnect();
  PGresult* result = PQexec(conn_, ("SELECT pg_try_advisory_lock(" + std::to_string(kSweepLockKey) + ")").c_str());
  bool locked = Check(result) && PQntuples(result) == 1 && std::strcmp(PQgetvalue(result, 0, 0), "t") == 0;
  PQclear(result);
  return locked;
}

void PostgresDatabase::UnlockSweep() {
  Exec("SELECT pg_advisory_unlock(" + std::to_string(kSweepLockKey) + ")");
}

bool PostgresDatabase::HoldsSweepLock() {
  // A bigint key's lock shows its high half as classid and its low half as
  // objid.
  Statement* held = Prepare(
      "SELECT EXISTS(SELECT 1 FROM pg_locks WHERE locktype = 'advisory' AND granted AND pid = pg_backend_pid() "
      "AND objsubid = 1 AND classid::bigint = " + std::to_string(kSweepLockKey >> 32) +
      " AND objid::bigint = " + std::to_string(kSweepLockKey & 0xffffffff) + ")");
  if (!held || held->Step() != kStepRow) return false;
  const bool holds = held->Int(0) != 0;
  held->Reset();
  return holds;
}
