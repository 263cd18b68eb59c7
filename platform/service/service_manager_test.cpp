/*
 * Exercises unit registration against real files in a temporary directory, so no systemd is
 * involved. The fixture points NIMBORA_UNIT_DIR at a fresh directory for each test, opens a
 * manager on it and removes everything afterwards. The tests then compare single lines of the
 * written units, check which files and links exist, and read the last error right after a failing
 * call, before another call can replace it.
 */
#include "platform/service/service_manager.h"

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "platform/winerror.h"

namespace {

class ServiceManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/nsm.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    // Must precede OpenServiceManager, which reads the variable once and keeps the directory.
    setenv("NIMBORA_UNIT_DIR", dir_.c_str(), 1);
    manager_ = OpenServiceManager();
    ASSERT_NE(manager_, nullptr);
  }
  void TearDown() override {
    CloseServiceHandle(manager_);
    unsetenv("NIMBORA_UNIT_DIR");
    std::filesystem::remove_all(dir_);
  }
  std::string Unit(const std::string& name) const {
    std::ifstream in(dir_ + "/" + name + ".service");
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  std::string LineOf(const std::string& unit, const std::string& key) const {
    // The leading line break ties the key to the start of a line. For "[Service]\nType=notify\n"
    // and key Type, at is 9 and end is 21, so 11 characters from position 10 are returned:
    // Type=notify.
    size_t at = unit.find("\n" + key + "=");
    if (at == std::string::npos) return {};
    size_t end = unit.find('\n', at + 1);
    return unit.substr(at + 1, end - at - 1);
  }
  std::string dir_;
  ServiceManager* manager_ = nullptr;
};

TEST_F(ServiceManagerTest, ExecStartKeepsEveryCharacterOfThePath) {
  struct Case {
    const char* path;
    const char* execStart;
  };
  // Blanks stay as they are inside the quotes, % and $ are doubled, and quotes and backslashes get
  // a backslash in front.
  const Case cases[] = {
      {"/opt/nimbora/bin/prog", R"(ExecStart="/opt/nimbora/bin/prog")"},
      {"/opt/with space/prog", R"(ExecStart="/opt/with space/prog")"},
      {"/opt/100%/prog", R"(ExecStart="/opt/100%%/prog")"},
      {"/opt/$HOME/${X}/prog", R"(ExecStart="/opt/$$HOME/$${X}/prog")"},
      {R"(/opt/"q"/b\s/prog)", R"(ExecStart="/opt/\"q\"/b\\s/prog")"},
  };
  int index = 0;
  for (const Case& c : cases) {
    // A fresh name per case, since creating a unit that exists fails.
    std::string name = "svc" + std::to_string(index++);
    ServiceEntry* service = CreateService(manager_, name.c_str(), name.c_str(), c.path);
    ASSERT_NE(service, nullptr) << c.path;
    EXPECT_EQ(LineOf(Unit(name), "ExecStart"), c.execStart);
    CloseServiceHandle(service);
  }
}

TEST_F(ServiceManagerTest, TextThatWouldAddUnitLinesIsRefused) {
  EXPECT_EQ(CreateService(manager_, "svc", "svc", "/bin/prog\nExecStartPre=/bin/evil"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_NAME);
  EXPECT_EQ(CreateService(manager_, "../svc", "svc", "/bin/prog"), nullptr);
  EXPECT_EQ(CreateService(manager_, "svc", "svc", "relative/prog"), nullptr);
  // The checks run before anything is written, so the refused calls leave no unit behind.
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/svc.service"));

  ServiceEntry* service = CreateService(manager_, "svc", "svc", "/bin/prog");
  ASSERT_NE(service, nullptr);
  EXPECT_FALSE(SetServiceDescription(service, "two\nlines"));
  // The percent sign is doubled in the file, because systemd would otherwise read it as the start
  // of a specifier.
  EXPECT_TRUE(SetServiceDescription(service, "100% sure"));
  EXPECT_EQ(LineOf(Unit("svc"), "Description"), "Description=100%% sure");
  EXPECT_EQ(LineOf(Unit("svc"), "Type"), "Type=notify");
  EXPECT_EQ(LineOf(Unit("svc"), "LimitNOFILE"), "LimitNOFILE=65536");
  // The replacement was written under this name, and a successful rename leaves nothing there.
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/svc.service.new"));
  CloseServiceHandle(service);
}

TEST_F(ServiceManagerTest, CreateOpenDeleteAndTheirCodes) {
  ServiceEntry* created = CreateService(manager_, "svc", "svc", "/bin/prog");
  ASSERT_NE(created, nullptr);
  EXPECT_TRUE(std::filesystem::is_symlink(dir_ + "/multi-user.target.wants/svc.service"));
  EXPECT_EQ(CreateService(manager_, "svc", "svc", "/bin/other"), nullptr);
  EXPECT_EQ(GetLastError(), 1073u);
  // The exclusive open fails before any byte is written, so the first program path survives.
  EXPECT_EQ(LineOf(Unit("svc"), "ExecStart"), R"(ExecStart="/bin/prog")") << "kept as it was";

  // A second handle to the same unit; both hold only paths, so deleting through one leaves the
  // other usable.
  ServiceEntry* opened = OpenService(manager_, "svc");
  ASSERT_NE(opened, nullptr);
  EXPECT_TRUE(DeleteService(opened));
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/svc.service"));
  EXPECT_FALSE(std::filesystem::is_symlink(dir_ + "/multi-user.target.wants/svc.service"));
  // The missing link is passed over, and the missing unit then gives 1060.
  EXPECT_FALSE(DeleteService(created));
  EXPECT_EQ(GetLastError(), 1060u);
  EXPECT_EQ(OpenService(manager_, "svc"), nullptr);
  EXPECT_EQ(GetLastError(), 1060u);
  CloseServiceHandle(opened);
  CloseServiceHandle(created);
}

TEST(ServiceManagerOpenTest, UnitDirectoryThatIsMissingOrAFileCannotBeOpened) {
  char pattern[] = "/tmp/nsm.XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  std::string dir = pattern;
  // The temporary stream closes at the end of the statement, so the file exists before the second
  // open attempt.
  std::ofstream(dir + "/file") << "x";
  setenv("NIMBORA_UNIT_DIR", (dir + "/missing").c_str(), 1);
  EXPECT_EQ(OpenServiceManager(), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  // Here stat succeeds, so the refusal comes from the directory check and carries a different code
  // from the missing path.
  setenv("NIMBORA_UNIT_DIR", (dir + "/file").c_str(), 1);
  EXPECT_EQ(OpenServiceManager(), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_DIRECTORY);
  unsetenv("NIMBORA_UNIT_DIR");
  // Only the default path is computed; the real system directory is not opened.
  EXPECT_EQ(UnitDirectory(), "/etc/systemd/system");
  std::filesystem::remove_all(dir);
}

}  // namespace
