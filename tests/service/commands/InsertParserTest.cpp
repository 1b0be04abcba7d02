// InsertParser: the INSERT statements producers send.
#include <gtest/gtest.h>

#include "commands/InsertParser.h"

namespace telod {
namespace {

// Hands INSERT text to InsertParser::parse and checks the Statement it fills: the table, an
// optional column list, and the values, each as a kind plus its text. Two tests read accepted
// statements back field by field. The third checks the return value alone, over a list that holds
// the grammar to a single statement with one row of literals.
TEST(TelodInsertParser, ReadsTheJobMonitorsStatement) {
  InsertParser::Statement s;
  ASSERT_TRUE(InsertParser::parse(
      "INSERT into tarnJobExOutMessage VALUES ('h','tarnDummyProducer','7','test','comment',"
      "'I''ve started...','1000000000');",
      s));
  EXPECT_EQ(s.table, "tarnJobExOutMessage");
  EXPECT_TRUE(s.columns.empty());
  ASSERT_EQ(s.values.size(), 7u);
  // The doubled quote in the input is SQL's escape for one quote, so the text comes back unescaped
  // and without its outer quotes.
  EXPECT_EQ(s.values[5].text, "I've started...");
  EXPECT_EQ(s.values[5].kind, SqlValue::Kind::String);
}

TEST(TelodInsertParser, ReadsColumnListsNumbersAndNull) {
  InsertParser::Statement s;
  ASSERT_TRUE(InsertParser::parse("insert INTO t (a, \"b c\", d) values (-1.5e3, NULL, 'x;y')", s));
  EXPECT_EQ(s.columns, (std::vector<std::string>{"a", "b c", "d"}));
  ASSERT_EQ(s.values.size(), 3u);
  EXPECT_EQ(s.values[0].kind, SqlValue::Kind::Number);
  // The number stays as written, sign and exponent included; nothing is converted.
  EXPECT_EQ(s.values[0].text, "-1.5e3");
  EXPECT_EQ(s.values[1].kind, SqlValue::Kind::Null);
  EXPECT_EQ(s.values[2].text, "x;y");
}

TEST(TelodInsertParser, RefusesEverythingElse) {
  const char* const refused[] = {
      "",
      "SELECT * FROM t",
      "INSERT into t VALUES ('a'); DROP TABLE t; --",
      "INSERT into t VALUES ('a');;",
      "INSERT into t VALUES ('a') junk",
      "INSERT into t VALUES ('unterminated)",
      "INSERT into t VALUES (a)",
      "INSERT into t VALUES ()",
      "INSERT into t VALUES ('a',)",
      "INSERT into t (a VALUES ('a')",
      "INSERT into t VALUES ('a'),('b')",
      "INSERT into t SELECT * FROM u",
      "INSERT into t VALUES (1+1)",
      "INSERT into t VALUES (7abc)",
      "INSERT t VALUES ('a')",
      "INSERT into t VALUES ('a') -- comment",
  };
  for (const char* text : refused) {
    InsertParser::Statement s;
    EXPECT_FALSE(InsertParser::parse(text, s)) << text;
  }
}

}  // namespace
}  // namespace telod
