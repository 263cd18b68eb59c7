// The SHA-1 block function behind mybase/sha1.h, in two forms: portable C++
// and the CPU's SHA instructions. Sha1Compress calls the form chosen once at
// run time (the SHA instructions when the processor has them). The selection
// calls exist for tests and benchmarks, which run both forms side by side; a
// program never needs them. Thread-safe: the choice is one atomic pointer.
#pragma once

#include <cstddef>
#include <cstdint>

// Runs the compression function over count consecutive 64-byte blocks.
using Sha1CompressFunction = void (*)(uint32_t state[5], const uint8_t* blocks, size_t count);

void Sha1CompressPortable(uint32_t state[5], const uint8_t* blocks, size_t count);
// Only to be called when Sha1CpuHasShaExtensions() is true.
void Sha1CompressShaExtensions(uint32_t state[5], const uint8_t* blocks, size_t count);

// True when the processor has the SHA extensions (and the SSSE3 and SSE4.1
// instructions the code around them uses).
bool Sha1CpuHasShaExtensions();

// The block function in use, and a way to force one (null restores the choice
// made from the processor).
Sha1CompressFunction Sha1ActiveCompress();
void Sha1UseCompress(Sha1CompressFunction compress);

void Sha1Compress(uint32_t state[5], const uint8_t* blocks, size_t count);
