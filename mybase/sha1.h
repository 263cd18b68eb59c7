// SHA-1 digests (FIPS 180-1 / RFC 3174) of buffers and files.
// Stateless: every computation uses the caller's context, so any number of
// threads may hash at once. The core uses the CPU's SHA instructions when the
// processor has them and portable code otherwise, chosen once at run time.
#pragma once

#include <cstdint>

#include "platform/handle.h"

constexpr int kSha1DigestSize = 20;

struct Sha1Context {
  uint32_t state[5];
  uint32_t countLow;   // message length in bits, low half
  uint32_t countHigh;  // message length in bits, high half
  uint8_t block[64];
};

void Sha1Init(Sha1Context* context);
void Sha1Update(Sha1Context* context, const void* data, uint32_t length);
// Writes the 20-byte digest, then overwrites the whole context with zeros.
void Sha1Final(uint8_t digest[kSha1DigestSize], Sha1Context* context);

// Digest of length bytes at data; data must not be null even when length is 0.
void HashBuffer(const void* data, int32_t length, uint8_t digest[kSha1DigestSize]);

// Digest of everything readable from the handle's current position to its end.
// 0 digest written; 1 null or invalid handle; 2 a read failed;
// 3 the bytes read differ from the size taken at the start (or it was unknown).
int HashOpenFile(HANDLE file, uint8_t digest[kSha1DigestSize]);

// Digest of the named file (wide path, UTF-8 on disk). When hexText is not
// null it receives 40 upper-case hex digits and a terminator (41 bytes).
// False when the file cannot be opened or changed size while it was read.
bool HashFile(const wchar_t* tszFilename, uint8_t RetDigest[kSha1DigestSize], char* hexText);
