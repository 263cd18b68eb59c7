/*
 * Each parser test passes an argument list through Parse, which runs the real ParseCommandLine
 * over fresh defaults and returns the result, the settings and the captured standard error
 * together. The tests can thus check both what was stored and what the user was told. The last
 * test calls DefaultSettings directly and changes the process environment to do so.
 */
#include "svr_src/settings.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "build_settings.h"

namespace {

struct Parsed {
  ParseResult result;
  Settings settings;
  std::string errors;
};

// Takes the arguments without the program name, which it puts in front itself. The list is a copy,
// because ParseCommandLine wants pointers to writable characters.
Parsed Parse(std::vector<std::string> args) {
  args.insert(args.begin(), "nimbora");
  std::vector<char*> argv;
  // The pointers lead into the strings of args, so they are taken after the insert, which moves
  // the strings, and args must stay unchanged until the parse is over.
  for (auto& arg : args) argv.push_back(arg.data());
  // Ends the array as main's argv ends; the count passed below leaves it out.
  argv.push_back(nullptr);
  Parsed parsed{ParseResult::kOk, DefaultSettings(), {}};
  testing::internal::CaptureStderr();
  parsed.result = ParseCommandLine(static_cast<int>(args.size()), argv.data(), &parsed.settings);
  parsed.errors = testing::internal::GetCapturedStderr();
  return parsed;
}

// A separate copy on purpose: comparing with the program's own text would not notice an accidental
// change.
const char kUsageText[] =
    "nimbora.exe\n"
    "  /f FinishDirectory (ex. /f c:\\finish)\n"
    "  /t TempDirectory (ex. /t c:\\temp)\n"
    "  /l DriveLetter (ex. /l m)\n"
    "  /s vs_ip (ex. /s 127.0.0.1)\n"
    "  /p vs_port (ex. /p 8887)\n"
    "  /q vs_client_port (ex. /p 8886)\n"
    "  /u account (ex. /u " NIMBORA_DEFAULT_ACCOUNT ")\n"
    "  /c password (ex. /c 480975)\n"
    "  /m mount mode (ex. /m 1)\n";

TEST(ParseCommandLine, TooFewArgumentsOrAMissingValuePrintTheUsageText) {
  // The first two lists give argc 1 and 2 and fail the opening count. The third gives argc 4, so
  // "/p 9000" is applied and "/s" at index 3 is found to have no value.
  const std::vector<std::vector<std::string>> cases = {
      {}, {"/f"}, {"/p", "9000", "/s"},
  };
  for (const auto& args : cases) {
    Parsed parsed = Parse(args);
    EXPECT_EQ(parsed.result, ParseResult::kUsage) << args.size();
    EXPECT_EQ(parsed.errors, kUsageText) << args.size();
  }
}

// Only one letter is examined, yet the message must repeat the option as typed. "/" and "" have no
// letter at all and count as unknown.
TEST(ParseCommandLine, UnknownLetterNamesTheWholeOption) {
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"/x", "1"}, "unknown command: /x\n"},
      {{"/f", "/tmp/a", "-Xtra", "1"}, "unknown command: -Xtra\n"},
      {{"/", "1"}, "unknown command: /\n"},
      {{"", "1"}, "unknown command: \n"},
      // The letter is examined before the missing value.
      {{"/p", "1", "/z"}, "unknown command: /z\n"},
  };
  for (const auto& [args, message] : cases) {
    Parsed parsed = Parse(args);
    EXPECT_EQ(parsed.result, ParseResult::kUnknownOption) << message;
    EXPECT_EQ(parsed.errors, message);
  }
}

TEST(ParseCommandLine, NumbersOutsideTheirRangeAreIgnored) {
  struct Case {
    std::vector<std::string> args;
    int port, clientPort, threads, mode;
  };
  // Each row lists all four numbers, so it also shows that an option leaves the others at their
  // defaults. The last row shows that a bad value does not undo an earlier good one: 70000 is
  // ignored and 9000 stays.
  const std::vector<Case> cases = {
      {{"/P", "70000"}, 8887, 8886, 1, 1},
      {{"/p", "abc"}, 8887, 8886, 1, 1},
      {{"/p", "0"}, 8887, 8886, 1, 1},
      {{"/p", "65535"}, 65535, 8886, 1, 1},
      {{"/p", "12ab"}, 12, 8886, 1, 1},
      {{"/p", "99999999999999999999"}, 8887, 8886, 1, 1},
      {{"/port", "9000"}, 9000, 8886, 1, 1},
      {{"-q", "1"}, 8887, 1, 1, 1},
      {{"/q", "65536"}, 8887, 8886, 1, 1},
      {{"/h", "0"}, 8887, 8886, 0, 1},
      {{"/h", "11"}, 8887, 8886, 1, 1},
      {{"/h", "-1"}, 8887, 8886, 1, 1},
      {{"/m", "0"}, 8887, 8886, 1, 0},
      {{"/m", "10"}, 8887, 8886, 1, 10},
      {{"/M", "2", "/m", "11"}, 8887, 8886, 1, 2},
      {{"/p", "9000", "/p", "70000"}, 9000, 8886, 1, 1},
  };
  for (const auto& c : cases) {
    Parsed parsed = Parse(c.args);
    ASSERT_EQ(parsed.result, ParseResult::kOk) << c.args[0] << " " << c.args[1];
    EXPECT_EQ(parsed.settings.vs_port, c.port) << c.args[0] << " " << c.args[1];
    EXPECT_EQ(parsed.settings.vs_client_port, c.clientPort) << c.args[1];
    EXPECT_EQ(parsed.settings.thread_count, c.threads) << c.args[1];
    EXPECT_EQ(parsed.settings.mount_mode, c.mode) << c.args[1];
    // A number that is ignored leaves no message either.
    EXPECT_EQ(parsed.errors, "");
  }
}

// "/finish" and "-T" work as "/f" and "/t", because the first character and anything after the
// second are not examined.
TEST(ParseCommandLine, TextValuesAndTheDebugOption) {
  Parsed parsed = Parse({"/finish", "/srv/finish", "-T", "/srv/tmp", "/l", "/mnt/x", "/s",
                         "10.0.0.1", "/u", "alice", "/c", "secret", "/d", "/tmp/trace.txt"});
  ASSERT_EQ(parsed.result, ParseResult::kOk);
  EXPECT_EQ(parsed.settings.FinishDirectory, L"/srv/finish");
  EXPECT_EQ(parsed.settings.TempDirectory, L"/srv/tmp");
  EXPECT_EQ(parsed.settings.MountPoint, L"/mnt/x");
  EXPECT_EQ(parsed.settings.vs_ip, "10.0.0.1");
  EXPECT_EQ(parsed.settings.account, "alice");
  EXPECT_EQ(parsed.settings.password, "secret");
  EXPECT_TRUE(parsed.settings.debug);
  EXPECT_EQ(parsed.settings.debug_file, L"/tmp/trace.txt");

  // The value is always the next argument, whatever it looks like.
  parsed = Parse({"/u", "/p", "/p", "1234"});
  // Pairs are taken strictly by position: "/p" at index 2 is the account, and the "/p" at index 3
  // is the option.
  ASSERT_EQ(parsed.result, ParseResult::kOk);
  EXPECT_EQ(parsed.settings.account, "/p");
  EXPECT_EQ(parsed.settings.vs_port, 1234);
  EXPECT_FALSE(parsed.settings.debug);
}

TEST(ParseCommandLine, NarrowValuesAreCutToTheirCapacity) {
  Parsed parsed = Parse({"/s", std::string(40, '1'), "/c", std::string(200, 'p'), "/u",
                         std::string(300, 'a')});
  ASSERT_EQ(parsed.result, ParseResult::kOk);
  // The capacities 32, 128 and 256 include a terminator, which leaves 31, 127 and 255 bytes.
  EXPECT_EQ(parsed.settings.vs_ip, std::string(31, '1'));
  EXPECT_EQ(parsed.settings.password, std::string(127, 'p'));
  EXPECT_EQ(parsed.settings.account, std::string(255, 'a'));

  // A cut never splits a character: 30 ASCII bytes and a two-byte letter
  // would need 32 bytes, so the letter goes as a whole.
  parsed = Parse({"/s", std::string(30, 'x') + "\xC3\xA9"});
  ASSERT_EQ(parsed.result, ParseResult::kOk);
  EXPECT_EQ(parsed.settings.vs_ip, std::string(30, 'x'));
}

TEST(ParseCommandLine, PathsOver259CharactersAreRefusedNotCut) {
  // One slash and 258 letters make 259 characters, the longest path accepted; the extra 'd' below
  // makes 260.
  std::string fits = "/" + std::string(258, 'd');
  Parsed parsed = Parse({"/f", fits});
  ASSERT_EQ(parsed.result, ParseResult::kOk);
  EXPECT_EQ(parsed.settings.FinishDirectory.size(), 259u);

  // All four path options go through the same check, and the message must name the one at fault.
  for (const char* option : {"/f", "/t", "/l", "/d"}) {
    parsed = Parse({option, fits + "d"});
    EXPECT_EQ(parsed.result, ParseResult::kValueTooLong) << option;
    EXPECT_NE(parsed.errors.find(option), std::string::npos) << parsed.errors;
  }
  // Characters, not bytes, count: 259 two-byte letters fit.
  std::string wide;
  // This makes 518 bytes, which a limit counted in bytes would refuse.
  for (int i = 0; i < 259; ++i) wide += "\xC3\xA9";
  parsed = Parse({"/t", wide});
  ASSERT_EQ(parsed.result, ParseResult::kOk);
  EXPECT_EQ(parsed.settings.TempDirectory, std::wstring(259, L'\u00e9'));
}

TEST(DefaultSettings, PasswordComesFromTheEnvironmentOnly) {
  // Cleared first, because a value inherited from the shell running the tests would break the
  // empty-password check.
  unsetenv("NIMBORA_PASSWORD");
  Settings settings = DefaultSettings();
  EXPECT_EQ(settings.password, "");
  // The expected account is not cut, so this holds only while the build's default account is
  // shorter than kAccountCapacity.
  EXPECT_EQ(settings.account, NIMBORA_DEFAULT_ACCOUNT);
  EXPECT_EQ(settings.vs_port, 8887);
  EXPECT_EQ(settings.vs_ip, "127.0.0.1");
  EXPECT_EQ(settings.mount_mode, 1);
  EXPECT_EQ(settings.thread_count, 1);
  EXPECT_FALSE(settings.debug);

  // The variable is read again on each call, so a value set after the first call shows up in the
  // next.
  setenv("NIMBORA_PASSWORD", "from-env", 1);
  EXPECT_EQ(DefaultSettings().password, "from-env");
  // Removed again so that later tests in the same process do not inherit it.
  unsetenv("NIMBORA_PASSWORD");
}

}  // namespace
