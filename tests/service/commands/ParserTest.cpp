// The service's readers of client text: INSERT statements, declaration
// predicates, request targets, and the XML escaping of what comes back.
#include <gtest/gtest.h>

#include "commands/InsertParser.h"
#include "commands/PredicateParser.h"
#include "commands/QueryString.h"
#include "commands/ResponseWriter.h"

namespace telod {
namespace {

// Exercises the text layer between client and service: InsertParser and PredicateParser turn SQL
// fragments into SqlValue items, QueryString cuts and decodes a request target, and
// ResponseWriter::escape makes text fit for XML. The readers return false for text outside their
// grammar and hand results back through reference arguments, so accepted results are read after an
// ASSERT_TRUE. SqlValue::matches is covered too, since quoted and unquoted numbers have to compare
// equal.
TEST(TelodInsertParser, ReadsTheJobMonitorsStatement) {
  InsertParser::Statement s;
  ASSERT_TRUE(InsertParser::parse(
      "INSERT into tarnJobExOutMessage VALUES ('h','tarnDummyProducer','7','test','comment',"
      "'I''ve started...','1000000000');",
      s));
  EXPECT_EQ(s.table, "tarnJobExOutMessage");
  EXPECT_TRUE(s.columns.empty());
  ASSERT_EQ(s.values.size(), 7u);
  EXPECT_EQ(s.values[5].text, "I've started...");
  EXPECT_EQ(s.values[5].kind, SqlValue::Kind::String);
}

TEST(TelodInsertParser, ReadsColumnListsNumbersAndNull) {
  InsertParser::Statement s;
  ASSERT_TRUE(InsertParser::parse("insert INTO t (a, \"b c\", d) values (-1.5e3, NULL, 'x;y')", s));
  EXPECT_EQ(s.columns, (std::vector<std::string>{"a", "b c", "d"}));
  ASSERT_EQ(s.values.size(), 3u);
  EXPECT_EQ(s.values[0].kind, SqlValue::Kind::Number);
  EXPECT_EQ(s.values[0].text, "-1.5e3");
  EXPECT_EQ(s.values[1].kind, SqlValue::Kind::Null);
  EXPECT_EQ(s.values[2].text, "x;y");
}

TEST(TelodInsertParser, RefusesEverythingElse) {
  // Covers a second statement or row, trailing text, unclosed quotes or lists, empty lists and
  // elements, and values that aren't literals, such as 1+1. One closing semicolon is fine, as the
  // first test shows, but two are not.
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

TEST(TelodPredicateParser, ReadsTheDeclarationsOfTheJobMonitor) {
  PredicateParser::Terms terms;
  ASSERT_TRUE(PredicateParser::parse(
      "WHERE (tarnDatabaseHost='db.example' AND tarnDatabaseName='tarnDummyProducer' AND "
      "tarnJobId=42)",
      terms));
  ASSERT_EQ(terms.size(), 3u);
  EXPECT_EQ(terms[0].first, "tarnDatabaseHost");
  EXPECT_EQ(terms[0].second.text, "db.example");
  EXPECT_EQ(terms[2].second.kind, SqlValue::Kind::Number);
  EXPECT_EQ(terms[2].second.text, "42");
}

TEST(TelodPredicateParser, AcceptsParenthesesAndCaseVariants) {
  // Blank text is a valid predicate, and so is one without WHERE; the keyword alone is refused in
  // the next test.
  const char* const accepted[] = {"", "   ", "a='x'", "where a='x'", "(a='x') and ((b=2))",
                                  "WHERE ((a = 'it''s'))"};
  for (const char* text : accepted) {
    PredicateParser::Terms terms;
    EXPECT_TRUE(PredicateParser::parse(text, terms)) << text;
  }
}

TEST(TelodPredicateParser, RefusesWhatIsNotAConjunctionOfEqualities) {
  // Parentheses must balance, AND is the one connective, and a term is name = literal in that
  // order, with NULL not accepted as the literal. The last entry nests far deeper than any
  // accepted text.
  const char* const refused[] = {"WHERE", "a='x' OR b='y'", "NOT a='x'", "a<>'x'", "a=NULL",
                                 "(a='x'", "a='x')", "a='x' AND", "a='x'; DROP TABLE t",
                                 "a=b", "'x'=a", "a='x' b='y'",
                                 "((((((((((((((((((((((((((((((((((a='x'))))))))))))))))))))))))))))))))))"};
  for (const char* text : refused) {
    PredicateParser::Terms terms;
    EXPECT_FALSE(PredicateParser::parse(text, terms)) << text;
  }
}

TEST(TelodSqlValue, NumbersMatchTheirQuotedForms) {
  const SqlValue seven{SqlValue::Kind::Number, "7"};
  EXPECT_TRUE(seven.matches({SqlValue::Kind::String, "7"}));
  EXPECT_TRUE(seven.matches({SqlValue::Kind::String, "7.0"}));
  EXPECT_FALSE(seven.matches({SqlValue::Kind::String, " 7"}));
  EXPECT_FALSE(seven.matches({SqlValue::Kind::String, "8"}));
  EXPECT_FALSE(seven.matches({SqlValue::Kind::Null, ""}));
  // A C-style number reader takes both spellings as infinity; as strings they differ in case and
  // must not match.
  EXPECT_FALSE(SqlValue({SqlValue::Kind::String, "inf"}).matches({SqlValue::Kind::String, "INF"}));
}

TEST(TelodQueryString, DecodesEveryByteTheClientEscapes) {
  std::string path;
  QueryString::Params params;
  std::string bad;
  ASSERT_TRUE(QueryString::split("/telo/Stream%20Producer/insert?connectionId=7&insert=a%20b%2B%00"
                                 "%C3%A9%25+c&insert=&flag",
                                 path, params, bad));
  EXPECT_EQ(path, "/telo/Stream Producer/insert");
  ASSERT_EQ(params.size(), 4u);
  EXPECT_EQ(params[0], (std::pair<std::string, std::string>("connectionId", "7")));
  // The explicit length 10 is needed because the value holds a zero byte from %00, where a plain C
  // string would end. Both %2B and the bare + give +; the space here comes from %20.
  EXPECT_EQ(params[1].second, std::string("a b+\0\xC3\xA9%+c", 10));
  EXPECT_EQ(params[2], (std::pair<std::string, std::string>("insert", "")));
  EXPECT_EQ(params[3], (std::pair<std::string, std::string>("flag", "")));
}

TEST(TelodQueryString, RefusesMalformedEscapes) {
  for (const char* target : {"/x?a=%", "/x?a=%4", "/x?a=%G0", "/x%2?a=1", "/x?a%zz=1"}) {
    std::string path;
    QueryString::Params params;
    std::string bad;
    EXPECT_FALSE(QueryString::split(target, path, params, bad)) << target;
    EXPECT_FALSE(bad.empty()) << target;
  }
}

TEST(TelodResponseWriter, EscapesMarkupAndReplacesBytesXmlCannotCarry) {
  EXPECT_EQ(ResponseWriter::escape("<a href=\"x\">&'</a>"),
            "&lt;a href=&quot;x&quot;&gt;&amp;&apos;&lt;/a&gt;");
  // Length 7 keeps the zero byte in the input. EF BF BD is U+FFFD in UTF-8, put in place of the
  // bytes XML 1.0 can't hold; CR becomes &#13; because an XML parser would turn a raw one into a
  // newline. The expected literal is split before b, which would otherwise be read as another hex
  // digit.
  EXPECT_EQ(ResponseWriter::escape(std::string("a\0b\x01\r\n\t", 7)),
            "a\xEF\xBF\xBD" "b\xEF\xBF\xBD&#13;\n\t");
  EXPECT_EQ(ResponseWriter::escape("\xC3\xA9"), "\xC3\xA9");         // é passes
  EXPECT_EQ(ResponseWriter::escape("\xC3"), "\xEF\xBF\xBD");          // cut sequence
  EXPECT_EQ(ResponseWriter::escape("\xC0\xAF"), "\xEF\xBF\xBD\xEF\xBF\xBD");  // overlong
  // ED A0 80 would decode to U+D800; each of the three bytes is replaced on its own, just as the
  // two overlong bytes are.
  EXPECT_EQ(ResponseWriter::escape("\xED\xA0\x80"),                     // surrogate
            "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
}

}  // namespace
}  // namespace telod
