// The translation of the store's SQL into PostgreSQL's: parameters, NOCASE
// comparisons and order, two-value MIN/MAX, and nothing else touched.
#include "vserver/postgres_dialect.h"

#include <gtest/gtest.h>

namespace {

TEST(PostgresDialectTest, TranslatesTheSharedSubset) {
  struct Case {
    const char* sql;
    const char* expected;
    int parameters;
  };
  // The cases include numbered and bare parameters mixed, question marks inside literals, a NOCASE
  // column that is not first in the ordering, and a one-argument MIN beside a two-argument MAX, of
  // which only the latter may change.
  const Case cases[] = {
      {"SELECT 1 FROM t WHERE a = ? AND b = ?", "SELECT 1 FROM t WHERE a = $1 AND b = $2", 2},
      {"WHERE x = ?2 OR y = ?1 OR z = ?", "WHERE x = $2 OR y = $1 OR z = $3", 3},
      {"SELECT '?', 'it''s ?' FROM t WHERE a = ?", "SELECT '?', 'it''s ?' FROM t WHERE a = $1", 1},
      {"WHERE parent_id = ?1 AND name = ?2 COLLATE NOCASE", "WHERE parent_id = $1 AND nocase(name) = nocase($2)", 2},
      {"AND g.name = f.name COLLATE NOCASE AND", "AND nocase(g.name) = nocase(f.name) AND", 0},
      {"WHERE dir_id = ? ORDER BY name COLLATE NOCASE, id", "WHERE dir_id = $1 ORDER BY nocase(name), id", 1},
      {"WHERE dir_id = ? ORDER BY deleted, name COLLATE NOCASE, id",
       "WHERE dir_id = $1 ORDER BY deleted, nocase(name), id", 1},
      {"SET expires = MIN(expires, ?) WHERE", "SET expires = LEAST(expires, $1) WHERE", 1},
      {"SELECT MIN(id), MAX(a, b) FROM t", "SELECT MIN(id), GREATEST(a, b) FROM t", 0},
      {"UPDATE counters SET value = value + 1 RETURNING value", "UPDATE counters SET value = value + 1 RETURNING value",
       0},
  };
  for (const Case& c : cases) {
    // Starting from -1 makes the cases that expect 0 fail too if the count is never written.
    int parameters = -1;
    EXPECT_EQ(PostgresSql(c.sql, &parameters), c.expected) << c.sql;
    EXPECT_EQ(parameters, c.parameters) << c.sql;
  }
}

TEST(PostgresDialectTest, ArrayLiteralsQuoteEveryElement) {
  EXPECT_EQ(PostgresArrayLiteral({}), "{}");
  // One element needs its comma protected, one is missing, one mixes a brace, a quote and a
  // backslash, and the last is the word NULL as text, which must come out quoted.
  EXPECT_EQ(PostgresArrayLiteral({std::string("a,b"), std::nullopt, std::string("{\"\\}"), std::string("NULL")}),
            "{\"a,b\",NULL,\"{\\\"\\\\}\",\"NULL\"}");
  // The length is passed because the bytes start with a zero, which would end a C string at once.
  EXPECT_EQ(PostgresByteaText(std::string("\0\x7f\xff", 3)), "\\x007fff");
  EXPECT_EQ(PostgresDoubleText(0.1), "0.10000000000000001");
}

}  // namespace
