// Test support: runs client calls against a ScriptedPeer that answers each
// request with prepared frames, and hands back what the client printed and
// which requests the peer saw. Connects before and closes after every run,
// since the client's connection is process-wide.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include "protocol/requests.h"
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

// An accepted UpdateFile: the registered file's ids, name and size.
inline std::string FileRegisteredReply(int64_t file_id, int64_t dir_id, int64_t group_id,
                                       const std::string& name = "n", int64_t size = 5) {
  comm_web2vs::ReplyUpdateFile reply;
  reply.set_is_ok(true);
  comm_web2vs::FileInfo* f = reply.mutable_file();
  f->set_fileid(file_id);
  f->set_file_name(name);
  f->set_pdirid(dir_id);
  f->set_vercode(1);
  f->set_size(size);
  f->set_hash(std::string(20, 'x'));
  f->set_create_time(0);
  f->set_finish_id(0);
  f->set_actionid(0);
  f->set_group_id(group_id);
  return ReplyFrame(comm_web2vs::PKG_REPLY_UPDATE_FILE, reply);
}

// An accepted login: the token and its lifetime in seconds.
inline std::string AuthReply(const std::string& token, double expired_time = 3600) {
  comm_web2vs::ReplyAuthenReq reply;
  reply.set_is_ok(true);
  reply.set_token(token);
  reply.set_expired_time(expired_time);
  return ReplyFrame(comm_web2vs::PKG_REPLY_AUTH_REQ, reply);
}

// Reply member of a given type with only is_ok set.
template <typename Reply>
std::string OkReply(int type, bool ok = true) {
  Reply reply;
  reply.set_is_ok(ok);
  return ReplyFrame(type, reply);
}

// Registrations of files of these names (and nothing else set), for
// req_update_files; the results come back in the same order.
inline std::vector<FileUpdate> FilesNamed(std::initializer_list<const wchar_t*> names) {
  std::vector<FileUpdate> files;
  for (const wchar_t* name : names) files.emplace_back().name = name;
  return files;
}
