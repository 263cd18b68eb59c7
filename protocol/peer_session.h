// Test support: runs client calls against a ScriptedPeer that answers each
// request with prepared frames, and hands back what the client printed and
// which requests the peer saw. Connects before and closes after every run,
// since the client's connection is process-wide.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "protocol/scripted_peer.h"
#include "protocol/session_token.h"
#include "protocol/transport.h"

struct PeerRun {
  int result = -12345;
  std::string output;  // standard output of the call (the connect line excluded)
  std::vector<comm_web2vs::Package> requests;
};

// A script that, for each entry, reads one request and writes the entry's frames.
inline ScriptedPeer::Script AnswerEach(std::vector<std::vector<std::string>> replies,
                                       std::vector<comm_web2vs::Package>* seen) {
  return [replies = std::move(replies), seen](PeerConnection& connection) {
    for (const auto& frames : replies) {
      comm_web2vs::Package request;
      if (!connection.ReadRequest(&request)) return;
      seen->push_back(request);
      for (const auto& frame : frames) connection.Write(frame);
    }
  };
}

// Runs call while connected to a peer that answers per `replies`. The session
// token is set to token first.
inline PeerRun RunWithPeer(std::vector<std::vector<std::string>> replies, const std::function<int()>& call,
                           const std::string& token = "session-token") {
  PeerRun run;
  std::vector<comm_web2vs::Package> seen;
  {
    ScriptedPeer peer(AnswerEach(std::move(replies), &seen));
    testing::internal::CaptureStdout();
    const int connected = vs_connect("127.0.0.1", peer.port());
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(connected, 0);
    set_session_token(token);
    testing::internal::CaptureStdout();
    run.result = call();
    run.output = testing::internal::GetCapturedStdout();
    vs_close();
  }
  run.requests = std::move(seen);
  return run;
}

// Reply member of a given type with only is_ok set.
template <typename Reply>
std::string OkReply(int type, bool ok = true) {
  Reply reply;
  reply.set_is_ok(ok);
  return ReplyFrame(type, reply);
}
