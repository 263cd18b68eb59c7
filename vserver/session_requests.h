// The login requests: AuthenReq (password login), UpdateToken (renewal) and
// CheckToken. Each returns 0 (ERR_OK) or the ErrCode of the refusal and fills
// its reply; the dispatcher marks refusals. Any thread, with its Database.
#pragma once

#include "protocol/commweb2vs.pb.h"
#include "vserver/database.h"
#include "vserver/service_context.h"

int HandleAuthen(Database& db, const ServiceContext& context, const comm_web2vs::AuthenReq& request,
                 comm_web2vs::ReplyAuthenReq* reply);
int HandleUpdateToken(Database& db, const ServiceContext& context, const comm_web2vs::UpdateToken& request,
                      comm_web2vs::ReplyUpdateToken* reply);
// A refused check still names the account of an expired token.
int HandleCheckToken(Database& db, const ServiceContext& context, const comm_web2vs::CheckToken& request,
                     comm_web2vs::ReplyCheckToken* reply);

// The ErrCode for a token that did not pass a check.
int TokenRefusal(SessionStatus status);
