// The mount helper's credentials file: who may own it, which modes are
// refused before it is read, and what it may hold.
#include "packaging/mount_helper/credentials.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

namespace {

// Gives each test a fresh directory, removed with its contents afterwards.
class CredentialsTest : public testing::Test {
 protected:
  void SetUp() override {
    // A writable array is required: mkdtemp replaces the X characters in place with the name it
    // created.
    char pattern[] = "/tmp/nimbora-credentials-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }

  std::string Write(const std::string& name, const std::string& text, mode_t mode) {
    std::string path = dir_ + "/" + name;
    std::ofstream(path) << text;
    // The mode is set after the temporary stream has closed the file, so the text is already
    // written when a case asks for 0400, and the umask has no say in the final mode.
    chmod(path.c_str(), mode);
    return path;
  }

  std::string dir_;
};

// The second case combines several parsing rules: a comment, a blank line, '=' inside the value, a
// carriage return dropped while the space before it stays, and a last line without a newline.
TEST_F(CredentialsTest, ReadsPasswordAndUsername) {
  struct Case {
    std::string text;
    mode_t mode;
    std::string username;
    std::string password;
  } cases[] = {
      {"username=alice\npassword=s3cret\n", 0600, "alice", "s3cret"},
      {"# comment\n\npassword=with = signs and spaces \r\nuser=bob", 0400, "bob", "with = signs and spaces "},
      {"password=\n", 0600, "", ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    Credentials credentials;
    std::string error;
    ASSERT_TRUE(ReadCredentials(Write("ok" + std::to_string(n++), c.text, c.mode), getuid(), &credentials, &error))
        << error;
    EXPECT_EQ(credentials.username, c.username);
    EXPECT_EQ(credentials.password, c.password);
  }
}

TEST_F(CredentialsTest, RefusesFilesOthersCouldReadOrThatAreNotCredentials) {
  const std::string good = Write("good", "password=s3cret\n", 0600);
  // The link leads to a file that would be accepted, so its refusal can only come from being a
  // link.
  const std::string link = dir_ + "/link";
  ASSERT_EQ(symlink(good.c_str(), link.c_str()), 0);
  struct Case {
    std::string path;
    std::string error_part;
  } cases[] = {
      {Write("group", "password=s3cret\n", 0640), "mode 0640"},
      {Write("others", "password=s3cret\n", 0604), "mode 0604"},
      {Write("group-write", "password=s3cret\n", 0620), "mode 0620"},
      {link, "cannot open"},
      {dir_, "not a regular file"},
      {dir_ + "/missing", "cannot open"},
      {Write("nopassword", "username=alice\n", 0600), "no password= line"},
      {Write("other-key", "password=s3cret\ndomain=x\n", 0600), "not username=, user= or password="},
  };
  for (const auto& c : cases) {
    Credentials credentials;
    std::string error;
    EXPECT_FALSE(ReadCredentials(c.path, getuid(), &credentials, &error)) << c.path;
    EXPECT_NE(error.find(c.error_part), std::string::npos) << c.path << ": " << error;
    // No refusal may quote the password, even when the file was read and a later line caused the
    // error.
    EXPECT_EQ(error.find("s3cret"), std::string::npos) << error;
  }
  // Owned by someone who is neither the caller nor root (when the test may
  // give a file away).
  const std::string foreign = Write("foreign", "password=s3cret\n", 0600);
  // Changing the owner normally needs privileges; without them this part is skipped.
  if (chown(foreign.c_str(), 4242, 4242) == 0) {
    Credentials credentials;
    std::string error;
    // When the test runs as root, the caller is given as 1000, so that the owner 4242 matches
    // neither the caller nor root.
    EXPECT_FALSE(ReadCredentials(foreign, getuid() == 0 ? 1000 : getuid(), &credentials, &error));
    EXPECT_NE(error.find("neither you nor root"), std::string::npos) << error;
    // Root's own files are accepted for any caller.
    ASSERT_EQ(chown(foreign.c_str(), 0, 0), 0);
    EXPECT_TRUE(ReadCredentials(foreign, 1000, &credentials, &error)) << error;
  }
}

}  // namespace
