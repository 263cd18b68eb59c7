#include "vserver/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <system_error>

#include "protocol/errcode.pb.h"
#include "protocol/framing.h"
#include "vserver/request_dispatch.h"

namespace {

// How long accepting pauses when the process has no descriptor left.
constexpr int kAcceptPauseMs = 100;
// Refused connections are noted in the log at most this often.
constexpr auto kRefusalNoteInterval = std::chrono::seconds(10);

}  // namespace

Server::Server(ServiceContext context, DatabaseLocation location, FrameLimits limits, bool sync_each_commit,
               size_t max_connections, std::chrono::milliseconds login_delay_max)
    : context_(std::move(context)),
      location_(std::move(location)),
      limits_(limits),
      sync_each_commit_(sync_each_commit),
      max_connections_(max_connections),
      throttle_(login_delay_max) {
  // This event must never be read: one read would reset it to zero, and threads that had not
  // polled it yet would miss the stop. A failed creation leaves -1, which Start reports.
  stop_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  // On PostgreSQL every statement is a round trip while the other writers
  // wait on the write lock: the registrations of a batch go in one.
  if (location_.engine == DatabaseEngine::kPostgres) {
    // The callback keeps this object's address, which holds because a Server can be neither copied
    // nor moved.
    writes_.SetJointServe([this](Database& db, const std::vector<WriteQueue::JointWork*>& works) {
      return ServeRegistrationsJointly(db, works);
    });
  }
}

Server::~Server() {
  // The order matters: the threads being joined still poll the stop event, so it is written first
  // and closed last. After Run has returned the list is already empty and the join does nothing.
  Stop();
  ReapFinished(true);
  for (int fd : listeners_) close(fd);
  if (stop_fd_ >= 0) close(stop_fd_);
}

bool Server::Start(const std::vector<std::string>& addresses, std::vector<std::string>* bound, std::string* error) {
  if (stop_fd_ < 0) {
    *error = std::string("cannot create the stop event: ") + std::strerror(errno);
    return false;
  }
  for (const std::string& text : addresses) {
    ListenAddress address;
    if (!ParseListenAddress(text, &address)) {
      *error = "invalid listen address '" + text + "'";
      return false;
    }
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      *error = std::string("cannot create a socket: ") + std::strerror(errno);
      return false;
    }
    // Stored before bind, so that after a failure further down the destructor still closes the
    // descriptor, along with the listeners of earlier addresses.
    listeners_.push_back(fd);
    int on = 1;
    // Lets a restarted server bind its port while old connections on it are still in TIME_WAIT.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(address.port);
    inet_pton(AF_INET, address.host.c_str(), &addr.sin_addr);
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, SOMAXCONN) != 0) {
      *error = "cannot listen on " + text + ": " + std::strerror(errno);
      return false;
    }
    socklen_t size = sizeof addr;
    // The kernel picks the port during bind, so it has to be read back afterwards: a request for
    // port 0 may be reported as 40123.
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &size);
    bound->push_back(address.host + ":" + std::to_string(ntohs(addr.sin_port)));
  }
  return true;
}

void Server::Run() {
  std::vector<pollfd> fds;
  for (int fd : listeners_) fds.push_back({fd, POLLIN, 0});
  fds.push_back({stop_fd_, POLLIN, 0});
  // The stop event is the last entry, and the accept loop below skips it by testing i + 1. The
  // reference is good only while the vector does not grow.
  pollfd& stop = fds.back();
  bool paused = false;
  for (;;) {
    // While paused only the stop event is watched: a listener with waiting
    // connections stays readable, and accepting again at once would spin.
    int rc = paused ? poll(&stop, 1, kAcceptPauseMs) : poll(fds.data(), fds.size(), 1000);
    if (rc < 0 && errno != EINTR) break;
    if (stop.revents & POLLIN) break;
    // The one-second poll timeout brings control here even when no client arrives, so ended
    // threads do not linger. Reaping before accepting also keeps the count that AcceptOne compares
    // with the limit current.
    ReapFinished(false);
    // The pause polled the stop event alone, so the listeners' revents are left over from before
    // it. They must be polled again before they are acted on.
    if (paused) {
      paused = false;
      continue;
    }
    // A shortage concerns the whole process, so the first one also ends the round for the
    // remaining listeners.
    for (size_t i = 0; i + 1 < fds.size() && !paused; ++i) {
      if (fds[i].revents & POLLIN) paused = !AcceptOne(fds[i].fd);
    }
  }
  ReapFinished(true);
}

bool Server::AcceptOne(int listener) {
  int client = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  if (client < 0) {
    // These errors mean a lack of resources and would come back at once. Others, such as a client
    // that gave up while queued, concern one connection and need no pause.
    if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
      auto now = std::chrono::steady_clock::now();
      // Both kinds of refusal share this time: after a note about descriptors, a refusal at the
      // connection limit 4 seconds later goes unlogged, and one after 10 seconds is logged.
      if (now - last_refusal_note_ >= kRefusalNoteInterval) {
        last_refusal_note_ = now;
        std::fprintf(stderr, "NimboraVSService: cannot accept connections: %s\n", std::strerror(errno));
      }
      return false;
    }
    return true;
  }
  // The count includes threads that have finished but are not reaped yet. Accepting and then
  // closing takes the client off the backlog, which would otherwise keep the listener readable.
  if (connections_.size() >= max_connections_) {
    close(client);
    auto now = std::chrono::steady_clock::now();
    if (now - last_refusal_note_ >= kRefusalNoteInterval) {
      last_refusal_note_ = now;
      std::fprintf(stderr, "NimboraVSService: %zu connections are served; closing new connections\n",
                   connections_.size());
    }
    return true;
  }
  int on = 1;
  setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  auto connection = std::make_unique<Connection>();
  connection->fd = client;
  Connection* raw = connection.get();
  // Listed before its thread starts, so the thread never exists without an owner that will join
  // it. The raw pointer stays good because the list holds the object through a unique_ptr.
  connections_.push_back(std::move(connection));
  try {
    raw->thread = std::thread(&Server::Serve, this, raw);
  } catch (const std::system_error&) {
    // Serve never ran, so the descriptor is closed here instead of there. Returning false makes
    // Run pause, as it does when descriptors run out.
    connections_.pop_back();
    close(client);
    return false;
  }
  return true;
}

void Server::Stop() {
  uint64_t one = 1;
  // Repeated calls only raise the event's counter: after three it holds 3 and is just as readable.
  // The descriptor is non-blocking, so the write cannot hang.
  if (stop_fd_ >= 0) (void)!write(stop_fd_, &one, sizeof one);
}

void Server::ReapFinished(bool all) {
  for (auto it = connections_.begin(); it != connections_.end();) {
    // With all set, join waits for threads that are still serving, so the stop event should be
    // written beforehand; without it, only threads that have announced their end are joined.
    if (all || (*it)->done.load()) {
      if ((*it)->thread.joinable()) (*it)->thread.join();
      it = connections_.erase(it);
    } else {
      ++it;
    }
  }
}

namespace {

// The peer's IPv4 address as text; empty when it cannot be read.
std::string PeerAddress(int fd) {
  sockaddr_in addr{};
  socklen_t size = sizeof addr;
  char text[INET_ADDRSTRLEN] = "";
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &size) != 0 || addr.sin_family != AF_INET) return "";
  inet_ntop(AF_INET, &addr.sin_addr, text, sizeof text);
  return text;
}

// Whether the client has closed its side of the connection. Requests read
// from it then would be answered to nobody: a client closes only once it
// gave up on their replies (its wait ran out, as on a server that was stopped
// for a while) and counts them as not made, so they are not served.
bool PeerHasClosed(int fd) {
  pollfd peer{fd, POLLRDHUP, 0};
  return poll(&peer, 1, 0) == 1 && (peer.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

bool CommitFailed(Database& db) {
  std::fprintf(stderr, "NimboraVSService: closing a connection: a commit failed: %s\n", db.LastError().c_str());
  return false;
}

}  // namespace

bool Server::ReadRequests(FrameInput* input, bool first, std::vector<std::string>* requests) {
  requests->clear();
  size_t queued_bytes = 0;
  do {
    std::string request;
    // The flag is true just for the very first frame of the connection, not for others that
    // arrived in the same group.
    FrameStatus status = ReadFrame(input, stop_fd_, limits_, &request, first && requests->empty());
    if (status != FrameStatus::kOk) {
      // A client that hangs up and a server stop are ordinary ends and go unlogged. In every
      // failing case the requests already gathered in this group are dropped unserved.
      if (status != FrameStatus::kClosed && status != FrameStatus::kStopped) {
        std::fprintf(stderr, "NimboraVSService: closing a connection: %s\n", DescribeFrameStatus(status));
      }
      return false;
    }
    // Counted before the move below empties the string. The limit is tested after adding: with a
    // largest payload of 1000, requests of 400 bytes stop after the third, at 1200.
    queued_bytes += request.size();
    requests->push_back(std::move(request));
  } while (input->HasBufferedBytes() && requests->size() < kMaxRequestGroup && queued_bytes < limits_.max_payload);
  return true;
}

bool Server::ServeLogin(Database& db, const std::string& request, const std::string& account,
                        const std::string& peer, std::string* reply) {
  std::chrono::milliseconds delay = throttle_.DelayFor(account, peer);
  if (delay.count() > 0) {
    pollfd stop{stop_fd_, POLLIN, 0};
    // Waiting on the stop event instead of sleeping lets a stop cut the delay short; the login is
    // then still served.
    poll(&stop, 1, static_cast<int>(delay.count()));
  }
  if (!ServeRequest(db, context_, request, reply)) return false;
  int code = LoginReplyCode(*reply);
  // Just a right or a wrong password changes the throttle. Other codes, such as a storage error,
  // say nothing about the password and are not counted.
  if (code == comm_version::ERR_OK) {
    throttle_.NoteSuccess(account);
  } else if (code == comm_version::ERR_PWD_ERROR) {
    throttle_.NoteFailure(account, peer);
  }
  return true;
}

bool Server::ServeSegment(Database& db, const std::vector<std::string>& requests, size_t begin, size_t end,
                          const std::string* login_account, bool grouped, const std::string& peer,
                          std::string* replies, bool* retry) {
  *retry = false;
  std::optional<Transaction> group;
  if (grouped) {
    group.emplace(db, TransactionKind::kRead);
    if (!group->began()) group.reset();  // then each request has its own
  }
  // Earlier segments may have left replies here. If they hold 120 bytes, a retry cuts the buffer
  // back to 120 and keeps them.
  const size_t mark = replies->size();
  std::string reply;
  for (size_t i = begin; i < end; ++i) {
    const std::string& request = requests[i];
    if (!(login_account ? ServeLogin(db, request, *login_account, peer, &reply)
                        : ServeRequest(db, context_, request, &reply))) {
      std::fprintf(stderr, "NimboraVSService: closing a connection: the payload is not a request\n");
      return false;
    }
    append_frame(reply, replies);
  }
  // Taken before the commit, so a group in which a request failed is not committed, and looked at
  // again afterwards because the commit itself can fail in a retryable way.
  bool retry_needed = db.TakeRetryableFailure();
  bool committed = !retry_needed && (!group || group->Commit());
  group.reset();
  if (retry_needed || db.TakeRetryableFailure()) {
    replies->resize(mark);
    *retry = true;
    return true;
  }
  if (!committed) return CommitFailed(db);
  return true;
}

bool Server::ServeWrites(Database& db, const std::vector<std::string>& requests, size_t begin, size_t end,
                         std::string* replies) {
  // Made ready before the queue, so that the write lock is held for the
  // requests' work on the store alone.
  std::vector<PreparedRequest> prepared(end - begin);
  for (size_t i = begin; i < end; ++i) {
    if (!PrepareRequest(requests[i], &prepared[i - begin])) {
      std::fprintf(stderr, "NimboraVSService: closing a connection: the payload is not a request\n");
      return false;
    }
    // On PostgreSQL the count's read inside the transaction would cost more
    // than the look saves.
    if (location_.engine == DatabaseEngine::kSqlite) {
      LookAheadOfTheWriteLock(context_, sweeps_seen_.load(), &prepared[i - begin]);
    }
  }
  const size_t mark = replies->size();
  WriteQueue::Work work = [&](Database& on) {
    for (PreparedRequest& request : prepared) ServePrepared(on, context_, &request, &sweeps_seen_);
    return true;
  };
  // Registrations of login sessions alone may be served jointly with other
  // works', where the queue serves any jointly (PostgreSQL).
  std::vector<const std::string*> payloads;
  if (writes_.ServesJointly()) {
    for (size_t i = begin; i < end; ++i) payloads.push_back(&requests[i]);
  }
  const bool registrations =
      !payloads.empty() &&
      std::all_of(payloads.begin(), payloads.end(), [](const std::string* p) { return MayServeUpdateFileJointly(*p); });
  WriteQueue::JointWork joint{payloads.data(), payloads.size(), replies, mark};
  std::string error;
  switch (writes_.Run(db, work, &error, end - begin, registrations ? &joint : nullptr)) {
    case WriteOutcome::kCommitted:
      // The joint serving makes its replies itself; an earlier attempt's
      // are dropped.
      if (joint.served) return true;
      replies->resize(mark);
      return AnswerAll(prepared, replies);
    case WriteOutcome::kRefused:
      std::fprintf(stderr, "NimboraVSService: closing a connection: the payload is not a request\n");
      return false;
    case WriteOutcome::kFailed:
      break;
  }
  std::fprintf(stderr, "NimboraVSService: closing a connection: %s\n", error.c_str());
  return false;
}

bool Server::AnswerAll(const std::vector<PreparedRequest>& prepared, std::string* replies) {
  std::string reply;
  for (const PreparedRequest& request : prepared) {
    if (!AnswerPrepared(request, &reply)) {
      // Committed, but not to be told: the client learns of it by listing.
      std::fprintf(stderr, "NimboraVSService: closing a connection: a reply cannot be made\n");
      return false;
    }
    append_frame(reply, replies);
  }
  return true;
}

WriteQueue::JointOutcome Server::ServeRegistrationsJointly(Database& db,
                                                           const std::vector<WriteQueue::JointWork*>& works) {
  // The payloads are laid end to end in work order, and the replies are dealt out by the same
  // count: works of 2 and 3 payloads get replies 0-1 and 2-4. This needs one reply for each
  // request, in order.
  std::vector<const std::string*> requests;
  for (const WriteQueue::JointWork* work : works) {
    requests.insert(requests.end(), work->requests, work->requests + work->count);
  }
  std::vector<std::string> replies;
  switch (ServeUpdateFiles(db, context_, requests, &replies, &sweeps_seen_)) {
    case JointServed::kServed:
      break;
    case JointServed::kNotServed:
      return WriteQueue::JointOutcome::kNotServed;
    case JointServed::kFailed:
      return WriteQueue::JointOutcome::kFailed;
  }
  size_t next = 0;
  for (WriteQueue::JointWork* work : works) {
    work->replies->resize(work->mark);
    for (size_t i = 0; i < work->count; ++i) append_frame(replies[next++], work->replies);
  }
  return WriteQueue::JointOutcome::kServed;
}

bool Server::ServeRequests(Database& db, const std::vector<std::string>& requests, int fd, const std::string& peer,
                           std::string* replies) {
  // Requests that arrived together are served together, up to the next
  // login: a login's password hash must not run inside a transaction. Those
  // that write go to the write queue as one work (each request in a
  // savepoint of its own, and the replies only after the commit); those
  // that only read share one read transaction. A part undone for a retry is
  // served again whole.
  replies->clear();
  std::string account;
  std::string ignored;
  size_t begin = 0;
  while (begin < requests.size()) {
    // For a read, a read, a write, a login and a read, the segments are [0,3) through the write
    // queue, [3,4) as a login and [4,5) as an ungrouped read.
    RequestKind kind = KindOfRequest(requests[begin], &account);
    bool login = kind == RequestKind::kLogin;
    bool writes = kind == RequestKind::kWrite;
    size_t end = begin + 1;
    for (; !login && end < requests.size(); ++end) {
      RequestKind next = KindOfRequest(requests[end], &ignored);
      if (next == RequestKind::kLogin) break;
      writes = writes || next == RequestKind::kWrite;
    }
    if (writes) {
      if (!ServeWrites(db, requests, begin, end, replies)) return false;
      begin = end;
      continue;
    }
    bool grouped = !login && end - begin > 1;
    // Clears a failure left by earlier work, which would otherwise make the first attempt look as
    // if it needed a retry.
    db.TakeRetryableFailure();
    for (int attempt = 0;; ++attempt) {
      bool retry = false;
      if (!ServeSegment(db, requests, begin, end, login ? &account : nullptr, grouped, peer, replies, &retry)) {
        return false;
      }
      if (!retry) break;
      // Attempts count from 0, so a retry limit of 3 would allow four runs, the number the message
      // gives.
      if (attempt == kMaxTransactionRetries) {
        std::fprintf(stderr, "NimboraVSService: closing a connection: a transaction failed %d times: %s\n",
                     kMaxTransactionRetries + 1, db.LastError().c_str());
        return false;
      }
      PauseBeforeRetry(attempt);
    }
    begin = end;
  }
  const bool written = WriteAll(fd, stop_fd_, *replies);
  // The buffer is kept for the next requests, unless one large reply made it
  // large.
  if (replies->capacity() > kKeptReplyBytes) std::string().swap(*replies);
  return written;
}

void Server::Serve(Connection* connection) {
  std::string error;
  std::unique_ptr<Database> db = OpenDatabase(location_, false, &error, sync_each_commit_);
  if (!db) {
    std::fprintf(stderr, "NimboraVSService: cannot open the database for a connection: %s\n", error.c_str());
  }
  std::string peer = PeerAddress(connection->fd);
  FrameInput input(connection->fd);
  std::vector<std::string> requests;
  std::string replies;
  bool first = true;
  while (db && ReadRequests(&input, first, &requests) && !PeerHasClosed(connection->fd) &&
         ServeRequests(*db, requests, connection->fd, peer, &replies)) {
    first = false;
  }
  close(connection->fd);
  connection->done.store(true);
}
