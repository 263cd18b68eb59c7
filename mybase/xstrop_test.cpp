// Hexadecimal forms, bounded append, wide replace and the four conversions with
// their capacity, terminator and result rules.
#include "mybase/xstrop.h"

#include <gtest/gtest.h>

#include <cstring>
#include <cwchar>
#include <string>

namespace {

TEST(BytesToHex, FormatsEveryByteAndTerminates) {
  const unsigned char bytes[] = {0x00, 0xAB, 0x0F};
  char out[16];
  // The filler holds no zero, so the string comparison passes only if BytesToHex writes the
  // terminator itself: three bytes give six digits and a zero at out[6].
  std::memset(out, 'x', sizeof out);
  EXPECT_STREQ(BytesToHex(out, bytes, 3, "%02x"), "00ab0f");
  EXPECT_STREQ(BytesToHex(out, bytes, 3, "%02X"), "00AB0F");
}

TEST(BytesToHex, LengthZeroReadsDataAsText) {
  // With length 0 the function takes strlen of the data, here 3. The last byte is above 0x7f and
  // must still come out as "ff", two digits like the others.
  const unsigned char text[] = "AZ\xff";
  char out[16];
  EXPECT_STREQ(BytesToHex(out, text, 0, "%02x"), "415aff");
}

TEST(StringToHex, AppendsTwoDigitsPerByteIncludingZeroAndHighBytes) {
  std::string out = "prefix:";
  // The explicit length 4 is needed because the text starts with a zero byte; building the string
  // from the literal alone would stop there and leave it empty. The bytes 0x80 and 0xff check the
  // cast to unsigned char, without which a signed char would be widened to a negative number and
  // print as eight digits.
  const std::string in("\x00\x7f\x80\xff", 4);
  EXPECT_EQ(StringToHex(out, in, "%02x"), "prefix:007f80ff");
  std::string empty;
  EXPECT_EQ(StringToHex(empty, std::string(), "%02x"), "");
}

// One append: start is already in the buffer, and sourceLength 0 means that only the remaining
// room limits the copy. destSize must stay below the 32 bytes of the test's buffer, because the
// byte at that index is read as a guard.
struct AppendCase {
  const char* start;
  size_t destSize;
  const char* source;
  size_t sourceLength;
  const char* expected;
};

// The first case traces the arithmetic: 6 characters are used of 10, so the room is 10 - 1 - 6 = 3
// and "123" is taken. With nine characters used, used + 1 reaches destSize and the function
// returns before copying.
TEST(AppendBounded, NeverPassesTheDestinationSize) {
  const AppendCase cases[] = {
      {"abcdef", 10, "123456", 0, "abcdef123"},   // room 3 of the 10-byte buffer
      {"abcdef", 10, "12", 0, "abcdef12"},        // fits whole
      {"abcdef", 10, "123456", 2, "abcdef12"},    // source length limits
      {"abcdef", 10, "1", 5, "abcdef1"},          // source shorter than its length
      {"abcdefghi", 10, "123", 0, "abcdefghi"},   // no room at all
      {"", 1, "123", 0, ""},                      // only the terminator fits
      {"", 4, "123456", 0, "123"},
  };
  for (const AppendCase& c : cases) {
    char buffer[32];
    std::memset(buffer, '#', sizeof buffer);
    std::strcpy(buffer, c.start);
    EXPECT_STREQ(AppendBounded(buffer, c.destSize, c.source, c.sourceLength), c.expected)
        << c.start << " + " << c.source;
    // The buffer was filled with '#' before the start text went in, so the first byte beyond
    // destSize shows whether the copy or its terminator went one too far.
    EXPECT_EQ(buffer[c.destSize], '#') << "wrote past the destination size";
  }
}

TEST(ReplaceWideChar, ReplacesEveryOccurrenceInPlace) {
  // The text is a local array, not a pointer to a literal, because the replacement writes into it.
  wchar_t path[] = L"\\a\\b.txt";
  EXPECT_STREQ(ReplaceWideChar(path, L'\\', L'_'), L"_a_b.txt");
  wchar_t plain[] = L"plain.txt";
  EXPECT_STREQ(ReplaceWideChar(plain, L'\\', L'_'), L"plain.txt");
}

// ---- Conversions ----------------------------------------------------------------

using ToWide = int (*)(const char*, int, wchar_t*, int);
using ToNarrow = int (*)(const wchar_t*, int, char*, int);

// The expected text leaves out the terminator, while the conversion counts it when called with
// length -1; hence the + 1 in the result check. A source must not contain a zero byte, as it is
// passed through c_str().
struct NarrowToWideCase {
  const char* name;
  std::string source;
  std::wstring expected;
};

// Malformed input does not fail the conversion; it yields U+FFFD. The count matters: C0 AF gives
// two because neither byte can begin a valid sequence, while E2 82 before "a" is one valid
// beginning cut short and gives a single one. Some literals are split in two because a hex escape
// would otherwise swallow a following letter such as "a" as another digit. The four-byte case
// relies on a wchar_t wide enough to hold U+1F600 in one unit.
TEST(Conversions, Utf8DecodingAndReplacement) {
  const NarrowToWideCase cases[] = {
      {"ascii", "abc", L"abc"},
      {"two byte", "\xc3\xa9", L"\u00e9"},
      {"three byte", "\xe2\x82\xac", L"\u20ac"},
      {"four byte is one unit", "\xf0\x9f\x98\x80", std::wstring(1, wchar_t(0x1F600))},
      {"overlong slash", "\xc0\xaf", L"\ufffd\ufffd"},
      {"encoded surrogate", "\xed\xa0\x80", L"\ufffd\ufffd\ufffd"},
      {"past U+10FFFF", "\xf4\x90\x80\x80", L"\ufffd\ufffd\ufffd\ufffd"},
      {"cut sequence then ascii", "\xe2\x82" "a", L"\ufffd" L"a"},
      {"stray continuation", "a\x80" "b", L"a\ufffd" L"b"},
      {"invalid lead", "\xff", L"\ufffd"},
  };
  for (ToWide convert : {AnsiToWide, Utf8ToWide}) {
    for (const NarrowToWideCase& c : cases) {
      wchar_t dest[32];
      int result = convert(c.source.c_str(), -1, dest, 32);
      EXPECT_EQ(result, static_cast<int>(c.expected.size()) + 1) << c.name;
      EXPECT_EQ(std::wstring(dest), c.expected) << c.name;
    }
  }
}

TEST(Conversions, WideEncodingAndReplacement) {
  // These values are built by casts because a universal character name in a literal may not name a
  // surrogate or a value beyond U+10FFFF. Each is replaced by a single '?', so "a", the surrogate
  // and "b" become three bytes and the result is 4 with the terminator.
  const std::wstring surrogate(1, static_cast<wchar_t>(0xD800));
  const std::wstring tooLarge(1, static_cast<wchar_t>(0x110000));
  const struct {
    const char* name;
    std::wstring source;
    std::string expected;
  } cases[] = {
      {"ascii", L"abc", "abc"},
      {"euro", L"\u20ac", "\xe2\x82\xac"},
      {"astral", std::wstring(1, wchar_t(0x1F600)), "\xf0\x9f\x98\x80"},
      {"lone surrogate", L"a" + surrogate + L"b", "a?b"},
      {"past U+10FFFF", tooLarge, "?"},
  };
  for (ToNarrow convert : {WideToAnsi, WideToUtf8}) {
    for (const auto& c : cases) {
      char dest[32];
      int result = convert(c.source.c_str(), -1, dest, 32);
      EXPECT_EQ(result, static_cast<int>(c.expected.size()) + 1) << c.name;
      EXPECT_EQ(std::string(dest), c.expected) << c.name;
    }
  }
}

// Text of n units with the terminator needs n+1 <= capacity-1.
TEST(Conversions, CapacityBoundaryCountsTheTerminatorAndTheLastUnit) {
  // "abcd" and its terminator are 5 units. Capacity 5 lets only 4 be written, so the terminator is
  // refused and the result is 0; capacity 6 just fits. Capacity 7 is the largest that leaves a
  // guard unit in the 8-unit arrays, and there the last unit is zeroed although the text ended
  // earlier.
  for (int capacity : {5, 6, 7}) {
    wchar_t wide[8];
    std::wmemset(wide, L'#', 8);
    int result = Utf8ToWide("abcd", -1, wide, capacity);
    EXPECT_EQ(result, capacity >= 6 ? 5 : 0) << capacity;
    EXPECT_EQ(wide[capacity - 1], L'\0') << capacity;
    EXPECT_EQ(wide[capacity], L'#') << "wrote past capacity " << capacity;

    char narrow[8];
    std::memset(narrow, '#', 8);
    result = WideToUtf8(L"abcd", -1, narrow, capacity);
    EXPECT_EQ(result, capacity >= 6 ? 5 : 0) << capacity;
    EXPECT_EQ(narrow[capacity - 1], '\0') << capacity;
    EXPECT_EQ(narrow[capacity], '#') << "wrote past capacity " << capacity;
  }
}

TEST(Conversions, OverlongPathFailsTerminatedWithinCapacity) {
  // The path has 3 + 297 = 300 characters. With capacity 260 the loop writes 259 of them, refuses
  // the next and puts the terminator at index 259, leaving index 260 untouched.
  const std::wstring path = L"C:/" + std::wstring(297, L'p');
  char dest[300];
  std::memset(dest, '#', sizeof dest);
  EXPECT_EQ(WideToAnsi(path.c_str(), -1, dest, 260), 0);
  EXPECT_EQ(dest[259], '\0');
  EXPECT_LE(std::strlen(dest), 259u);
  EXPECT_EQ(dest[260], '#');
}

// A result of 0 does not mean an empty destination: whatever fitted before the failure stays
// there, terminated. At capacity 4, 2 units remain after "a" and the euro needs 3, so the
// terminator goes to index 1.
TEST(Conversions, MultiByteCharacterIsNeverSplit) {
  char dest[5];
  std::memset(dest, '#', sizeof dest);
  // Capacity 4 leaves 3 units: "a" fits, the euro's 3 bytes do not.
  EXPECT_EQ(WideToUtf8(L"a\u20ac", -1, dest, 4), 0);
  EXPECT_STREQ(dest, "a");
  // Capacity 5: the text fits, its terminator does not; still terminated.
  EXPECT_EQ(WideToUtf8(L"a\u20ac", -1, dest, 5), 0);
  EXPECT_STREQ(dest, "a\xe2\x82\xac");
}

// The length counts source units, the result destination units: two wide characters of two bytes
// each give 4. A zero still follows the text, but it is not part of the result.
TEST(Conversions, ExplicitLengthCountsNoTerminator) {
  wchar_t wide[16];
  EXPECT_EQ(Utf8ToWide("abcdef", 3, wide, 16), 3);
  EXPECT_EQ(std::wstring(wide), L"abc");
  char narrow[16];
  EXPECT_EQ(WideToUtf8(L"\u00e9\u00e9\u00e9", 2, narrow, 16), 4);
  EXPECT_EQ(std::string(narrow), "\xc3\xa9\xc3\xa9");
}

// Lengths 0 and -2 are rejected before any decoding, yet the first and last units are still
// zeroed. Capacity 0 must return before that step, since capacity - 1 would index in front of the
// array.
TEST(Conversions, UnusableLengthsAndCapacitiesFail) {
  wchar_t wide[4] = {L'#', L'#', L'#', L'#'};
  EXPECT_EQ(Utf8ToWide("", -1, wide, 1), 0);  // the terminator does not fit
  EXPECT_EQ(wide[0], L'\0');
  EXPECT_EQ(Utf8ToWide("ab", 0, wide, 4), 0);
  EXPECT_EQ(Utf8ToWide("ab", -2, wide, 4), 0);
  EXPECT_EQ(wide[3], L'\0');
  EXPECT_EQ(Utf8ToWide("ab", -1, wide, 0), 0);
}

TEST(Conversions, RoundTripOfMixedText) {
  // Nine wide units become 17 bytes, as the characters take one to four bytes each, so the first
  // call returns 18 and the second 10.
  const std::wstring text = L"Caf\u00e9 \u65e5\u672c " + std::wstring(1, wchar_t(0x1F600));
  char narrow[64];
  ASSERT_GT(WideToUtf8(text.c_str(), -1, narrow, 64), 0);
  wchar_t back[64];
  ASSERT_EQ(Utf8ToWide(narrow, -1, back, 64), static_cast<int>(text.size()) + 1);
  EXPECT_EQ(std::wstring(back), text);
}

TEST(NullArguments, StopWithArgumentModuleAndLine) {
  // The threadsafe style runs the death test in a freshly started process instead of continuing in
  // a forked copy.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(ReplaceWideChar(nullptr, L'a', L'b'),
               "argument 'text' must not be null, module .*xstrop\\.cpp, line [0-9]+");
  wchar_t dest[4];
  // Length -1 makes the conversion call strlen on the source, so the null check has to come first
  // for this message to appear.
  EXPECT_DEATH(Utf8ToWide(nullptr, -1, dest, 4), "argument 'source'.*xstrop\\.cpp, line [0-9]+");
}

}  // namespace
