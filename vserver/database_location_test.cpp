// Database URLs: which engine they name, and that a password never reaches a
// message.
#include "vserver/database_location.h"

#include <gtest/gtest.h>

#include "vserver/database.h"

namespace {

TEST(DatabaseLocationTest, ParsesUrlsAndHidesPasswords) {
  struct Case {
    const char* url;
    bool valid;
    DatabaseEngine engine;
    const char* described;
  };
  const Case cases[] = {
      {"sqlite:/var/lib/nimbora/store.db", true, DatabaseEngine::kSqlite, "/var/lib/nimbora/store.db"},
      {"sqlite:relative.db", true, DatabaseEngine::kSqlite, "relative.db"},
      {"sqlite:", false, DatabaseEngine::kSqlite, ""},
      {"/var/lib/nimbora/store.db", false, DatabaseEngine::kSqlite, ""},
      {"mysql://h/db", false, DatabaseEngine::kSqlite, ""},
      {"postgresql://nimbora@db1:5432/store", true, DatabaseEngine::kPostgres, "postgresql://nimbora@db1:5432/store"},
      {"postgresql://nimbora:s3cr:et@db1/store", true, DatabaseEngine::kPostgres, "postgresql://nimbora:***@db1/store"},
      {"postgres://u:pw@h/db?sslmode=require&password=pw2&x=1", true, DatabaseEngine::kPostgres,
       "postgres://u:***@h/db?sslmode=require&password=***&x=1"},
      {"postgresql:///store?host=/run/pg&password=pw", true, DatabaseEngine::kPostgres,
       "postgresql:///store?host=/run/pg&password=***"},
  };
  for (const Case& c : cases) {
    DatabaseLocation location;
    std::string error;
    ASSERT_EQ(ParseDatabaseUrl(c.url, &location, &error), c.valid) << c.url;
    if (!c.valid) {
      EXPECT_FALSE(error.empty());
      continue;
    }
    EXPECT_EQ(location.engine, c.engine) << c.url;
    EXPECT_EQ(DescribeLocation(location), c.described);
  }
}

TEST(DatabaseLocationTest, MessagesQuotingTheUrlLoseItsPasswords) {
  DatabaseLocation location;
  std::string error;
  ASSERT_TRUE(ParseDatabaseUrl("postgresql://u:pa%zzss@h/db?password=other", &location, &error));
  EXPECT_EQ(HidePasswords(location, "invalid percent-encoded token: \"pa%zzss\"; also other and pa%zzss"),
            "invalid percent-encoded token: \"***\"; also *** and ***");
  // The real message of libpq for that URL.
  std::unique_ptr<Database> db = OpenDatabase(location, false, &error);
  EXPECT_FALSE(db);
  EXPECT_EQ(error.find("pa%zzss"), std::string::npos) << error;
  EXPECT_EQ(error.find("other"), std::string::npos) << error;
}

}  // namespace
