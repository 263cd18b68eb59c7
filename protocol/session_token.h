// The session token that every request carries, and the token lifetime that a
// password login reports. Both are process-wide and live for the whole run.
//
// Threads: the token is replaced by the refresh thread while other threads copy
// it into their requests; every read and every replacement goes through these
// functions, which hold the token's own lock, so nobody sees a torn token.
#pragma once

#include <cstdint>
#include <string>

// A copy of the current token (empty before a login).
std::string session_token();
void set_session_token(const std::string& token);

// Lifetime in whole seconds from the last password login (0 before one).
int32_t session_token_lifetime();
void set_session_token_lifetime(int32_t seconds);
