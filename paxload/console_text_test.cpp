/*
 * Checks that UTF-8 survives the trip to wide text and back, and that malformed bytes are refused
 * with the output emptied.
 */
#include "paxload/console_text.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(ConsoleTextTest, TextsOfEveryCharacterWidthRoundTrip) {
  for (const std::string& text : {std::string(""), std::string("ascii"), std::string("é"),
                                  std::string("文件文件"), std::string("🎉🎉🎉"),
                                  std::string(300, 'x') + "é文🎉"}) {
    std::wstring wide;
    ASSERT_TRUE(WideText(text.c_str(), &wide)) << text;
    EXPECT_EQ(NarrowText(wide), text);
  }
}

TEST(ConsoleTextTest, BytesThatAreNotUtf8AreRefused) {
  // In turn: a byte no sequence uses, a lead byte cut off, an overlong slash, an encoded
  // surrogate.
  for (const char* text : {"\xff", "name\xc3", "\xc0\xaf", "a\xed\xa0\x80z"}) {
    std::wstring wide = L"left over";
    EXPECT_FALSE(WideText(text, &wide)) << text;
    EXPECT_TRUE(wide.empty());
  }
}

}  // namespace
