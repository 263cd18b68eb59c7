// The listening side: one or more TCP listeners, one thread per connection
// (each with its own Database), and a stop that wakes every thread. Requests
// that write are committed together with those of other connections (the
// write queue, write_queue.h). A
// request (or a group of requests) whose transaction failed for a reason a
// retry may cure (Database::TakeRetryableFailure) is served again, a bounded
// number of times after a short random pause; its replies are only sent
// after the commit, so the client never sees a retry. A
// connection serves its requests one after another, so replies leave in
// request order; a malformed frame or payload closes that connection only.
// At most max_connections are served at once: one more is closed as soon as
// it is accepted. When the process runs out of descriptors, accepting pauses
// briefly instead of being retried at once.
//
// Start and Run belong to the main thread; Stop may be called from any
// thread (the signal thread, the control-pipe thread) any number of times.
#pragma once

#include <atomic>
#include <chrono>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "vserver/database.h"
#include "vserver/frame_reader.h"
#include "vserver/login_throttle.h"
#include "vserver/request_dispatch.h"
#include "vserver/service_context.h"
#include "vserver/settings.h"
#include "vserver/write_queue.h"

class Server {
 public:
  // Failed logins make the next ones of that account or address wait,
  // doubling up to login_delay_max (0: no waiting).
  Server(ServiceContext context, DatabaseLocation location, FrameLimits limits, bool sync_each_commit,
         size_t max_connections, std::chrono::milliseconds login_delay_max = LoginThrottle::kDefaultMaxDelay);
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  ~Server();

  // Binds every address; bound receives "A.B.C.D:PORT" with the real port of
  // each (a port of 0 picks a free one). False with a message.
  bool Start(const std::vector<std::string>& addresses, std::vector<std::string>* bound, std::string* error);

  // Accepts and serves until Stop; returns after every connection thread
  // has ended.
  void Run();

  void Stop();

 private:
  struct Connection {
    int fd = -1;
    std::thread thread;
    std::atomic<bool> done{false};
  };

  void Serve(Connection* connection);
  // Reads the next request (first: the connection's first, which has a time
  // limit of its own) and those that arrived with it (at most
  // kMaxRequestGroup, and none more once they hold the largest payload's
  // bytes); false when the connection is to end.
  bool ReadRequests(FrameInput* input, bool first, std::vector<std::string>* requests);
  // Serves the requests and writes their replies, built in *replies (the
  // connection's buffer, kept from one call to the next); false when the
  // connection is to end.
  bool ServeRequests(Database& db, const std::vector<std::string>& requests, int fd, const std::string& peer,
                     std::string* replies);
  // Serves requests [begin, end), appending their replies: one login of
  // login_account when that is set, else requests that only read, in a read
  // transaction of their own when grouped. Sets *retry (and takes back
  // what it appended) when the work was undone for a retry.
  bool ServeSegment(Database& db, const std::vector<std::string>& requests, size_t begin, size_t end,
                    const std::string* login_account, bool grouped, const std::string& peer, std::string* replies,
                    bool* retry);
  // Serves requests [begin, end), of which some write, through the write
  // queue, appending their replies once committed.
  bool ServeWrites(Database& db, const std::vector<std::string>& requests, size_t begin, size_t end,
                   std::string* replies);
  // Appends the replies of requests served and committed; false (the
  // connection is to end) when one cannot be made.
  static bool AnswerAll(const std::vector<PreparedRequest>& prepared, std::string* replies);
  // The write queue's joint serving: the UpdateFile requests of several works
  // at once (ServeUpdateFiles).
  WriteQueue::JointOutcome ServeRegistrationsJointly(Database& db, const std::vector<WriteQueue::JointWork*>& works);
  // Serves one login: waits the delay its account's and peer's failures
  // call for (no lock or transaction held), then counts the outcome.
  bool ServeLogin(Database& db, const std::string& request, const std::string& account, const std::string& peer,
                  std::string* reply);

  static constexpr size_t kMaxRequestGroup = 64;
  // A connection's reply buffer larger than this is let go after use.
  static constexpr size_t kKeptReplyBytes = 4u << 20;
  void ReapFinished(bool all);
  // Accepts one connection from the listener; false when accepting must
  // pause (no descriptor or memory left).
  bool AcceptOne(int listener);

  ServiceContext context_;
  DatabaseLocation location_;
  FrameLimits limits_;
  bool sync_each_commit_;
  size_t max_connections_;
  std::chrono::steady_clock::time_point last_refusal_note_{};
  std::vector<int> listeners_;
  int stop_fd_ = -1;  // an eventfd: readable once the server stops
  std::list<std::unique_ptr<Connection>> connections_;
  LoginThrottle throttle_;
  WriteQueue writes_;
  // The store's count of content sweeps that removed files, as last seen by
  // a joint registration (HandleUpdateFiles); -1 before the first.
  std::atomic<int64_t> sweeps_seen_{-1};
};
