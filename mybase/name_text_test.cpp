/*
 * Runs a table of names through both the escaper and the hidden-character search, with ranges
 * tested at and just outside their ends, and then checks the spaces-only test.
 */
#include "mybase/name_text.h"

#include <gtest/gtest.h>

namespace {

TEST(NameTextTest, EscapesExactlyTheHiddenCharacters) {
  // The names are std::string so that one of them can hold a zero byte, given with its explicit
  // length.
  struct Case {
    std::string name;
    std::string shown;
    bool hidden;
  } cases[] = {
      {"plain name.txt", "plain name.txt", false},
      {"\xc3\xa9t\xc3\xa9 100%", "\xc3\xa9t\xc3\xa9 100%", false},  // été, and '%' is kept
      {"a\nb", "a%0Ab", true},
      {"tab\there", "tab%09here", true},
      {std::string("nul\0x", 5), "nul%00x", true},
      {"del\x7f", "del%7F", true},
      {"c1\xc2\x85", "c1%C2%85", true},                       // U+0085, next line
      {"\xc2\xa0nbsp", "\xc2\xa0nbsp", false},                // U+00A0 is printable
      {"x\xe2\x80\xaegnp.exe", "x%E2%80%AEgnp.exe", true},    // right-to-left override
      {"\xe2\x80\xaa\xe2\x80\xad", "%E2%80%AA%E2%80%AD", true},  // U+202A, U+202D
      {"\xe2\x81\xa6i\xe2\x81\xa9", "%E2%81%A6i%E2%81%A9", true},  // isolates U+2066, U+2069
      {"\xe2\x80\xa9\xe2\x81\xaa", "\xe2\x80\xa9\xe2\x81\xaa", false},  // U+2029, U+206A: outside the ranges
      {"bad\xff", "bad%FF", false},                             // not UTF-8: escaped, not decoded
      {"cut\xe2\x80", "cut%E2%80", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EscapeHiddenNameChars(c.name), c.shown) << c.shown;
    // The two results are checked apart because they can differ: a byte that is not UTF-8 gets
    // escaped, yet it does not count as a hidden character, as in "bad\xff".
    EXPECT_EQ(HasHiddenNameChar(c.name), c.hidden) << c.shown;
  }
}

TEST(NameTextTest, OnlySpaces) {
  EXPECT_TRUE(IsOnlySpaces(" "));
  EXPECT_TRUE(IsOnlySpaces("   "));
  EXPECT_FALSE(IsOnlySpaces(""));
  EXPECT_FALSE(IsOnlySpaces(" a "));
  EXPECT_FALSE(IsOnlySpaces("\t"));
}

}  // namespace
