/*
 * Lists directories over one logged-in connection and flattens a tree into paths relative to its
 * top. Open must succeed first, because it fills the token that each listing request carries. Walk
 * goes depth first with one request per directory, and the first failure ends it.
 */
#include "tests/paxload/store_view.h"

namespace paxload_test {

namespace cw = comm_web2vs;

bool StoreView::Open(uint16_t port, const std::string& account, const std::string& password) {
  return client_.Connect(port) && nimbora_test::Login(client_, account, password, &token_);
}

bool StoreView::List(int64_t dirId, int64_t groupId, cw::ReplyListDir* reply) {
  cw::Package request;
  request.set_type(cw::PKG_LIST_DIR);
  cw::ListDir* list = request.mutable_list_dir();
  list->set_token(token_);
  list->set_dir_id(dirId);
  list->set_grp_id(groupId);
  cw::Package answer;
  // These failures leave *reply untouched, while a listing answered as not ok is still copied out.
  if (!client_.Exchange(request, &answer) || answer.type() != cw::PKG_REPLY_LIST_DIR) return false;
  *reply = answer.reply_list_dir();
  return reply->is_ok();
}

bool StoreView::SubDirs(int64_t dirId, int64_t groupId, std::map<std::string, StoredDir>* dirs) {
  cw::ReplyListDir reply;
  if (!List(dirId, groupId, &reply)) return false;
  // Cleared only once the listing has succeeded, so a failure leaves the caller's map as it was.
  dirs->clear();
  for (const auto& d : reply.subdirs()) (*dirs)[d.name()] = StoredDir{d.dir_id(), d.grp_id(), d.special_type()};
  return true;
}

bool StoreView::Walk(const StoredDir& top, std::map<std::string, StoredFile>* files, std::set<std::string>* dirs) {
  files->clear();
  dirs->clear();
  // After a failure both containers keep what was gathered so far.
  return WalkBelow(top, "", files, dirs, 0);
}

bool StoreView::WalkBelow(const StoredDir& dir, const std::string& prefix, std::map<std::string, StoredFile>* files,
                          std::set<std::string>* dirs, int depth) {
  if (depth > 64) return false;  // a tree deeper than any test makes
  cw::ReplyListDir reply;
  if (!List(dir.dirId, dir.groupId, &reply)) return false;
  for (const auto& f : reply.subfiles()) (*files)[prefix + f.name()] = StoredFile{f.size(), f.hash(), f.version(), f.time()};
  for (const auto& d : reply.subdirs()) {
    dirs->insert(prefix + d.name());
    // The prefix grows by a name and a slash per level: from "a/", directory b passes "a/b/", so
    // its file c is keyed "a/b/c".
    if (!WalkBelow(StoredDir{d.dir_id(), d.grp_id(), d.special_type()}, prefix + d.name() + "/", files, dirs,
                   depth + 1)) {
      return false;
    }
  }
  return true;
}

}  // namespace paxload_test
