/*
 * Runs l_ParseCmdLine on made-up argument lists and checks its result, the text on standard error
 * and the fields left in g_UploaderSettings. Those settings and the password variable in the
 * environment belong to the whole process, so the fixture resets both before each test, and
 * several loops reset the settings again so that one row cannot pass on the values of the row
 * before. The fixture also makes a real directory holding one plain file, because /i looks at the
 * file system.
 */
#include "paxload/cmdline.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "build_settings.h"
#include "paxload/uploader_settings.h"

namespace {

// Spelled out again instead of being taken from l_PrintUsage, so a change to the usage text has to
// be made in both places.
const char* const kUsage =
    "paxload.exe\n"
    "  /i dir (ex. /i c:\\a)\n"
    "  /r root (ex. /r -1,-1)\n"
    "  /f FinishDirectory (ex. /f c:\\finish)\n"
    "  /t TempDirectory (ex. /t c:\\temp)\n"
    "  /s vs_ip (ex. /s 127.0.0.1)\n"
    "  /p vs_port (ex. /p 4660)\n"
    "  /u account (ex. /u " NIMBORA_DEFAULT_ACCOUNT ")\n"
    "  /c password (ex. /c 480975)\n";

class CmdLineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Has to come before the reset, which reads the password from this variable; a value in the
    // caller's environment would otherwise show up as the default.
    unsetenv(kPasswordEnvironment);
    ASSERT_TRUE(ResetUploaderSettings());
    char pattern[] = "/tmp/paxload_cmdline_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    file_ = dir_ + "/plain.txt";
    FILE* f = std::fopen(file_.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
  }
  void TearDown() override {
    unlink(file_.c_str());
    rmdir(dir_.c_str());
  }

  // Runs the parser on the arguments after the program name; returns its
  // result and leaves what it wrote to standard error in err_.
  int Parse(const std::vector<std::wstring>& args) {
    std::vector<std::wstring> all{L"paxload"};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<wchar_t*> argv;
    // The pointers reach into the strings of all, so they are taken only once that vector has
    // stopped growing.
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::testing::internal::CaptureStderr();
    const int result = l_ParseCmdLine(static_cast<int>(all.size()), argv.data());
    err_ = ::testing::internal::GetCapturedStderr();
    return result;
  }

  static std::wstring Wide(const std::string& s) { return std::wstring(s.begin(), s.end()); }

  std::string dir_;
  std::string file_;
  std::string err_;
};

// Two ways lead to the usage text: fewer than three arguments counting the program name, and a
// last option without a value. In the third row argc is 4, so /p 80 is stored before /u is found
// alone at index 3.
TEST_F(CmdLineTest, TooFewArgumentsOrAMissingValueWriteTheUsageText) {
  const std::vector<std::vector<std::wstring>> cases = {
      {}, {L"/i"}, {L"/p", L"80", L"/u"}};
  for (const auto& args : cases) {
    EXPECT_EQ(Parse(args), -1) << args.size();
    EXPECT_EQ(err_, kUsage) << args.size();
  }
}

TEST_F(CmdLineTest, DefaultsWithoutOptions) {
  const UploaderSettings& s = g_UploaderSettings;
  EXPECT_STREQ(s.vs_ip, "127.0.0.1");
  EXPECT_EQ(s.vs_port, 4660);
  EXPECT_EQ(s.targetDirId, -1);
  EXPECT_EQ(s.targetGroupId, -1);
  EXPECT_STREQ(s.account, NIMBORA_DEFAULT_ACCOUNT);
  EXPECT_STREQ(s.password, "") << "no password is built in";
  EXPECT_FALSE(s.traceOn);
}

TEST_F(CmdLineTest, DefaultPasswordComesFromTheEnvironment) {
  setenv(kPasswordEnvironment, "from-env", 1);
  ASSERT_TRUE(ResetUploaderSettings());
  EXPECT_STREQ(g_UploaderSettings.password, "from-env");
  EXPECT_EQ(Parse({L"/c", L"given"}), 0);
  EXPECT_STREQ(g_UploaderSettings.password, "given");

  // 128 bytes is one more than the password field can hold beside its terminator. The reset must
  // fail and leave the field empty, not holding "given" from the step above.
  setenv(kPasswordEnvironment, std::string(128, 'p').c_str(), 1);
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(ResetUploaderSettings());
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_STREQ(g_UploaderSettings.password, "");
  EXPECT_EQ(err.find("pppp"), std::string::npos) << "the password is never shown";
  unsetenv(kPasswordEnvironment);
}

TEST_F(CmdLineTest, InputDirectoryMustBeAnExistingDirectory) {
  EXPECT_EQ(Parse({L"/i", Wide(dir_)}), 0);
  EXPECT_EQ(std::wstring(g_UploaderSettings.dir), Wide(dir_));
  EXPECT_EQ(err_, "");

  for (const std::string& bad : {file_, dir_ + "/missing"}) {
    EXPECT_EQ(Parse({L"/i", Wide(bad)}), -1);
    EXPECT_EQ(err_, "Path '" + bad + "' invalid or not a dir or not exist!\n");
  }
}

TEST_F(CmdLineTest, OnlyTheSecondCharacterOfAnOptionCounts) {
  for (const wchar_t* option : {L"/i", L"-i", L"/I", L"-I", L"/input", L"xi"}) {
    ASSERT_TRUE(ResetUploaderSettings());
    EXPECT_EQ(Parse({option, Wide(dir_)}), 0) << option;
    EXPECT_EQ(std::wstring(g_UploaderSettings.dir), Wide(dir_)) << option;
  }
}

// For "/" and the empty option there is no second character, so a terminator is what gets looked
// up and the option is unknown.
TEST_F(CmdLineTest, UnknownOptionNamesTheWholeArgument) {
  struct Case {
    std::wstring option;
    std::string shown;
  } cases[] = {{L"/x", "/x"}, {L"/xyz", "/xyz"}, {L"/", "/"}, {L"", ""}, {L"/é", "/é"}};
  for (const auto& c : cases) {
    EXPECT_EQ(Parse({c.option, L"v"}), -1);
    EXPECT_EQ(err_, "unknown command: '" + c.shown + "'\n");
  }
}

TEST_F(CmdLineTest, FirstFailingOptionEndsTheReadingAndKeepsEarlierValues) {
  EXPECT_EQ(Parse({L"/i", Wide(dir_), L"/x", L"1", L"/u", L"late"}), -1);
  EXPECT_EQ(err_, "unknown command: '/x'\n");
  EXPECT_EQ(std::wstring(g_UploaderSettings.dir), Wide(dir_));
  EXPECT_STREQ(g_UploaderSettings.account, NIMBORA_DEFAULT_ACCOUNT);
}

// Each number may have leading blanks and a sign, and text after the second is ignored. The comma
// must follow the first number directly, so "7 ,2" fails. The lowest 32-bit value is accepted,
// while 2147483648 is one too large.
TEST_F(CmdLineTest, TargetIsTwoIntegersAroundAComma) {
  struct Case {
    const wchar_t* value;
    bool accepted;
    int32_t dirId, groupId;
  } cases[] = {
      {L"-1,-1", true, -1, -1},
      {L"0,0", true, 0, 0},
      {L"7,2x", true, 7, 2},
      {L" 12, +3", true, 12, 3},
      {L"2147483647,-2147483648", true, 2147483647, -2147483647 - 1},
      {L"7", false, 0, 0},
      {L"a,b", false, 0, 0},
      {L"7,", false, 0, 0},
      {L"7 ,2", false, 0, 0},
      {L",2", false, 0, 0},
      {L"2147483648,1", false, 0, 0},
      {L"1,99999999999999999999", false, 0, 0},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(ResetUploaderSettings());
    const std::wstring value(c.value);
    EXPECT_EQ(Parse({L"/r", value}), c.accepted ? 0 : -1) << err_;
    if (c.accepted) {
      EXPECT_EQ(g_UploaderSettings.targetDirId, c.dirId);
      EXPECT_EQ(g_UploaderSettings.targetGroupId, c.groupId);
    } else {
      EXPECT_EQ(err_, "unknown target: '" + std::string(value.begin(), value.end()) +
                          "', should be 'int,int' such as '1,1'\n");
      // Both numbers are read before either is stored: "1,99999999999999999999" has a good first
      // half, yet the default -1 stays.
      EXPECT_EQ(g_UploaderSettings.targetDirId, -1);
    }
  }
}

// Unlike a bad target, a bad port is no error: the result is 0 and the default 4660 stays. "
// +8080x" gives 8080, since reading stops at the first non-digit.
TEST_F(CmdLineTest, PortOutsideItsRangeIsIgnoredSilently) {
  struct Case {
    const wchar_t* value;
    int32_t port;
  } cases[] = {{L"0", 4660},     {L"70000", 4660}, {L"abc", 4660}, {L"-80", 4660},
               {L"99999999999", 4660}, {L"1", 1},  {L"65535", 65535}, {L" +8080x", 8080}};
  for (const auto& c : cases) {
    ASSERT_TRUE(ResetUploaderSettings());
    EXPECT_EQ(Parse({L"/p", c.value}), 0);
    EXPECT_EQ(g_UploaderSettings.vs_port, c.port) << std::wstring(c.value).size();
    EXPECT_EQ(err_, "");
  }
}

// Only /i checks that its directory exists, so the made-up /t path is stored as given. /d also
// turns tracing on.
TEST_F(CmdLineTest, LaterOptionOverwritesEarlierAndEveryFieldIsFilled) {
  EXPECT_EQ(Parse({L"/u", L"first", L"/u", L"second", L"/s", L"127.0.0.2", L"/p", L"9000",
                   L"/c", L"secret", L"/f", L"/srv/finish", L"/t", L"/does/not/exist", L"/d",
                   L"/tmp/trace.log"}),
            0);
  const UploaderSettings& s = g_UploaderSettings;
  EXPECT_STREQ(s.account, "second");
  EXPECT_STREQ(s.vs_ip, "127.0.0.2");
  EXPECT_EQ(s.vs_port, 9000);
  EXPECT_STREQ(s.password, "secret");
  EXPECT_EQ(std::wstring(s.FinishDirectory), L"/srv/finish");
  EXPECT_EQ(std::wstring(s.TempDirectory), L"/does/not/exist");
  EXPECT_TRUE(s.traceOn);
  EXPECT_EQ(std::wstring(s.debugLogPath), L"/tmp/trace.log");
  EXPECT_EQ(access("/does/not/exist", F_OK), -1) << "the temporary directory is never made";
}

// Each fitting value is the longest its field takes and each refused one is just over: 63 times
// "é" plus "a" is 127 bytes, 64 times "é" is 128.
TEST_F(CmdLineTest, ValuesThatDoNotFitTheirFieldAreRefused) {
  // Narrow fields count bytes of the converted text: "é" takes two.
  struct Case {
    const wchar_t* option;
    std::wstring fits;
    std::wstring tooLong;
    std::string message;
  } cases[] = {
      {L"/f", std::wstring(4095, L'f'), std::wstring(4096, L'f'), "at most 4095 characters"},
      {L"/t", std::wstring(4095, L't'), std::wstring(4096, L't'), "at most 4095 characters"},
      {L"/d", std::wstring(4095, L'd'), std::wstring(4096, L'd'), "at most 4095 characters"},
      {L"/s", std::wstring(31, L's'), std::wstring(32, L's'), "at most 31 bytes"},
      {L"/u", std::wstring(255, L'u'), std::wstring(128, L'é'), "at most 255 bytes"},
      {L"/c", std::wstring(63, L'é') + L"a", std::wstring(64, L'é'), "at most 127 bytes"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(ResetUploaderSettings());
    EXPECT_EQ(Parse({c.option, c.fits}), 0) << err_;
    // Taken after the fitting value is stored, so the refused one must also leave that value in
    // place.
    const UploaderSettings before = g_UploaderSettings;
    EXPECT_EQ(Parse({c.option, c.tooLong}), -1);
    const std::string option(c.option, c.option + 2);
    EXPECT_EQ(err_, "Value for '" + option + "' too long, " + c.message + "!\n");
    EXPECT_EQ(std::memcmp(&before, &g_UploaderSettings, sizeof before), 0)
        << option << ": a refused value changes nothing";
  }
  // Kept out of the table because a fitting /i value must also be an existing directory. The
  // length is checked first, so the message is about length and not about the path.
  const std::wstring longDir(4096, L'i');
  EXPECT_EQ(Parse({L"/i", longDir}), -1);
  EXPECT_EQ(err_, "Value for '/i' too long, at most 4095 characters!\n");
}

}  // namespace
