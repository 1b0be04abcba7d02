/*
 * Checks the message, type, source and recoverable flag that each way of building a TELOException
 * leaves behind. A cause is folded into the message as text after a fixed separator, so nested
 * exceptions read as one multi-line message, while the cause's other fields are not taken over.
 * Copying, assigning and throwing must keep all four.
 */
#include <zaminfo/common/TELOException.h>

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

using zam::info::TELOException;

namespace {

// Splits text at line feeds and drops them; a line feed at the very end adds no empty line.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> result;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) result.push_back(line);
  return result;
}

}  // namespace

TEST(TELOExceptionTest, DefaultIsEmptyAndNotRecoverable) {
  const TELOException e;
  EXPECT_STREQ("", e.what());
  EXPECT_EQ("", e.getType());
  EXPECT_EQ("", e.getSource());
  EXPECT_FALSE(e.isRecoverable());
}

TEST(TELOExceptionTest, ConstructorsSetMessageTypeSourceAndFlag) {
  const TELOException cause("inner");
  const std::string sep = "\n   Caused by:\n   ";
  // Each row pairs an exception with the four values expected from it. With a cause but no message
  // of its own, the text starts directly with the separator.
  struct Case {
    TELOException e;
    std::string message, type, source;
    bool recoverable;
  } cases[] = {
      {TELOException("m"), "m", "", "", false},
      {TELOException("m", &cause), "m" + sep + "inner", "", "", false},
      {TELOException(&cause), sep + "inner", "", "", false},
      {TELOException("m", "T", "API", true), "m", "T", "API", true},
      {TELOException("m", &cause, "T", "Servlet", false), "m" + sep + "inner", "T", "Servlet", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(c.message, c.e.what());
    EXPECT_EQ(c.type, c.e.getType());
    EXPECT_EQ(c.source, c.e.getSource());
    EXPECT_EQ(c.recoverable, c.e.isRecoverable());
  }
  EXPECT_EQ(sep, TELOException::CAUSE_SEPARATOR);
}

TEST(TELOExceptionTest, CauseAloneBeginsWithNewlineAndEmptyCauseEndsWithBlanks) {
  const TELOException empty;
  // The text is copied into a string at once, because the temporary exception is gone after this
  // statement.
  const std::string fromCause = TELOException(&empty).what();
  EXPECT_EQ('\n', fromCause.front());
  const std::string withEmptyCause = TELOException("outer", &empty).what();
  EXPECT_EQ("outer\n   Caused by:\n   ", withEmptyCause);
}

TEST(TELOExceptionTest, ChainOfThreePrintsOverFiveLines) {
  const TELOException c("C");
  const TELOException b("B", &c, "TB", "Servlet", true);
  // The message of the middle exception already contains its own cause, so one more separator is
  // enough here. Three messages and two separators with two line feeds each give 1 + 4 = 5 lines.
  const TELOException a("A", &b);
  const std::vector<std::string> expected = {"A", "   Caused by:", "   B", "   Caused by:", "   C"};
  EXPECT_EQ(expected, lines(a.what()));
  // The cause's flag, type and source stay with the cause.
  EXPECT_EQ("", a.getType());
  EXPECT_FALSE(a.isRecoverable());
}

TEST(TELOExceptionTest, CopyKeepsEveryFieldAndSurvivesThrowByValue) {
  const TELOException original("m", "XMLConverterException", "API", true);
  try {
    // Throws a copy and catches it by the standard base class; the cast then succeeds only if the
    // full type survived.
    throw TELOException(original);
  } catch (const std::exception& caught) {
    const auto* e = dynamic_cast<const TELOException*>(&caught);
    ASSERT_NE(nullptr, e);
    EXPECT_STREQ("m", e->what());
    EXPECT_EQ("XMLConverterException", e->getType());
    EXPECT_EQ("API", e->getSource());
    EXPECT_TRUE(e->isRecoverable());
  }
  TELOException assigned;
  // Assigning over a default exception must replace its empty fields.
  assigned = original;
  EXPECT_EQ("XMLConverterException", assigned.getType());
  EXPECT_STREQ("m", assigned.what());
}
