/*
 * Checks that the table of node failure kinds keeps its order and the name, text and check text of
 * each kind, and that FailureCounts tallies each kind on its own and merges two tallies.
 */
#include "log/node_failure.h"

#include <gtest/gtest.h>

#include <iterator>
#include <string>

namespace {

// What operators, dashboards and scripts read for each kind, written out
// here: a change to the table must change this test too.
TEST(NodeFailureTest, EveryKindKeepsItsNameAndTexts) {
  // Each row pins one kind, and its position is the index that kind must have in kNodeFailures.
  const struct {
    NodeFailure kind;
    const char* name;
    const char* text;
    const char* check;
  } expected[] = {
      {NodeFailure::kRefused, "refused", "connection refused", "unreachable: refused"},
      {NodeFailure::kTimeout, "timeout", "time-out", "unreachable: time-out"},
      {NodeFailure::kBadAnswer, "bad_answer", "bad answer", "not usable: bad answer"},
      {NodeFailure::kErrorCode, "error_code", "error code", "not usable: error code"},
      {NodeFailure::kNoAddress, "no_address", "no usable address", "unreachable: no address"},
  };
  // The reports list the kinds in this order.
  ASSERT_EQ(std::size(kNodeFailures), std::size(expected));
  for (size_t i = 0; i < std::size(expected); ++i) {
    // Labels any failure in this pass with the kind's name, so a mismatch shows which row broke.
    SCOPED_TRACE(expected[i].name);
    EXPECT_EQ(kNodeFailures[i].kind, expected[i].kind);
    const NodeFailureInfo& info = InfoOf(expected[i].kind);
    EXPECT_STREQ(info.name, expected[i].name);
    EXPECT_STREQ(info.text, expected[i].text);
    EXPECT_STREQ(info.check, expected[i].check);
    // NodeFailureText must give the same text that InfoOf holds for the kind.
    EXPECT_STREQ(NodeFailureText(expected[i].kind), expected[i].text);
  }
  // kNone has no row in the table, yet it still gets a text, and that text is expected to be
  // empty.
  EXPECT_STREQ(NodeFailureText(NodeFailure::kNone), "");
}

// Worked tally: a holds timeout 2 and no_address 5, b adds refused 1 and no_address 1, so after
// merging no_address is 6 and the total is 1 + 2 + 6 = 9.
TEST(NodeFailureTest, CountsKeepEachKindApart) {
  FailureCounts a;
  a.Add(NodeFailure::kTimeout);
  a.Add(NodeFailure::kTimeout);
  // Add takes an optional count, which adds five at once here.
  a.Add(NodeFailure::kNoAddress, 5);
  FailureCounts b;
  b.Add(NodeFailure::kRefused);
  b.Add(NodeFailure::kNoAddress);
  a += b;
  EXPECT_EQ(a[NodeFailure::kRefused], 1);
  EXPECT_EQ(a[NodeFailure::kTimeout], 2);
  EXPECT_EQ(a[NodeFailure::kBadAnswer], 0);
  EXPECT_EQ(a[NodeFailure::kErrorCode], 0);
  EXPECT_EQ(a[NodeFailure::kNoAddress], 6);
  EXPECT_EQ(a.Total(), 9);
}

}  // namespace
