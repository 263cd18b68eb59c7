// The recycle-bin requests: ShowRecyclebin (a page of the bin) and
// RestoreFile / RestoreDir (an entry made live again, under its old parent
// or the one the request names). Each checks the token and runs in one
// transaction; each returns 0 (ERR_OK) or the ErrCode of the refusal. Any
// thread, with its Database.
#pragma once

#include "protocol/commweb2vs.pb.h"
#include "vserver/database.h"
#include "vserver/service_context.h"

int HandleShowRecyclebin(Database& db, const ServiceContext& context, const comm_web2vs::ShowRecyclebin& request,
                         comm_web2vs::ReplyShowRecyclebin* reply);
int HandleRestoreFile(Database& db, const ServiceContext& context, const comm_web2vs::RestoreFile& request,
                      comm_web2vs::ReplyRestoreFile* reply);
int HandleRestoreDir(Database& db, const ServiceContext& context, const comm_web2vs::RestoreDir& request,
                     comm_web2vs::ReplyRestoreDir* reply);
