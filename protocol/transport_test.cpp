/*
 * Exercises framed receiving, bounded sending, draining and the process-wide connection over real
 * TCP sockets on loopback addresses. The fixture tests hand a raw socket to sk_recv, sk_send or
 * sk_drain while the test itself plays the server at the other end, often with cut or malformed
 * frames. The later tests go through vs_connect, which keeps one connection for the whole process,
 * so a test that connects must call vs_close before the next one starts. Results are judged by
 * return code, output parameters and the exact text on standard output, and the time-out tests
 * wait in real time.
 */
#include "protocol/transport.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "protocol/framing.h"
#include "protocol/pkg.pb.h"
#include "protocol/scripted_peer.h"

namespace {

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

// Taking unsigned values lets callers write bytes such as 0xFF without a narrowing error, and the
// result keeps zero bytes that a C string literal would end at.
std::string Bytes(std::initializer_list<unsigned> values) {
  std::string out;
  for (unsigned v : values) out.push_back(static_cast<char>(v));
  return out;
}

// A connected TCP pair on 127.0.0.1: `client` is read by the code under test,
// `server` is written by the test.
class LoopbackPair : public testing::Test {
 protected:
  // One thread is enough here: the kernel completes the connect through the listen backlog before
  // accept is called. Port 0 in the zeroed address lets the system pick a free port, which
  // getsockname reads back for the connect. The accepted connection outlives the listener.
  void SetUp() override {
    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(listener, 1), 0);
    ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
    client = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    server = accept(listener, nullptr, nullptr);
    ASSERT_GE(server, 0);
    close(listener);
  }
  // A descriptor of -1 means there is nothing to close, so a test that closes an end itself must
  // set its field to -1 or the number is closed twice.
  void TearDown() override {
    if (client >= 0) close(client);
    if (server >= 0) close(server);
  }
  // This send blocks when the socket buffers are full, so a large frame needs a writer thread
  // while the client reads. MSG_NOSIGNAL turns a write to a closed peer into a failed assertion
  // instead of a SIGPIPE that ends the process.
  void Send(const std::string& bytes) {
    ASSERT_EQ(send(server, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
  }
  // Poll also reports a closed peer as readable, so false means that the connection is open and
  // stayed quiet for 50 ms.
  bool ClientHasData() {
    pollfd entry{client, POLLIN, 0};
    return poll(&entry, 1, 50) > 0;
  }
  // Frame with a hand-made summary.
  static std::string Frame(const vexal::PackageSummary& summary, const std::string& payload) {
    // Partial serialization skips the check for required fields, so a summary that lacks one can
    // still be put on the wire.
    const std::string bytes = summary.SerializePartialAsString();
    // The header is the summary's length in two bytes, high byte first: 3 becomes 00 03, and 300
    // would become 01 2C.
    return Bytes({static_cast<unsigned>(bytes.size() >> 8), static_cast<unsigned>(bytes.size() & 0xFF)}) +
           bytes + payload;
  }

  struct Received {
    // Neither -99 here nor -1 for the count is a value sk_recv should yield, so an output left
    // unset shows up in the comparisons.
    int result = -99;
    uint32_t crc = 0;
    std::string payload;
    int count = -1;
    std::string output;
  };
  Received Receive(int multiplier = 1) {
    Received r;
    // Old text in the payload proves that sk_recv empties it even when it fails.
    r.payload = "stale";
    CaptureStdout();
    r.result = sk_recv(client, &r.crc, &r.payload, &r.count, multiplier);
    r.output = GetCapturedStdout();
    return r;
  }

  int client = -1;
  int server = -1;
};

std::string Pattern(size_t size) {
  std::string data(size, '\0');
  // Because 131 is odd, the sequence runs through all 256 byte values before it repeats (7, 138,
  // 13, ...), so data shifted by fewer than 256 bytes does not compare equal.
  for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>((i * 131 + 7) & 0xFF);
  return data;
}

TEST_F(LoopbackPair, ReceivesWholeFramesAroundTheLocalBufferSize) {
  // 65,536 bytes still fit the call's own buffer; one more needs the heap.
  for (size_t size : {size_t{1}, size_t{65535}, size_t{65536}, size_t{65537}, size_t{300000}}) {
    const std::string payload = Pattern(size);
    const std::string frame = build_frame(payload);
    // The largest frames may not fit in the socket buffers, so the write runs beside the receive;
    // on one thread it could block with nobody reading.
    std::thread writer([&] { Send(frame); });
    const Received r = Receive();
    writer.join();
    EXPECT_EQ(r.result, kRecvOk) << size;
    EXPECT_EQ(r.payload, payload) << size;
    EXPECT_EQ(r.crc, crc32_update(0, payload.data(), payload.size())) << size;
    // The count covers the header and the summary as well as the payload.
    EXPECT_EQ(r.count, static_cast<int>(frame.size())) << size;
    EXPECT_EQ(r.output, "") << size;
  }
}

TEST_F(LoopbackPair, ReassemblesAFrameThatArrivesInPieces) {
  const std::string payload = Pattern(5000);
  const std::string frame = build_frame(payload);
  std::thread writer([&] {
    // Cuts inside the header, the summary and the payload.
    const std::vector<size_t> cuts = {1, 2, 5, frame.size() - 4000, frame.size()};
    // Each piece runs from the previous cut to the next. The fourth cut, 4000 bytes before the
    // end, falls after the first 1000 of the 5000 payload bytes.
    size_t from = 0;
    for (size_t cut : cuts) {
      Send(frame.substr(from, cut - from));
      from = cut;
      // The pauses keep TCP from delivering the pieces as one. Five of them take about 100 ms,
      // well inside the one second that Receive allows.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  const Received r = Receive();
  writer.join();
  EXPECT_EQ(r.result, kRecvOk);
  EXPECT_EQ(r.payload, payload);
}

TEST_F(LoopbackPair, CrcOutputIsZeroWhenTheSummaryCarriesNone) {
  vexal::PackageSummary summary;
  summary.set_size(3);
  Send(Frame(summary, "xyz"));
  const Received r = Receive();
  EXPECT_EQ(r.result, kRecvOk);
  EXPECT_EQ(r.crc, 0u);
  EXPECT_EQ(r.payload, "xyz");
}

// Format errors print their line, give 4, and drain what followed, so that
// the next frame is read from its start.
TEST_F(LoopbackPair, FormatErrorsDrainTheSocket) {
  vexal::PackageSummary empty_size;
  empty_size.set_size(0);
  vexal::PackageSummary negative_size;
  negative_size.set_size(-5);
  vexal::PackageSummary no_size;
  no_size.set_crc32(7);
  vexal::PackageSummary oversized;
  // One more than the largest accepted size, so this pins the exact limit.
  oversized.set_size(kMaxReplyPayloadBytes + 1);
  struct Case {
    const char* name;
    std::string bytes;
    const char* output;
  };
  // In the unparsable case the header announces three bytes, and 0xFF 0xFF 0xFF is a protobuf
  // varint whose continuation bit never clears, so parsing must fail. The text after each bad part
  // is what the drain has to remove.
  const std::vector<Case> cases = {
      {"zero header", Bytes({0, 0}) + std::string(3000, 'j'), "pkt header parse error!\n"},
      {"unparsable summary", Bytes({0, 3, 0xFF, 0xFF, 0xFF}) + "junk", "data header parse error!\n"},
      {"summary without size", Frame(no_size, "abc"), "data header parse error!\n"},
      {"size zero", Frame(empty_size, "rest"), "data header parse error!\n"},
      {"negative size", Frame(negative_size, "rest"), "data header parse error!\n"},
      {"size above the largest reply", Frame(oversized, "rest"), "data header parse error!\n"},
  };
  for (const auto& c : cases) {
    // All cases share one connection: bytes left over from one would be read as the header of the
    // next.
    Send(c.bytes);
    const Received r = Receive();
    EXPECT_EQ(r.result, kRecvBadFormat) << c.name;
    EXPECT_EQ(r.output, c.output) << c.name;
    EXPECT_TRUE(r.payload.empty()) << c.name;
    EXPECT_FALSE(ClientHasData()) << c.name << ": not drained";
  }
  // After the drains the stream is usable again.
  Send(build_frame("next"));
  const Received r = Receive();
  EXPECT_EQ(r.result, kRecvOk);
  EXPECT_EQ(r.payload, "next");
}

TEST_F(LoopbackPair, SilencePrintsTheTimeOutWithTheMissingHeaderBytes) {
  const auto start = std::chrono::steady_clock::now();
  const Received r = Receive();
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(r.result, kRecvTimeoutNothing);
  // The rest is 2 because the whole two-byte header is still missing.
  EXPECT_EQ(r.output, "sk_recv timeout, rest=2\n");
  EXPECT_EQ(r.count, 0);
  // 9,999 waits of 100 microseconds each at the least.
  EXPECT_GE(elapsed, std::chrono::microseconds(9999 * 100));
}

TEST_F(LoopbackPair, PartialFrameTimesOutWithTheBytesStillMissing) {
  const std::string frame = build_frame(Pattern(100));
  // The low length byte alone is enough because this summary is shorter than 256 bytes; the
  // unsigned cast keeps a value above 127 from turning negative.
  const size_t summary_length = static_cast<unsigned char>(frame[1]);
  struct Case {
    size_t sent;
    // Counts what is missing from the part being read, not from the whole frame. With one byte
    // sent, 1 of the 2 header bytes is missing; two bytes short of the summary's end gives 2,
    // although all 100 payload bytes are missing too; after 60 payload bytes it is 40.
    int rest;
  };
  // Inside the header, inside the summary, inside the payload.
  const std::vector<Case> cases = {
      {1, 1},
      {2 + summary_length - 2, 2},
      {2 + summary_length + 60, 40},
  };
  for (const auto& c : cases) {
    Send(frame.substr(0, c.sent));
    const Received r = Receive();
    EXPECT_EQ(r.result, kRecvTimeoutPartial) << c.sent;
    EXPECT_EQ(r.output, "sk_recv timeout, rest=" + std::to_string(c.rest) + "\n") << c.sent;
    EXPECT_EQ(r.count, static_cast<int>(c.sent)) << c.sent;
    // Leave the stream clean for the next case.
    std::vector<char> sink(200000);
    // Polling first matters because recv on this blocking socket would hang once nothing is left.
    while (ClientHasData() && recv(client, sink.data(), sink.size(), 0) > 0) {
    }
  }
}

// A value in kB of /proc/self/status, in bytes.
int64_t StatusBytes(const char* key) {
  // Gives -1 when the file cannot be opened or has no such key.
  FILE* status = std::fopen("/proc/self/status", "r");
  if (status == nullptr) return -1;
  char line[256];
  int64_t value = -1;
  const size_t length = std::strlen(key);
  while (std::fgets(line, sizeof line, status) != nullptr) {
    // The colon check stops a key from matching a longer one that begins the same way. For
    // "VmPeak:  1234 kB" atoll skips the blanks, stops at the unit and gives 1234, so the result
    // is 1,263,616.
    if (std::strncmp(line, key, length) == 0 && line[length] == ':') value = std::atoll(line + length + 1) * 1024;
  }
  std::fclose(status);
  return value;
}

// A server that announces the largest payload a frame can declare and sends
// a few bytes of it costs the client those bytes, not the announcement.
TEST_F(LoopbackPair, AnnouncedPayloadIsNotAllocatedBeforeItArrives) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer reserves address space of its own";
#endif
  // VmPeak is a high-water mark that never falls, so even a buffer freed before the second reading
  // is counted.
  const int64_t before = StatusBytes("VmPeak");
  ASSERT_GT(before, 0);
  // The first size is the largest one accepted, so the receive goes on to wait for the payload;
  // the second is the largest int32_t.
  for (int32_t announced : {kMaxReplyPayloadBytes, int32_t{2147483647}}) {
    vexal::PackageSummary summary;
    summary.set_size(announced);
    // 100,000 bytes exceed the 65,536-byte local buffer, so the heap path is the one measured.
    // They are sent before anyone reads and so have to fit in the socket buffers.
    Send(Frame(summary, std::string(100000, 'p')));
    const Received r = Receive();
    EXPECT_NE(r.result, kRecvOk) << announced;
    std::vector<char> sink(200000);
    while (ClientHasData() && recv(client, sink.data(), sink.size(), 0) > 0) {
    }
  }
  const int64_t grown = StatusBytes("VmPeak") - before;
  // 64 MiB leaves room for growth in 1 MiB steps and for the allocator, yet is far below the 2 GiB
  // that the second announcement would reserve.
  EXPECT_LT(grown, 64 * 1024 * 1024) << "the address space grew by " << grown / (1024 * 1024) << " MiB";
}

TEST_F(LoopbackPair, ClosedPeerEndsAsTimeOut) {
  close(server);
  // Keeps TearDown from closing the same number again.
  server = -1;
  const Received r = Receive();
  EXPECT_EQ(r.result, kRecvTimeoutNothing);
  EXPECT_EQ(r.output, "sk_recv timeout, rest=2\n");
}

TEST_F(LoopbackPair, SendInOneCall) {
  const std::string bytes = Pattern(1000);
  int sent = -1;
  EXPECT_EQ(sk_send(client, bytes.data(), static_cast<int>(bytes.size()), &sent, 0), 0);
  EXPECT_EQ(sent, 1000);
  std::string got(1000, '\0');
  // MSG_WAITALL makes recv gather all 1000 bytes even if they arrive in several segments.
  ASSERT_EQ(recv(server, got.data(), got.size(), MSG_WAITALL), 1000);
  EXPECT_EQ(got, bytes);
}

TEST_F(LoopbackPair, SendToAClosedSocketReportsTheError) {
  int sent = -1;
  CaptureStdout();
  const int rc = sk_send(-1, "abc", 3, &sent, 0);
  const std::string output = GetCapturedStdout();
  // A descriptor of -1 fails with EBADF, which is 9, hence 10000 + 9.
  EXPECT_EQ(rc, 10009);
  EXPECT_EQ(output, "Send failure, err=10009\n");
  EXPECT_EQ(sent, 0);
}

TEST_F(LoopbackPair, DrainStopsWhenThePeerStaysSilent) {
  Send(std::string(100000, 'd'));
  // Gives the bytes time to arrive, since a drain that finds 100 microseconds of quiet stops
  // there.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const auto start = std::chrono::steady_clock::now();
  sk_drain(client);
  // Bounded: the peer keeps the connection open and sends nothing more.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_FALSE(ClientHasData());
}

// ---- vs_connect / vs_exchange against the scripted peer ----------------------

struct ExchangeOutcome {
  // Stays false when the connect or the send fails, so a test sees one failure whichever step
  // broke; the captured output tells them apart.
  bool ok = false;
  std::string payload;
  std::string output;
};

// Runs one request and one reply as two vs_exchange calls on a fresh connection. The capture
// starts before the connect, so the connect message is part of the output that each test compares.
ExchangeOutcome ExchangeWith(ScriptedPeer::Script script, const std::string& request = "req") {
  ScriptedPeer peer(std::move(script));
  ExchangeOutcome outcome;
  CaptureStdout();
  if (vs_connect("127.0.0.1", peer.port()) == 0) {
    if (vs_exchange(request, nullptr, kExchangeSend)) {
      outcome.payload = "stale";
      outcome.ok = vs_exchange(std::string(), &outcome.payload, kExchangeReceive);
    }
  }
  outcome.output = GetCapturedStdout();
  // Also runs after a failure, and before the peer is destroyed at the end of the scope, so no
  // connection is carried into the next test.
  vs_close();
  return outcome;
}

TEST(VsExchange, AcceptsMatchingCrcAndFrameWithoutCrc) {
  vexal::PackageSummary no_crc;
  no_crc.set_size(5);
  const std::string no_crc_bytes = no_crc.SerializeAsString();
  const std::string frame_without_crc =
      Bytes({0, static_cast<unsigned>(no_crc_bytes.size())}) + no_crc_bytes + "hello";
  for (const std::string& frame : {build_frame("hello"), frame_without_crc}) {
    std::string seen;
    const ExchangeOutcome r = ExchangeWith([&](PeerConnection& c) {
      c.ReadPayload(&seen);
      c.Write(frame);
    });
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.payload, "hello");
    EXPECT_EQ(seen, "req");
    EXPECT_EQ(r.output, "Socket Connection Success!\n");
  }
}

TEST(VsExchange, BadCrcFailsSilently) {
  std::string frame = build_frame("hello");
  // Only the last payload byte changes, so header, summary and length still fit and the frame
  // arrives whole; the CRC comparison is the one thing left to refuse it.
  frame.back() = 'O';
  const ExchangeOutcome r = ExchangeWith([&](PeerConnection& c) {
    std::string seen;
    c.ReadPayload(&seen);
    c.Write(frame);
  });
  EXPECT_FALSE(r.ok);
  EXPECT_TRUE(r.payload.empty());
  EXPECT_EQ(r.output, "Socket Connection Success!\n");
}

TEST(VsExchange, SilentServerGetsTwoReceiveAttempts) {
  const auto start = std::chrono::steady_clock::now();
  const ExchangeOutcome r = ExchangeWith([](PeerConnection& c) {
    std::string seen;
    c.ReadPayload(&seen);
  });
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.output, "Socket Connection Success!\nsk_recv timeout, rest=2\nsk_recv timeout, rest=2\n");
  // The first attempt lasts about one second and the second about two: 9,999 + 19,999 waits of 100
  // microseconds make 2.9998 seconds.
  EXPECT_GE(elapsed, std::chrono::microseconds((9999 + 19999) * 100));
}

TEST(VsExchange, PartialReplyGetsOneReceiveAttempt) {
  const std::string frame = build_frame("hello");
  const ExchangeOutcome r = ExchangeWith([&](PeerConnection& c) {
    std::string seen;
    c.ReadPayload(&seen);
    // The peer sends everything up to "hel", so two bytes are missing. There is one time-out line
    // because a second attempt would start in the middle of a frame and take payload bytes for a
    // header.
    c.Write(frame.substr(0, frame.size() - 2));
  });
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.output, "Socket Connection Success!\nsk_recv timeout, rest=2\n");
}

TEST(VsConnect, RefusedConnectionNamesTheAddress) {
  // A port that was free a moment ago and has no listener now.
  const int probe = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const int port = ntohs(address.sin_port);
  close(probe);

  CaptureStdout();
  const int rc = vs_connect("127.0.0.1", port);
  const std::string output = GetCapturedStdout();
  EXPECT_EQ(rc, -1);
  // 10061 is 10000 plus the BSD number 61 for a refused connection. Linux's own ECONNREFUSED is
  // 111, so the code must be translated and not just added to errno.
  EXPECT_EQ(output, "Socket connect failure, err=10061, ip='127.0.0.1:" + std::to_string(port) +
                        "' may be invalid\n");
}

TEST(VsClose, SecondCloseIsHarmless) {
  ScriptedPeer peer([](PeerConnection&) {});
  CaptureStdout();
  ASSERT_EQ(vs_connect("127.0.0.1", peer.port()), 0);
  GetCapturedStdout();
  vs_close();
  // A descriptor opened now may reuse the number; a second close must not hit it.
  int fds[2];
  // pipe takes the lowest free descriptors, which makes reuse of the closed socket's number
  // likely. If the second vs_close closed either end, the write below could not succeed.
  ASSERT_EQ(pipe(fds), 0);
  vs_close();
  EXPECT_EQ(write(fds[1], "x", 1), 1);
  close(fds[0]);
  close(fds[1]);
}

}  // namespace

namespace {

// A listener on one loopback address and a given port (0: a free one).
int ListenOn(const char* address, uint16_t* port) {
  // The port goes in and comes out: 0 lets the system choose, and the number chosen is written
  // back, so a second call with the same variable listens on that port at another address. The
  // caller owns the returned descriptor.
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  const int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);  // the port again, after a close
  sockaddr_in where{};
  where.sin_family = AF_INET;
  where.sin_port = htons(*port);
  inet_pton(AF_INET, address, &where.sin_addr);
  socklen_t length = sizeof where;
  if (bind(fd, reinterpret_cast<sockaddr*>(&where), sizeof where) != 0 || listen(fd, 4) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&where), &length) != 0) {
    close(fd);
    return -1;
  }
  *port = ntohs(where.sin_port);
  return fd;
}

// Whether a connection waits on the listener (taken and closed when so).
bool Accepted(int listener) {
  pollfd entry{listener, POLLIN, 0};
  // Expecting no connection costs the full two seconds, while one already in the backlog returns
  // at once.
  if (poll(&entry, 1, 2000) <= 0) return false;
  const int fd = accept(listener, nullptr, nullptr);
  if (fd < 0) return false;
  close(fd);
  return true;
}

}  // namespace

// Several servers of one store on one command line: the first that answers
// is taken, and a lost one's client goes on with the next.
TEST(VsConnect, SeveralAddressesTakeTheFirstThatAnswersAndReconnectGoesOnToTheNext) {
  uint16_t port = 0;
  int first = ListenOn("127.0.0.2", &port);
  ASSERT_GE(first, 0);
  int second = ListenOn("127.0.0.3", &port);
  ASSERT_GE(second, 0) << "127.0.0.3 is not usable here";

  CaptureStdout();
  const int rc = vs_connect("127.0.0.4, 127.0.0.2,127.0.0.3", port);
  const std::string output = GetCapturedStdout();
  ASSERT_EQ(rc, 0) << output;
  EXPECT_EQ(output, "Socket connect failure, err=10061, ip='127.0.0.4:" + std::to_string(port) +
                        "' may be invalid\nSocket Connection Success!\n");
  EXPECT_TRUE(Accepted(first));

  // While it answers, the same server is taken again.
  ASSERT_EQ(vs_reconnect(), 0);
  EXPECT_TRUE(Accepted(first));

  // The first server is gone: the next one takes over, and stays.
  close(first);
  ASSERT_EQ(vs_reconnect(), 0);
  EXPECT_TRUE(Accepted(second));
  // With the first server back on the same port, both would accept, so the next reconnect shows
  // that the search starts at the server last connected and not at the head of the list.
  first = ListenOn("127.0.0.2", &port);
  ASSERT_GE(first, 0);
  ASSERT_EQ(vs_reconnect(), 0);
  EXPECT_TRUE(Accepted(second));
  EXPECT_FALSE(Accepted(first)) << "went back to the first server";

  // None answers.
  close(first);
  close(second);
  // The result is -1 and not -2 because the addresses are still kept; only vs_close forgets them.
  EXPECT_EQ(vs_reconnect(), -1);
  vs_close();
}
