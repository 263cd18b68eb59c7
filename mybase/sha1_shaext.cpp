// The SHA-1 block function on the x86 SHA extensions. The functions carry a
// target attribute, so the rest of the program is built for the baseline CPU
// and this code runs only where Sha1CpuHasShaExtensions() said it may.
#include "mybase/sha1_compress.h"

#if defined(__x86_64__) || defined(__i386__)

#include <cpuid.h>
#include <immintrin.h>

#include <utility>

#define NIMBORA_SHA_TARGET __attribute__((target("sha,sse4.1,ssse3")))

namespace {

struct Lanes {
  __m128i abcd;
  __m128i eSaved;  // ABCD before the previous four rounds: the next E comes from it
  __m128i e;
  __m128i w[4];    // the last four message quads, w[g % 4] holding quad g
};

// Four rounds of group G (rounds 4G to 4G+3), with the message schedule.
template <int G>
NIMBORA_SHA_TARGET inline void Group(Lanes& s, const __m128i* message, __m128i byteSwap) {
  if constexpr (G < 4) {
    s.w[G] = _mm_shuffle_epi8(_mm_loadu_si128(message + G), byteSwap);
  } else {
    s.w[G % 4] = _mm_sha1msg2_epu32(
        _mm_xor_si128(_mm_sha1msg1_epu32(s.w[G % 4], s.w[(G + 1) % 4]), s.w[(G + 2) % 4]),
        s.w[(G + 3) % 4]);
  }
  __m128i eIn;
  if constexpr (G == 0) {
    eIn = _mm_add_epi32(s.e, s.w[0]);
  } else {
    eIn = _mm_sha1nexte_epu32(s.eSaved, s.w[G % 4]);
  }
  s.eSaved = s.abcd;
  s.abcd = _mm_sha1rnds4_epu32(s.abcd, eIn, G / 5);
}

template <int... G>
NIMBORA_SHA_TARGET inline void AllGroups(Lanes& s, const __m128i* message, __m128i byteSwap,
                                         std::integer_sequence<int, G...>) {
  (Group<G>(s, message, byteSwap), ...);
}

}  // namespace

NIMBORA_SHA_TARGET void Sha1CompressShaExtensions(uint32_t state[5], const uint8_t* blocks,
                                                  size_t count) {
  // Reverses the bytes of the whole quad: big-endian words, word 0 on top.
  const __m128i byteSwap = _mm_set_epi64x(0x0001020304050607LL, 0x08090a0b0c0d0e0fLL);
  Lanes s;
  s.abcd = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(state)), 0x1B);
  s.e = _mm_set_epi32(static_cast<int>(state[4]), 0, 0, 0);
  for (; count > 0; --count, blocks += 64) {
    const __m128i abcdStart = s.abcd;
    const __m128i eStart = s.e;
    AllGroups(s, reinterpret_cast<const __m128i*>(blocks), byteSwap,
              std::make_integer_sequence<int, 20>{});
    s.e = _mm_sha1nexte_epu32(s.eSaved, eStart);
    s.abcd = _mm_add_epi32(s.abcd, abcdStart);
  }
  _mm_storeu_si128(reinterpret_cast<__m128i*>(state), _mm_shuffle_epi32(s.abcd, 0x1B));
  state[4] = static_cast<uint32_t>(_mm_extract_epi32(s.e, 3));
}

bool Sha1CpuHasShaExtensions() {
  unsigned int eax, ebx, ecx, edx;
  if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0) return false;
  const bool ssse3 = (ecx & bit_SSSE3) != 0;
  const bool sse41 = (ecx & bit_SSE4_1) != 0;
  if (__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) == 0) return false;
  const bool sha = (ebx & bit_SHA) != 0;
  return ssse3 && sse41 && sha;
}

#else

void Sha1CompressShaExtensions(uint32_t state[5], const uint8_t* blocks, size_t count) {
  Sha1CompressPortable(state, blocks, count);
}

bool Sha1CpuHasShaExtensions() { return false; }

#endif
