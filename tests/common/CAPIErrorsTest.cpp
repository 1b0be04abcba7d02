#include <zaminfo/common/CAPIErrors.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "support/ChildProcess.h"
#include <zaminfo/common/APILogging.h>

using zam::info::APILogging;
using zam::info::CAPIErrors;

namespace {

const APILogging cat{"CAPIErrorsTest"};

// The handed-out text, or "<null>" for a null pointer; the buffer is freed.
std::string text(const CAPIErrors& errors) {
  std::unique_ptr<char, decltype(&std::free)> buffer(errors.getCAPIErrors(), &std::free);
  return buffer ? std::string(buffer.get()) : "<null>";
}

}  // namespace

TEST(CAPIErrorsTest, FreshAndClearedListsHandOutNull) {
  CAPIErrors errors(cat);
  EXPECT_EQ("<null>", text(errors));
  errors.setCAPIError("a", "b");
  errors.clearCAPIErrors();
  EXPECT_EQ("<null>", text(errors));
}

TEST(CAPIErrorsTest, EntriesAreIndentedByTheirNumberSinceTheLastClear) {
  CAPIErrors errors(cat);
  errors.setCAPIError("a", "b");
  EXPECT_EQ("\ta:b\n", text(errors));
  errors.setCAPIError("c", "d");
  EXPECT_EQ("\ta:b\n\t\tc:d\n", text(errors));
  errors.clearCAPIErrors();
  errors.setCAPIError("e", "f");
  EXPECT_EQ("\te:f\n", text(errors));
  errors.setCAPIError("", "");
  EXPECT_EQ("\te:f\n\t\t:\n", text(errors));
}

TEST(CAPIErrorsTest, CopiesAndAssignmentsCarryTheEntriesAndTheCount) {
  CAPIErrors errors(cat);
  errors.setCAPIError("a", "b");
  CAPIErrors copy(errors);
  copy.setCAPIError("c", "d");
  EXPECT_EQ("\ta:b\n\t\tc:d\n", text(copy));
  EXPECT_EQ("\ta:b\n", text(errors));

  CAPIErrors assigned(cat);
  assigned = copy;
  assigned.setCAPIError("e", "f");
  EXPECT_EQ("\ta:b\n\t\tc:d\n\t\t\te:f\n", text(assigned));
}

TEST(CAPIErrorsTest, FailedAllocationHandsOutNull) {
  const auto result = testsupport::runChild(testsupport::probePath("capi_probe"), {},
                                            testsupport::baseEnvironment());
  ASSERT_EQ(0, result.status) << result.err;
  if (result.out == "skipped\n") GTEST_SKIP() << "address space limits do not apply under ASan";
  EXPECT_EQ("null\n", result.out);
}
