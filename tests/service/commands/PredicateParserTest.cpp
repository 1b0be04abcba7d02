// PredicateParser: the declarations' predicates producers send.
#include <gtest/gtest.h>

#include "commands/PredicateParser.h"

namespace telod {
namespace {

// Checks that PredicateParser::parse reads a conjunction of name = literal terms into an ordered
// list of name and SqlValue pairs. One test looks at the terms themselves; the other two look at
// the return value alone, for text inside and outside the grammar.
TEST(TelodPredicateParser, ReadsTheDeclarationsOfTheJobMonitor) {
  PredicateParser::Terms terms;
  ASSERT_TRUE(PredicateParser::parse(
      "WHERE (tarnDatabaseHost='db.example' AND tarnDatabaseName='tarnDummyProducer' AND "
      "tarnJobId=42)",
      terms));
  ASSERT_EQ(terms.size(), 3u);
  EXPECT_EQ(terms[0].first, "tarnDatabaseHost");
  EXPECT_EQ(terms[0].second.text, "db.example");
  // Without quotes 42 is read as a Number, its digits kept as text.
  EXPECT_EQ(terms[2].second.kind, SqlValue::Kind::Number);
  EXPECT_EQ(terms[2].second.text, "42");
}

TEST(TelodPredicateParser, AcceptsParenthesesAndCaseVariants) {
  const char* const accepted[] = {"", "   ", "a='x'", "where a='x'", "(a='x') and ((b=2))",
                                  "WHERE ((a = 'it''s'))"};
  for (const char* text : accepted) {
    PredicateParser::Terms terms;
    EXPECT_TRUE(PredicateParser::parse(text, terms)) << text;
  }
}

TEST(TelodPredicateParser, RefusesWhatIsNotAConjunctionOfEqualities) {
  // WHERE needs a term after it, although blank text passes above; a term with its sides swapped
  // or a name on the right is refused.
  const char* const refused[] = {"WHERE", "a='x' OR b='y'", "NOT a='x'", "a<>'x'", "a=NULL",
                                 "(a='x'", "a='x')", "a='x' AND", "a='x'; DROP TABLE t",
                                 "a=b", "'x'=a", "a='x' b='y'",
                                 "((((((((((((((((((((((((((((((((((a='x'))))))))))))))))))))))))))))))))))"};
  for (const char* text : refused) {
    PredicateParser::Terms terms;
    EXPECT_FALSE(PredicateParser::parse(text, terms)) << text;
  }
}

}  // namespace
}  // namespace telod
