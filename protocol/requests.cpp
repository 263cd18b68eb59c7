#include "protocol/requests.h"

#include <cmath>
#include <cstdio>
#include <cwchar>
#include <limits>

#include "mybase/assert_arg.h"
#include "mybase/myfile.h"
#include "mybase/xstrop.h"
#include "platform/wintypes.h"
#include "protocol/errcode.pb.h"
#include "protocol/exchange.h"
#include "protocol/session_token.h"

using namespace comm_web2vs;

namespace {

// These codes have a meaning only together with the function that returned them, since values
// repeat: -2 is an unusable version from req_latest_version but a missing entry from a restore,
// and -3 is a deleted directory from req_dir_status but a missing parent from a restore.
constexpr int kListDirFailed = -1;
constexpr int kDirDeleted = -3;
constexpr int kVersionRequestFailed = -1;
constexpr int kVersionUnusable = -2;
constexpr int kUpdateFailed = -1;
constexpr int kCreateFailed = -1450;
constexpr int kDeleteFailed = -1450;
constexpr int kRenameFailed = -1;
constexpr int kMoveFailed = -5;
constexpr int kUsedSizeFailed = -1450;
constexpr int kRecycleListFailed = -1;
constexpr int kRestoreFailed = -1450;
constexpr int kRestoreNameTaken = -183;
constexpr int kRestoreNoParent = -3;
constexpr int kRestoreNoEntry = -2;
constexpr int kSha1Size = 20;
constexpr DWORD kFileAttributeNormal = 128;
constexpr int kListOptionStatus = 0;
constexpr int kUsedSizeGroup = 0;
constexpr int kUsedSizeCategory = 3;

// The UTF-8 form of a name, at most 259 bytes. False when the name does not
// fit: a cut name would create or rename the wrong entry.
bool l_NameToUtf8(const wchar_t* name, std::string* utf8) {
  MYBASE_REQUIRE_ARG(name);
  char buffer[kMaxNameBytes + 1];
  // An empty name counts as valid and is settled here, because a result of 0 from the conversion
  // below is read as failure. The restore functions depend on this when they are given no new
  // name.
  if (name[0] == L'\0') {
    utf8->clear();
    return true;
  }
  // An explicit length: the 259 bytes of text may then use the whole buffer
  // but its terminator.
  const size_t length = std::wcslen(name);
  // A wide character takes at least one byte in UTF-8, so a longer name can be refused before
  // converting, which also keeps the cast to int in range. Passing this test is not enough: 100
  // characters of three bytes need 300 bytes and are refused by the conversion's 0.
  if (length > kMaxNameBytes ||
      WideToUtf8(name, static_cast<int>(length), buffer, sizeof buffer) == 0) {
    return false;
  }
  // The text is taken up to the first zero byte, so this relies on WideToUtf8 ending its output
  // with one even though it was given an explicit length.
  utf8->assign(buffer);
  return true;
}

// Seconds since 1970 (truncated) as a Windows file time; times before 1601 or
// beyond the 64-bit range are held at the nearest end.
FILETIME l_FileTimeFromSeconds(double seconds) {
  constexpr double kEpoch = static_cast<double>(FILETIME_UNIX_EPOCH);
  constexpr double kTicks = static_cast<double>(FILETIME_TICKS_PER_SECOND);
  const double whole = std::trunc(seconds);
  uint64_t ticks = 0;
  // The limits are tested in floating point first, because converting a double that does not fit
  // the integer type is undefined. NaN needs its own test, as it compares false with everything
  // and would otherwise reach the cast.
  if (std::isnan(whole) || whole * kTicks + kEpoch <= 0) {
    ticks = 0;
  } else if (whole * kTicks + kEpoch >= 18446744073709551615.0) {
    // The literal in the test above has no exact double and rounds to 2^64, so the comparison
    // catches precisely the values that no longer fit 64 bits.
    ticks = std::numeric_limits<uint64_t>::max();
  } else {
    // Times before 1970 work through unsigned wrap-around: -1.5 is cut to -1, which becomes 2^64 -
    // 1, and the product and sum wrap to FILETIME_UNIX_EPOCH less one second of ticks. The inner
    // cast to int64_t is needed because a negative double cannot be converted straight to an
    // unsigned type.
    ticks = static_cast<uint64_t>(static_cast<int64_t>(whole)) * FILETIME_TICKS_PER_SECOND + FILETIME_UNIX_EPOCH;
  }
  FILETIME time;
  time.dwLowDateTime = static_cast<DWORD>(ticks & 0xFFFFFFFFu);
  time.dwHighDateTime = static_cast<DWORD>(ticks >> 32);
  return time;
}

// The request that registers a new version of a file. False when the name
// cannot be sent.
bool l_BuildUpdateFile(const DirIds& parent, const wchar_t* name, int64_t size, const unsigned char digest[20],
                       UpdateFile* request) {
  std::string utf8_name;
  if (!l_NameToUtf8(name, &utf8_name)) return false;
  request->set_token(session_token());
  request->set_pdirid(parent.dir_id);
  request->set_group_id(parent.grp_id);
  request->set_file_name(utf8_name);
  request->set_size(size);
  // The digest is raw bytes and may contain zeros, so its length is given; as a plain C string it
  // would end at the first zero.
  request->set_hash(reinterpret_cast<const char*>(digest), kSha1Size);
  return true;
}

// As vs_request, but a request that went out and whose reply was lost gives
// kRequestOutcomeUnknown, for callers that settle such an outcome.
int l_RequestOne(int request_type, const google::protobuf::Message& request, google::protobuf::Message* reply) {
  // Sends a group of one, because the group call reports an outcome for its request instead of a
  // plain failure. The group holds pointers only, so request and reply must live until the call
  // returns, and results[0] relies on getting one outcome per request.
  std::vector<int> results;
  vs_request_together(request_type, {&request}, {reply}, &results);
  return results[0];
}

// A request's result from its exchange (l_RequestOne): 0, lost when its
// reply was lost, or failed.
int l_ResultOf(int sent, int lost, int failed) {
  // Outcomes other than success and a lost reply, such as a refusal or a request that was never
  // sent, fall together into the caller's failure code.
  if (sent == kRequestOk) return 0;
  return sent == kRequestOutcomeUnknown ? lost : failed;
}

// A registration's result from its exchange: 0, kUpdateOutcomeUnknown,
// kUpdateLater when the server never got it or could not store anything then
// (its storage failed, and it undid the request), kUpdateNeedsContent when it
// found no content file under the digest, or kUpdateFailed.
int l_UpdateResult(int sent, const ReplyUpdateFile& reply) {
  // The special cases come before l_ResultOf, which would turn them into kUpdateFailed. The
  // reply's error code is consulted only for kRequestFailed; after a lost reply it says nothing
  // about what the server did.
  if (sent == kRequestNotSent) return kUpdateLater;
  if (sent == kRequestFailed && reply.err_code() == comm_version::ERR_SYS_ERROR) return kUpdateLater;
  if (sent == kRequestFailed && reply.err_code() == comm_version::ERR_FILE_NEED_UPLOAD) return kUpdateNeedsContent;
  return l_ResultOf(sent, kUpdateOutcomeUnknown, kUpdateFailed);
}

// Puts where the client saw the entry into a change's request, when given.
// False when its name cannot be sent.
template <typename Request>
bool l_SetSeenAt(const SeenPlace* seen, Request* request) {
  if (seen == nullptr) return true;
  std::string utf8_name;
  if (!l_NameToUtf8(seen->name, &utf8_name)) return false;
  request->mutable_seen_at()->set_pdir_id(seen->parent.dir_id);
  request->mutable_seen_at()->set_name(utf8_name);
  return true;
}

// The result of a change (a deletion, a rename, a move) from its exchange:
// 0, kChangeOutcomeUnknown, or the request's own failure code.
int l_ChangeResult(int sent, int failed) { return l_ResultOf(sent, kChangeOutcomeUnknown, failed); }

}  // namespace

int req_list_dir(const DirIds& dir, ReplyListDir* reply) {
  MYBASE_REQUIRE_ARG(reply);
  ListDir request;
  // The token is the one known at this moment. If a new login happens before the request goes out,
  // the listing is sent with that login's token, so it need not be built again.
  request.set_token(session_token());
  request.set_grp_id(dir.grp_id);
  request.set_dir_id(dir.dir_id);
  ReplyListDir answer;
  if (vs_request(PKG_LIST_DIR, request, &answer) != kRequestOk) return kListDirFailed;
  // The answer is received in a local message and swapped in only on success, so a failed listing
  // leaves the caller's reply as it was, and the entries are not copied.
  reply->Swap(&answer);
  return 0;
}

void req_list_dirs(const std::vector<DirIds>& dirs, std::vector<ReplyListDir>* replies, std::vector<int>* results) {
  MYBASE_REQUIRE_ARG(replies);
  MYBASE_REQUIRE_ARG(results);
  // Both vectors get their final size before addresses of their elements are taken; growing them
  // inside the loop would leave the collected pointers dangling. Position i stands for the same
  // directory in requests, replies and results.
  std::vector<ListDir> requests(dirs.size());
  replies->assign(dirs.size(), ReplyListDir());
  std::vector<const google::protobuf::Message*> requestViews;
  std::vector<google::protobuf::Message*> replyViews;
  for (size_t i = 0; i < dirs.size(); ++i) {
    requests[i].set_token(session_token());
    requests[i].set_grp_id(dirs[i].grp_id);
    requests[i].set_dir_id(dirs[i].dir_id);
    requestViews.push_back(&requests[i]);
    replyViews.push_back(&(*replies)[i]);
  }
  std::vector<int> outcomes;
  vs_request_together(PKG_LIST_DIR, requestViews, replyViews, &outcomes);
  // Directories start out as failed and are cleared one by one, so an entry without an outcome is
  // not mistaken for an empty listing. Callers have to look at a result before using the reply
  // beside it.
  results->assign(dirs.size(), kListDirFailed);
  for (size_t i = 0; i < outcomes.size() && i < dirs.size(); ++i) {
    if (outcomes[i] == kRequestOk) (*results)[i] = 0;
  }
}

int req_dir_status(const DirIds& dir, DirStruct* status) {
  MYBASE_REQUIRE_ARG(status);
  ListDir request;
  request.set_token(session_token());
  request.set_grp_id(dir.grp_id);
  request.set_dir_id(dir.dir_id);
  // This field is the only difference from the request of req_list_dir, which leaves the option
  // unset.
  request.set_option(kListOptionStatus);
  ReplyListDir answer;
  if (vs_request(PKG_LIST_DIR, request, &answer) != kRequestOk) return kListDirFailed;
  // A deleted directory can still arrive in a successful reply, so the flag needs its own check.
  // The caller's status is not written in that case.
  if (answer.current_dir().is_del()) return kDirDeleted;
  *status = answer.current_dir();
  return 0;
}

namespace {

int l_FileVersions(const FileIds& file, bool earlierHolders, ReplyFileAllVersion* reply) {
  MYBASE_REQUIRE_ARG(reply);
  FileAllVersion request;
  request.set_token(session_token());
  request.set_fileid(file.file_id);
  request.set_group_id(file.grp_id);
  if (earlierHolders) request.set_earlier_holders(true);
  ReplyFileAllVersion answer;
  const int result = vs_request(PKG_FILE_ALL_VERSION, request, &answer);
  if (result != kRequestOk) return result;
  reply->Swap(&answer);
  return 0;
}

}  // namespace

int req_file_versions(const FileIds& file, ReplyFileAllVersion* reply) { return l_FileVersions(file, false, reply); }

int req_path_history(const FileIds& file, ReplyFileAllVersion* reply) { return l_FileVersions(file, true, reply); }

// The last entry of the reply is taken as the newest, so this depends on the server listing
// versions from oldest to newest.
int req_latest_version(const FileIds& file, VersionInfo* version) {
  MYBASE_REQUIRE_ARG(version);
  ReplyFileAllVersion reply;
  if (req_file_versions(file, &reply) != 0) return kVersionRequestFailed;
  // The caller's pdir_id must be the file's present parent. If the caller holds 5 and the server
  // answers 9, the file has moved away and its version is refused just as for a deleted file.
  if (reply.is_deleted() || reply.pdirid() != file.pdir_id) return kVersionUnusable;
  // An OK reply without any version names no content to use.
  if (reply.versions_size() == 0) return kVersionUnusable;
  *version = reply.versions(reply.versions_size() - 1);
  return 0;
}

int req_file_status(const FileIds& file, WIN32_FIND_DATAW* find_data) {
  MYBASE_REQUIRE_ARG(find_data);
  VersionInfo version;
  const int result = req_latest_version(file, &version);
  if (result != 0) return result;
  // The file's own time when its client set one, else its registration's.
  const FILETIME time =
      l_FileTimeFromSeconds(version.has_modify_time() ? version.modify_time() : version.create_time());
  const uint64_t size = static_cast<uint64_t>(version.attr().size());
  // Only the attributes, times and size are written. The remaining members, the file name among
  // them, keep what the caller put there.
  find_data->dwFileAttributes = kFileAttributeNormal;
  find_data->ftCreationTime = time;
  find_data->ftLastAccessTime = time;
  find_data->ftLastWriteTime = time;
  // The size is split into two 32-bit halves: 5368709120 bytes (0x140000000) give a high part of 1
  // and a low part of 1073741824.
  find_data->nFileSizeHigh = static_cast<DWORD>(size >> 32);
  find_data->nFileSizeLow = static_cast<DWORD>(size & 0xFFFFFFFFu);
  return 0;
}

// On success hash holds the 20 raw bytes, not hex text. A digest of another length gives the same
// code as a failed request, while kVersionUnusable is kept for files that are deleted, moved or
// without versions.
int req_content_hash(const FileIds& file, std::string* hash, int64_t* size) {
  MYBASE_REQUIRE_ARG(hash);
  VersionInfo version;
  const int result = req_latest_version(file, &version);
  if (result != 0) return result;
  // Content files are named by a 20-byte digest; anything else names none.
  if (version.attr().hash().size() != kSha1Size) return kVersionRequestFailed;
  *hash = version.attr().hash();
  // The size is optional, and req_content_path hands its own size pointer through unchecked for
  // this reason.
  if (size != nullptr) *size = version.attr().size();
  return 0;
}

int req_content_path(const FileIds& file, wchar_t path[260], int64_t* size) {
  MYBASE_REQUIRE_ARG(path);
  std::string hash;
  const int result = req_content_hash(file, &hash, size);
  if (result != 0) return result;
  std::string hex;
  StringToHex(hex, hash, "%02x");
  // The first three bytes name nested directories: a digest starting ab cd ef gives
  // \ab\cd\ef\abcdef and so on. The length check in req_content_hash guarantees the 40 digits that
  // substr needs, and the 50 characters fit the caller's 260. The path starts with a backslash and
  // carries no root.
  const std::string relative = "\\" + hex.substr(0, 2) + "\\" + hex.substr(2, 2) + "\\" +
                               hex.substr(4, 2) + "\\" + hex;
  AnsiToWide(relative.c_str(), -1, path, static_cast<int>(kMaxPathChars));
  return 0;
}

int req_update_file(const DirIds& parent, const wchar_t* name, int64_t size,
                    const unsigned char digest[20], FileIds* file, const double* modifyTime) {
  MYBASE_REQUIRE_ARG(digest);
  MYBASE_REQUIRE_ARG(file);
  UpdateFile request;
  if (!l_BuildUpdateFile(parent, name, size, digest, &request)) return kUpdateFailed;
  // Without a time the field stays unset, and req_file_status then falls back to the
  // registration's time.
  if (modifyTime != nullptr) request.set_modify_time(*modifyTime);
  ReplyUpdateFile reply;
  // The reply is passed by reference and read inside l_UpdateResult, after the exchange has filled
  // it, so the order in which the two arguments are evaluated does not matter.
  if (int result = l_UpdateResult(l_RequestOne(PKG_UPDATE_FILE, request, &reply), reply)) return result;
  file->file_id = reply.file().fileid();
  file->grp_id = reply.file().group_id();
  file->pdir_id = reply.file().pdirid();
  return 0;
}

int req_create_file(const DirIds& parent, const wchar_t* name, int64_t size, const unsigned char digest[20],
                    FileIds* file) {
  MYBASE_REQUIRE_ARG(digest);
  MYBASE_REQUIRE_ARG(file);
  UpdateFile request;
  if (!l_BuildUpdateFile(parent, name, size, digest, &request)) return kUpdateFailed;
  request.set_create_only(true);
  ReplyUpdateFile reply;
  const int sent = l_RequestOne(PKG_UPDATE_FILE, request, &reply);
  // This has to be tested before l_UpdateResult, which does not know the name conflict and would
  // report it as kUpdateFailed. It belongs with create_only, which asks for a new file and not a
  // further version of an existing one.
  if (sent == kRequestFailed && reply.err_code() == comm_version::ERR_NAME_CONFLICT) return kFileNameTaken;
  if (int result = l_UpdateResult(sent, reply)) return result;
  file->file_id = reply.file().fileid();
  file->grp_id = reply.file().group_id();
  file->pdir_id = reply.file().pdirid();
  return 0;
}

void req_update_files(const std::vector<FileUpdate>& files, std::vector<int>* results) {
  MYBASE_REQUIRE_ARG(results);
  // Files whose name cannot be sent are skipped below and keep this value; they do not stop the
  // others.
  results->assign(files.size(), kUpdateFailed);
  std::vector<UpdateFile> requests;
  std::vector<ReplyUpdateFile> replies;
  // Skipped files make request positions differ from file positions. With three files of which the
  // second has too long a name, this holds {0, 2}, so the outcome of request 1 is stored in result
  // 2.
  std::vector<size_t> sentFiles;  // the file of each request
  requests.reserve(files.size());
  for (size_t i = 0; i < files.size(); ++i) {
    UpdateFile request;
    if (!l_BuildUpdateFile(files[i].parent, files[i].name.c_str(), files[i].size, files[i].digest, &request)) {
      continue;
    }
    if (files[i].hasModifyTime) request.set_modify_time(files[i].modifyTime);
    requests.push_back(std::move(request));
    sentFiles.push_back(i);
  }
  // From here on neither vector changes size, which keeps the pointers gathered below valid during
  // the exchange.
  replies.resize(requests.size());
  std::vector<const google::protobuf::Message*> requestViews;
  std::vector<google::protobuf::Message*> replyViews;
  for (size_t i = 0; i < requests.size(); ++i) {
    requestViews.push_back(&requests[i]);
    replyViews.push_back(&replies[i]);
  }
  std::vector<int> outcomes;
  vs_request_together(PKG_UPDATE_FILE, requestViews, replyViews, &outcomes);
  for (size_t i = 0; i < outcomes.size(); ++i) {
    (*results)[sentFiles[i]] = l_UpdateResult(outcomes[i], replies[i]);
  }
}

int req_create_oneway_root(const wchar_t* name, DirIds* dir) {
  MYBASE_REQUIRE_ARG(dir);
  CreateOnewayRoot request;
  std::string utf8_name;
  if (!l_NameToUtf8(name, &utf8_name)) return kCreateFailed;
  request.set_token(session_token());
  request.set_dir_name(utf8_name);
  ReplyCreateOnewayRoot reply;
  // vs_request does not single out a lost reply, so kCreateFailed here is no proof that the server
  // created nothing. req_create_directory does make that distinction.
  if (vs_request(PKG_CREATE_ONEWAY_ROOT, request, &reply) != kRequestOk) return kCreateFailed;
  dir->dir_id = reply.dir_info().dir_id();
  dir->grp_id = reply.dir_info().grp_id();
  return 0;
}

int req_create_directory(const DirIds& parent, const wchar_t* name, DirIds* dir) {
  MYBASE_REQUIRE_ARG(dir);
  CreateDirectory request;
  std::string utf8_name;
  if (!l_NameToUtf8(name, &utf8_name)) return kCreateFailed;
  request.set_token(session_token());
  request.set_parent_dirid(parent.dir_id);
  request.set_group_id(parent.grp_id);
  request.set_dir_name(utf8_name);
  ReplyCreateDirectory reply;
  // When the reply was lost the directory may exist although its ids are unknown, so dir is left
  // alone and the caller has to find out before creating it again.
  if (int result =
          l_ResultOf(l_RequestOne(PKG_CREATE_DIRECTORY, request, &reply), kCreateOutcomeUnknown, kCreateFailed)) {
    return result;
  }
  dir->dir_id = reply.dir().dirid();
  dir->grp_id = reply.dir().group_id();
  return 0;
}

int req_del_dir(const DirIds& dir, const SeenPlace* seen) {
  DelDir request;
  if (!l_SetSeenAt(seen, &request)) return kDeleteFailed;
  request.set_token(session_token());
  request.set_dir_id(dir.dir_id);
  request.set_grp_id(dir.grp_id);
  ReplyDelDir reply;
  return l_ChangeResult(l_RequestOne(PKG_DEL_DIR, request, &reply), kDeleteFailed);
}

int req_del_file(const FileIds& file, const SeenPlace* seen) {
  DelFile request;
  if (!l_SetSeenAt(seen, &request)) return kDeleteFailed;
  request.set_token(session_token());
  request.set_file_id(file.file_id);
  request.set_grp_id(file.grp_id);
  ReplyDelFile reply;
  return l_ChangeResult(l_RequestOne(PKG_DEL_FILE, request, &reply), kDeleteFailed);
}

int req_rename_dir(const DirIds& dir, const wchar_t* new_name, const SeenPlace* seen) {
  RenameDir request;
  std::string utf8_name;
  if (!l_NameToUtf8(new_name, &utf8_name) || !l_SetSeenAt(seen, &request)) return kRenameFailed;
  request.set_token(session_token());
  request.set_dirid(dir.dir_id);
  request.set_group_id(dir.grp_id);
  request.set_dirname(utf8_name);
  ReplyRenameDir reply;
  return l_ChangeResult(l_RequestOne(PKG_RENAME_DIR, request, &reply), kRenameFailed);
}

int req_rename_file(const FileIds& file, const wchar_t* new_name, const SeenPlace* seen) {
  RenameFile request;
  std::string utf8_name;
  if (!l_NameToUtf8(new_name, &utf8_name) || !l_SetSeenAt(seen, &request)) return kRenameFailed;
  request.set_token(session_token());
  request.set_fileid(file.file_id);
  request.set_group_id(file.grp_id);
  request.set_filename(utf8_name);
  ReplyRenameFile reply;
  return l_ChangeResult(l_RequestOne(PKG_RENAME_FILE, request, &reply), kRenameFailed);
}

int req_move_dir(const DirIds& dir, const DirIds& new_parent, const wchar_t* new_name,
                 DirIds* moved, const SeenPlace* seen) {
  MYBASE_REQUIRE_ARG(moved);
  MoveDir request;
  std::string utf8_name;
  if (!l_NameToUtf8(new_name, &utf8_name) || !l_SetSeenAt(seen, &request)) return kMoveFailed;
  request.set_token(session_token());
  request.set_dir_id(dir.dir_id);
  request.set_grp_id(dir.grp_id);
  request.set_new_pdir_id(new_parent.dir_id);
  request.set_new_grp_id(new_parent.grp_id);
  request.set_new_name(utf8_name);
  ReplyMoveDir reply;
  if (int result = l_ChangeResult(l_RequestOne(PKG_MOVE_DIR, request, &reply), kMoveFailed)) return result;
  moved->dir_id = reply.dir_info().dir_id();
  moved->grp_id = reply.dir_info().grp_id();
  return 0;
}

int req_move_file(const FileIds& file, const DirIds& new_parent, const wchar_t* new_name,
                  FileIds* moved, const SeenPlace* seen) {
  MYBASE_REQUIRE_ARG(moved);
  MoveFile request;
  ReplyMoveFile reply;
  std::string utf8_name;
  if (!l_NameToUtf8(new_name, &utf8_name) || !l_SetSeenAt(seen, &request)) {
    printf("err_code=%d\n", reply.err_code());
    return kMoveFailed;
  }
  request.set_token(session_token());
  request.set_file_id(file.file_id);
  request.set_grp_id(file.grp_id);
  request.set_new_pdir_id(new_parent.dir_id);
  request.set_new_grp_id(new_parent.grp_id);
  request.set_new_name(utf8_name);
  if (int result = l_ChangeResult(l_RequestOne(PKG_MOVE_FILE, request, &reply), kMoveFailed)) {
    // A failed exchange leaves the reply empty, whose err_code reads -1.
    printf("err_code=%d\n", reply.err_code());
    return result;
  }
  moved->file_id = reply.file_info().file_id();
  moved->grp_id = reply.file_info().grp_id();
  moved->pdir_id = reply.file_info().pdir_id();
  return 0;
}

int req_used_size(int64_t* used) {
  MYBASE_REQUIRE_ARG(used);
  GetInfoByCategory request;
  request.set_token(session_token());
  request.set_grp_id(kUsedSizeGroup);
  request.set_category(kUsedSizeCategory);
  ReplyGetInfoByCategory reply;
  if (vs_request(PKG_GET_INFO_BY_CATEGORY, request, &reply) != kRequestOk) return kUsedSizeFailed;
  // The first entry with the matching name wins. When none matches, the function still returns 0
  // and leaves the caller's value untouched, so it should be initialised before the call.
  for (const CategoryInfo& entry : reply.category_info()) {
    if (entry.name() == kUsedSizeCategoryName) {
      *used = entry.size();
      break;
    }
  }
  return 0;
}

int req_show_recyclebin(int32_t index, int32_t num, ReplyShowRecyclebin* reply) {
  MYBASE_REQUIRE_ARG(reply);
  ShowRecyclebin request;
  request.set_token(session_token());
  request.set_grp_id(0);
  // Index and count go to the server as given; no range is checked here.
  request.set_index(index);
  request.set_num(num);
  ReplyShowRecyclebin answer;
  if (vs_request(PKG_SHOW_RECYCLEBIN, request, &answer) != kRequestOk) return kRecycleListFailed;
  reply->Swap(&answer);
  return 0;
}

namespace {

// The result of a refused restore, from the server's error code.
int l_RestoreRefusal(int err_code) {
  switch (err_code) {
    case comm_version::ERR_NAME_CONFLICT:
      return kRestoreNameTaken;
    case comm_version::ERR_PARENT_DIR_NOT_EXISTS:
    case comm_version::ERR_PARENT_DIR_HAD_DELETED:
      return kRestoreNoParent;
    // An entry that does not exist and one that was never deleted end in the same result, because
    // in both cases there is nothing to bring back.
    case comm_version::ERR_NO_FILE:
    case comm_version::ERR_NO_DIR:
    case comm_version::ERR_FILE_NOT_BEEN_DELETED:
    case comm_version::ERR_DIR_NOT_BEEN_DELETED:
      return kRestoreNoEntry;
    default:
      return kRestoreFailed;
  }
}

// Fills the place fields of a restore request; false when the name does not
// fit a request.
template <typename Request>
bool l_SetRestorePlace(const DirIds* new_parent, const wchar_t* new_name, Request* request) {
  // Without a new parent no place is sent and a new name is ignored as well. With one, only its
  // directory id goes into the request; its group id is used just by the move that may follow a
  // restore.
  if (new_parent == nullptr) return true;
  std::string utf8_name;
  if (!l_NameToUtf8(new_name ? new_name : L"", &utf8_name)) return false;
  request->set_new_pdir_id(new_parent->dir_id);
  request->set_new_name(utf8_name);
  return true;
}

}  // namespace

int req_restore_file(const FileIds& file, const DirIds* new_parent, const wchar_t* new_name,
                     int64_t deletionActionId) {
  RestoreFile request;
  request.set_token(session_token());
  request.set_file_id(file.file_id);
  request.set_grp_id(file.grp_id);
  if (deletionActionId != 0) request.set_deletion_action_id(deletionActionId);
  if (!l_SetRestorePlace(new_parent, new_name, &request)) return kRestoreFailed;
  ReplyRestoreFile reply;
  if (vs_request(PKG_RESTORE_FILE, request, &reply) != kRequestOk) {
    return reply.has_is_ok() ? l_RestoreRefusal(reply.err_code()) : kRestoreFailed;
  }
  if (new_parent == nullptr || reply.placed()) return 0;
  // A server that does not know the place fields restored the file into its
  // old parent; move it where it was asked to go.
  FileIds moved;
  return req_move_file(file, *new_parent, new_name ? new_name : L"", &moved) == 0 ? 0 : kRestoreFailed;
}

int req_restore_dir(const DirIds& dir, const DirIds* new_parent, const wchar_t* new_name, int64_t deletionActionId) {
  RestoreDir request;
  request.set_token(session_token());
  request.set_dir_id(dir.dir_id);
  request.set_grp_id(dir.grp_id);
  if (deletionActionId != 0) request.set_deletion_action_id(deletionActionId);
  if (!l_SetRestorePlace(new_parent, new_name, &request)) return kRestoreFailed;
  ReplyRestoreDir reply;
  if (vs_request(PKG_RESTORE_DIR, request, &reply) != kRequestOk) {
    return reply.has_is_ok() ? l_RestoreRefusal(reply.err_code()) : kRestoreFailed;
  }
  if (new_parent == nullptr || reply.placed()) return 0;
  DirIds moved;
  return req_move_dir(dir, *new_parent, new_name ? new_name : L"", &moved) == 0 ? 0 : kRestoreFailed;
}
