/*
 * Checks reading a ResultSet through its cursor, its column lookup, its value conversions and its
 * text form. Rows are numbered from 0, with -1 before the first row and the row count after the
 * last, while columns are numbered from 1. A new set stands before its first row, so next() must
 * come before a read. Most failures are compared by message through thrownBy.
 */
#include <zaminfo/response/ResultSet.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include <zaminfo/common/TELOException.h>
#include <zaminfo/response/ResultSetMetaData.h>

using zam::info::ResultSet;
using zam::info::ResultSetMetaData;
using zam::info::TELOException;

namespace {

// The message of the TELOException that action throws.
std::string thrownBy(const std::function<void()>& action) {
  // When nothing is thrown the result is a marker that matches no expected message, so a missing
  // exception fails the comparison.
  try {
    action();
  } catch (const TELOException& e) {
    return e.what();
  }
  return "<nothing thrown>";
}

// Columns a and b with three rows.
class ResultSetTest : public ::testing::Test {
 protected:
  ResultSetTest() : rs({"a", "b"}) {
    rs.addRow({"1", "x"});
    rs.addRow({"2", "y"});
    rs.addRow({"3", "z"});
  }
  ResultSet rs;
};

const char kBefore[] = "Current row before first row in ResultSet.";
const char kAfter[] = "Current row after last row in ResultSet.";

}  // namespace

TEST_F(ResultSetTest, CursorWalksFromBeforeFirstToAfterLast) {
  EXPECT_EQ(-1, rs.getRow());
  EXPECT_EQ(kBefore, thrownBy([&] { rs.getString(1); }));
  for (int row = 0; row < 3; ++row) {
    ASSERT_TRUE(rs.next());
    EXPECT_EQ(row, rs.getRow());
    EXPECT_EQ(std::to_string(row + 1), rs.getString("a"));
  }
  EXPECT_FALSE(rs.next());
  // A second next() past the end does not move the cursor further. It stays at 3, and a single
  // previous() is enough to return to row 2.
  EXPECT_FALSE(rs.next());
  EXPECT_EQ(3, rs.getRow());
  EXPECT_EQ(kAfter, thrownBy([&] { rs.getString(1); }));
  EXPECT_TRUE(rs.previous());
  EXPECT_EQ(2, rs.getRow());
  EXPECT_EQ("z", rs.getString(2));
}

TEST_F(ResultSetTest, PreviousFromTheFirstRowLeavesTheCursorBeforeIt) {
  rs.next();
  // Stepping back from row 0 returns false but still moves the cursor to -1. A further step leaves
  // it there.
  EXPECT_FALSE(rs.previous());
  EXPECT_EQ(-1, rs.getRow());
  EXPECT_FALSE(rs.previous());
  EXPECT_EQ(-1, rs.getRow());
  rs.afterLast();
  EXPECT_EQ(3, rs.getRow());
  rs.beforeFirst();
  EXPECT_EQ(-1, rs.getRow());
}

TEST_F(ResultSetTest, FailedReadsLeaveTheCursorWhereItWas) {
  rs.next();
  // Column numbers run from 1 to the number of values in the row, here 2, so both 0 and 3 are
  // refused.
  EXPECT_EQ("Column number 0 is not valid in ResultSet.", thrownBy([&] { rs.getString(0); }));
  EXPECT_EQ("Column number 3 is not valid in ResultSet.", thrownBy([&] { rs.getInt(3); }));
  EXPECT_EQ("Column number -5 is not valid in ResultSet.", thrownBy([&] { rs.getBoolean(-5); }));
  EXPECT_EQ("Column 'A' not found in ResultSet.", thrownBy([&] { rs.getString("A"); }));
  EXPECT_EQ("Column 'c' not found in ResultSet.", thrownBy([&] { rs.getInt("c"); }));
  EXPECT_EQ("Column 'c' not found in ResultSet.", thrownBy([&] { rs.getBoolean("c"); }));
  EXPECT_EQ(0, rs.getRow());
}

// addRow accepts a row that is longer or shorter than the column list. The second value of the
// first row can be read by number although only one column is named.
TEST(ResultSetRowsTest, RowsAreCheckedByTheirOwnNumberOfValues) {
  ResultSet rs({"a"});
  rs.addRow({"1", "extra"});
  rs.addRow({});
  ASSERT_TRUE(rs.next());
  EXPECT_EQ("extra", rs.getString(2));
  ASSERT_TRUE(rs.next());
  // An empty row is reported in two ways: the text and integer getters call it empty, and the
  // boolean getter calls it null.
  EXPECT_EQ("Current row is empty in ResultSet.", thrownBy([&] { rs.getString(1); }));
  EXPECT_EQ("Current row is empty in ResultSet.", thrownBy([&] { rs.getInt("a"); }));
  EXPECT_EQ("Current row is null in ResultSet.", thrownBy([&] { rs.getBoolean(1); }));
  EXPECT_EQ("Current row is null in ResultSet.", thrownBy([&] { rs.getBoolean("a"); }));
}

TEST(ResultSetRowsTest, NamesAreCaseSensitiveAndTheLaterDuplicateWins) {
  ResultSet rs({"name", "dup", "dup"});
  rs.addRow({"n", "first", "second"});
  rs.next();
  EXPECT_EQ("Column 'Name' not found in ResultSet.", thrownBy([&] { rs.getString("Name"); }));
  EXPECT_EQ("second", rs.getString("dup"));

  const ResultSetMetaData meta = rs.getMetaData();
  EXPECT_EQ(3, meta.getColumnCount());
  // With two columns called dup, the name leads to number 3, the later one. The earlier one can be
  // reached only by number.
  EXPECT_EQ(3, meta.getColumnNumber("dup"));
  EXPECT_EQ(-1, meta.getColumnNumber("Dup"));
  EXPECT_EQ((std::vector<std::string>{"name", "dup", "dup"}), meta.getColumnNames());
  EXPECT_EQ("dup", meta.getColumnName(2));
  // A column number out of range gives an empty name here, where the getters of ResultSet would
  // throw.
  EXPECT_EQ("", meta.getColumnName(0));
  EXPECT_EQ("", meta.getColumnName(4));
}

// Integers take an optional sign and the leading digits after any spaces, so 42abc is 42, and
// values beyond the int range stop at its limits. A boolean is true when the text begins with true
// in any case: trueish counts, but 1 and a leading space do not.
TEST(ResultSetRowsTest, ValuesAreInterpretedWhenRead) {
  struct Case {
    const char* text;
    int integer;
    bool boolean;
  } cases[] = {
      {"42abc", 42, false},    {"abc", 0, false},  {" -7", -7, false},   {"+5", 5, false},
      {"", 0, false},          {"1", 1, false},    {"true", 0, true},    {"TRUE", 0, true},
      {"trueish", 0, true},    {"TrUe", 0, true},  {"t", 0, false},      {"yes", 0, false},
      {"tru", 0, false},       {" true", 0, false}, {"99999999999", 2147483647, false},
      {"-99999999999", -2147483647 - 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    ResultSet rs({"v"});
    rs.addRow({c.text});
    rs.next();
    EXPECT_EQ(c.text, rs.getString(1));
    EXPECT_EQ(c.integer, rs.getInt(1));
    EXPECT_EQ(c.integer, rs.getInt("v"));
    EXPECT_EQ(c.boolean, rs.getBoolean(1));
    EXPECT_EQ(c.boolean, rs.getBoolean("v"));
  }
}

TEST_F(ResultSetTest, TextFormHasAHeaderAndOneLinePerRowAndKeepsTheCursor) {
  rs.next();
  rs.next();
  EXPECT_EQ("| a | b | \n| 1 | x | \n| 2 | y | \n| 3 | z | \n", rs.toString());
  EXPECT_EQ(1, rs.getRow());
  // The text of the metadata ends with the bar that opens the first row.
  EXPECT_EQ("| a | b | \n| ", rs.getMetaData().toString());
}

TEST(ResultSetRowsTest, TextFormOfEmptyAndShortResultSets) {
  ResultSet empty;
  EXPECT_EQ("| \n", empty.toString());
  EXPECT_EQ(-1, empty.getRow());
  EXPECT_EQ(0, empty.size());

  ResultSet one({"a", "b"});
  one.addRow({"1", "2"});
  EXPECT_EQ("| a | b | \n| 1 | 2 | \n", one.toString());

  ResultSet shortRow({"a", "b"});
  shortRow.addRow({"1", "2"});
  shortRow.addRow({"3"});
  // Row 1 has a single value for two columns, so printing throws there. The cursor then stays on
  // that row instead of returning to where it was.
  EXPECT_EQ("Column number 2 is not valid in ResultSet.", thrownBy([&] { shortRow.toString(); }));
  EXPECT_EQ(1, shortRow.getRow());
}

TEST(ResultSetRowsTest, CopiesAreIndependentAndRowCapacityKeepsTheContent) {
  ResultSet rs({"a"});
  // A negative capacity is accepted without an exception, and a capacity below the current size
  // drops no rows.
  rs.setRowCapacity(-1);
  rs.setRowCapacity(1000);
  EXPECT_EQ(0, rs.size());
  rs.addRow({"1"});
  rs.setRowCapacity(-5);
  rs.setRowCapacity(0);
  EXPECT_EQ(1, rs.size());

  ResultSet copy = rs;
  copy.addRow({"2"});
  copy.next();
  EXPECT_EQ(1, rs.size());
  EXPECT_EQ(-1, rs.getRow());
  EXPECT_EQ(2, copy.size());
  EXPECT_EQ("1", copy.getString("a"));
  // Assigning an empty set replaces the column names along with the rows.
  rs = ResultSet();
  EXPECT_EQ(0, rs.getMetaData().getColumnCount());
}
