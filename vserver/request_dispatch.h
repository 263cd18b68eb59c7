// Turns one request payload into its one reply payload: parses the Package,
// calls the handler of its type, and answers every other request type of the
// catalogue with a refusal of the matching reply type. Any thread, with the
// thread's own Database.
#pragma once

#include <string>

#include "vserver/database.h"
#include "vserver/service_context.h"

// False when the payload is not a request at all (not a Package, or a reply
// type): the caller closes the connection instead of answering.
bool ServeRequest(Database& db, const ServiceContext& context, const std::string& request, std::string* reply);


// For a login request (by password), true with the account name it names.
// Its password check takes tens of milliseconds, so it is served with no
// transaction open.
bool LoginAccountOf(const std::string& request, std::string* account);

// The ErrCode a login's reply payload carries; -1 when it is not one.
int LoginReplyCode(const std::string& reply);
