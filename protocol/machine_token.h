// The machine token: a session token that a client composes from its machine
// identifier (registry value NimboraUID), the machine key text and the time
// text, and that the version server recomposes to check it. Both sides use
// these functions, so they agree byte for byte.
//
// Threads: reentrant; read_machine_key reads the environment and a file.
#pragma once

#include <cstdint>
#include <string>

// The machine key text: env NIMBORA_MACHINE_KEY, else the first line of the
// file named by env NIMBORA_MACHINE_KEY_FILE (surrounding blanks dropped).
// False when neither gives 32 upper-case hexadecimal digits.
bool read_machine_key(std::string* key);

// The digest bytes before the first zero byte, at most the first 15.
std::string machine_digest_text(const uint8_t digest[20]);

// True when the digest text of machine_id is cut short by a zero byte among
// the digest's first 15 bytes: the token of such an identifier carries fewer
// digest bytes (none at all when the first byte is zero), so it is cheap to
// guess. Such identifiers are not to be registered.
bool machine_digest_is_cut(const std::string& machine_id, const std::string& key, const std::string& time_text);

// Base64 of C S U, where S = machine_digest_text(SHA-1(U K C)); U is the
// machine identifier, K the key text, C the time text. Each composed text is
// cut to 127 bytes, as the 128-byte buffers of the format hold.
std::string compose_machine_token(const std::string& machine_id, const std::string& key,
                                  const std::string& time_text);
