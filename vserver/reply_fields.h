// Filling reply messages: the tree records as the catalogue's DirStruct and
// FileStruct, and the generic parts that work on any reply through protobuf
// reflection (the error code, whatever its field is called and typed, and
// the required fields that a refusal leaves empty). Pure; any thread.
#pragma once

#include <google/protobuf/message.h>

#include "protocol/commweb2vs.pb.h"
#include "vserver/tree_store.h"

void FillDirStruct(const DirRecord& dir, comm_web2vs::DirStruct* out);
void FillFileStruct(const FileRecord& file, comm_web2vs::FileStruct* out);

// Sets is_ok to false and the error code field ("err_code" or "ere_code",
// int32 or ErrCode) when the reply has one.
void MarkRefused(google::protobuf::Message* reply, int err_code);

// Gives every unset required field (recursively) its default, so that the
// message serialises.
void FillMissingRequired(google::protobuf::Message* message);
