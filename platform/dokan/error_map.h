// The one translation from the Windows error codes that the drive's operations
// return to the errno values that the kernel hands to programs. Stateless.
#pragma once

#include <cstdint>

// errno for a (positive) Windows error code; codes without a closer meaning,
// and the general failure 1, give EIO. Never 0.
int ErrnoFromWinError(uint32_t code);

// The FUSE answer for an operation result: 0 for 0 and positive results (a
// create that opened an existing file), otherwise the negated errno of the
// negated Windows code.
int FuseResultFromDokan(int result);
