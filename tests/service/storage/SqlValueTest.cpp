// SqlValue: a value as a statement gives it.
#include <gtest/gtest.h>

#include "storage/SqlValue.h"

namespace telod {
namespace {

TEST(TelodSqlValue, NumbersMatchTheirQuotedForms) {
  const SqlValue seven{SqlValue::Kind::Number, "7"};
  EXPECT_TRUE(seven.matches({SqlValue::Kind::String, "7"}));
  // The texts differ here, so a number must be compared by value, not by spelling.
  EXPECT_TRUE(seven.matches({SqlValue::Kind::String, "7.0"}));
  // A leading blank, which strtod would skip, must keep the string from matching.
  EXPECT_FALSE(seven.matches({SqlValue::Kind::String, " 7"}));
  EXPECT_FALSE(seven.matches({SqlValue::Kind::String, "8"}));
  EXPECT_FALSE(seven.matches({SqlValue::Kind::Null, ""}));
  // Read as numbers both would be infinity and equal; two strings must differ by case.
  EXPECT_FALSE(SqlValue({SqlValue::Kind::String, "inf"}).matches({SqlValue::Kind::String, "INF"}));
}

}  // namespace
}  // namespace telod
