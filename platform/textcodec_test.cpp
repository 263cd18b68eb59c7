// The UTF-8 codec under the file API's paths: whole-text forms and the
// character steps at the edges of each encoded length.
#include "platform/textcodec.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Values on both sides of each length change, then three that are no scalar value and so shrink to
// one byte.
TEST(TextCodec, EncodingLengthsAtEveryBoundary) {
  const struct {
    uint32_t value;
    size_t length;
  } cases[] = {{0x7F, 1}, {0x80, 2}, {0x7FF, 2}, {0x800, 3}, {0xFFFF, 3},
               {0x10000, 4}, {0x10FFFF, 4}, {0xD800, 1}, {0xDFFF, 1}, {0x110000, 1}};
  for (const auto& c : cases) {
    char bytes[4];
    const size_t n = EncodeUtf8Char(static_cast<wchar_t>(c.value), bytes);
    EXPECT_EQ(n, c.length) << std::hex << c.value;
    const char* cursor = bytes;
    const wchar_t back = DecodeUtf8Char(&cursor, bytes + n);
    EXPECT_EQ(cursor, bytes + n);
    // The others were written as '?', which decodes to itself, so the original value is lost.
    const bool scalar = c.value < 0xD800 || (c.value > 0xDFFF && c.value <= 0x10FFFF);
    EXPECT_EQ(static_cast<uint32_t>(back), scalar ? c.value : uint32_t{'?'}) << std::hex << c.value;
  }
}

TEST(TextCodec, TruncatedSequenceAtTheEndOfInputIsOneReplacement) {
  // F0 9F 98 is a valid start lacking its fourth byte, hence one replacement, not three.
  EXPECT_EQ(Utf8ToWideString("ok\xf0\x9f\x98"), L"ok\ufffd");
  EXPECT_EQ(Utf8ToWideString(std::string("a\0b", 3).c_str(), 3), std::wstring(L"a\0b", 3));
}

TEST(TextCodec, WholeTextRoundTrip) {
  const std::wstring text = L"/var/lib/nimbora/\u00fcber/\u65e5\u672c";
  // Both calls use the terminator forms; the text mixes characters of one, two and three bytes.
  EXPECT_EQ(Utf8ToWideString(WideToUtf8String(text.c_str()).c_str()), text);
}

}  // namespace
