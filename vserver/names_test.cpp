/*
 * Runs the name checks and ParseListenAddress against inputs they must accept or refuse. Entry
 * names come from one table of inputs and expected verdicts, while the other two tests loop over
 * refused inputs beside a few accepted ones. The tests share no state, so they can run in any
 * order.
 */
#include "vserver/names.h"

#include <gtest/gtest.h>

#include "vserver/settings.h"

namespace {

TEST(EntryNameTest, AcceptsAndRefusesAsTheStoreRequires) {
  struct Case {
    // A std::string rather than a char pointer, so that the case with an embedded NUL keeps all
    // three of its bytes.
    std::string name;
    bool valid;
  } cases[] = {
      {"a", true},
      {"...", true},
      {".hidden", true},
      {"a b|c:d", true},  // only the separators and NUL are reserved
      {std::string(255, 'x'), true},
      {"\xc3\xa9t\xc3\xa9", true},          // été
      {"\xf0\x9f\x98\x80", true},           // a four-byte character
      {"", false},
      {".", false},
      {"..", false},
      {std::string(256, 'x'), false},
      {"a/b", false},
      {"a\\b", false},
      {std::string("a\0b", 3), false},
      {"\xc3", false},                      // cut sequence
      {"\xc0\xaf", false},                  // overlong '/'
      {"\xed\xa0\x80", false},              // a surrogate
      {"\xf4\x90\x80\x80", false},          // above U+10FFFF
      {"\xff", false},
      {"a\nb", false},
      {"tab\t", false},
      {"\x1b[31m", false},                  // escape sequence
      {"del\x7f", false},
      {"\xc2\x9b", false},                  // U+009B, a C1 control
      {"x\xe2\x80\xaegnp.exe", false},       // U+202E
      {"\xe2\x80\xaax", false},              // U+202A
      {"\xe2\x81\xa6x", false},              // U+2066
      {"x\xe2\x81\xa9", false},              // U+2069
      {" ", false},
      {"   ", false},
      {" a ", true},                         // spaces around other characters
      {"\xe2\x80\xa9x", true},               // U+2029 lies outside the refused ranges
      {"\xe2\x81\xaax", true},               // so does U+206A
  };
  for (const Case& c : cases) EXPECT_EQ(IsValidEntryName(c.name), c.valid) << "'" << c.name << "'";
}

TEST(AccountNameTest, AllowsOnlyPlainNames) {
  EXPECT_TRUE(IsValidAccountName("alice.smith-2@example"));
  for (const char* bad : {"", "two words", "semi;colon", "quote'", "slash/"}) {
    EXPECT_FALSE(IsValidAccountName(bad)) << bad;
  }
  // One byte over the limit of 64, just as the identifier of 64 bytes below is one over its limit
  // of 63.
  EXPECT_FALSE(IsValidAccountName(std::string(65, 'a')));
  EXPECT_TRUE(IsValidMachineId("{8F3A-22}"));
  EXPECT_FALSE(IsValidMachineId("has space"));
  EXPECT_FALSE(IsValidMachineId(std::string(64, 'u')));
}

TEST(ListenAddressTest, ParsesAddressAndPort) {
  ListenAddress address;
  ASSERT_TRUE(ParseListenAddress("127.0.0.1:8887", &address));
  EXPECT_EQ(address.host, "127.0.0.1");
  EXPECT_EQ(address.port, 8887);
  // Port 0 parses, so a caller has to tell failure by the return value, not by the port.
  ASSERT_TRUE(ParseListenAddress("0.0.0.0:0", &address));
  EXPECT_EQ(address.port, 0);
  // In turn: no port, an empty port, no host, a port above 65535, a sign, a host name instead of a
  // numeric address, text after the digits, and three octets instead of four.
  for (const char* bad : {"127.0.0.1", "127.0.0.1:", ":80", "127.0.0.1:65536", "127.0.0.1:-1", "localhost:80",
                          "127.0.0.1:8x", "1.2.3:80"}) {
    EXPECT_FALSE(ParseListenAddress(bad, &address)) << bad;
  }
}

}  // namespace
