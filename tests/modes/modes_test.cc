// Mode expressions: compiled and applied to a starting mode.
#include "modes/modes.h"

#include <gtest/gtest.h>

#include "common/failing_malloc.h"

namespace {

constexpr int invalid = -1;
constexpr uint16_t directory = 040000;
constexpr uint16_t regular = 0100000;

struct mode_case {
  const char* text;
  uint16_t start;
  int expected;  // resulting bits, or `invalid`
};

const mode_case cases[] = {
    // Octal: any number of leading zeros, nothing above 07777, no wrap-around.
    {"755", 0, 0755},
    {"0", 0777, 0},
    {"7777", 0, 07777},
    {"00644", 0, 0644},
    {"10000", 0, invalid},
    {"40000000755", 0, invalid},
    {"100000000644", 0, invalid},
    {"8", 0, invalid},
    {"08", 0, invalid},
    {"", 0, invalid},

    // Who letters, actions and permission letters.
    {"u=rwx,g=rx,o=rx", 0, 0755},
    {"a=rwx,g-w,o-w", 0, 0755},
    {"=r", 0, 0444},
    {"a=r", 0, 0444},
    {"u=r+w", 0, 0600},
    {"go-w", 0777, 0755},
    {"a-x", 0755, 0644},
    {"u=", 0755, 0055},
    {"=", 0755, 0},
    {"+", 0755, 0755},
    {"-", 0755, 0755},

    // Set-id and sticky bits only where the who letters allow them.
    {"u+s", 0, 04000},
    {"g+s", 0, 02000},
    {"o+t", 0, 01000},
    {"+t", 0, 01000},
    {"o+s", 0, 0},
    {"u+t", 0, 0},
    {"+st", 0, 07000},

    // X: execute for directories, or when some execute bit is already set.
    {"a+X", 0, 0},
    {"u+x,a+X", 0, 0111},
    {"u+x,u-x,a+X", 0, 0},
    {"a+xX", 0, 0},
    {"a+X", directory | 0644, 0755},
    {"a+X", regular | 0644, 0644},
    {"a+X", regular | 0744, 0755},
    {"o+X", 0010, 0011},

    // Copying a class.
    {"u=rw,g=u", 0, 0660},
    {"u=rw,o=u", 0, 0606},
    {"u=rwx,go=u", 0, 0777},
    {"g=u", 0700, 0770},
    {"o=g", 0750, 0755},
    {"u=o", 0607, 0707},
    {"u=tg", 0, 0},
    {"o=tu", 0, invalid},
    {"u=rg", 0, invalid},

    // Commas: empty clauses and who parts without an action are allowed.
    {"u,g+x", 0, 0010},
    {"u+r,", 0, 0400},
    {",u+r", 0, 0400},
    {"u+r,,g+w", 0, 0420},
    {"u", 0, invalid},
    {",", 0, invalid},

    // Only lower-case letters of the notation.
    {"U+r", 0, invalid},
    {"u+R", 0, invalid},
    {"u+r g", 0, invalid},
};

TEST(ModeSpec, TableOfExpressions) {
  for (const mode_case& row : cases) {
    SCOPED_TRACE(testing::Message() << '"' << row.text << "\" on 0" << std::oct << row.start);
    mode_spec compiled = parse_mode_spec(row.text);
    if (row.expected == invalid) {
      EXPECT_EQ(compiled.failure, mode_failure::invalid);
      EXPECT_EQ(compiled.clauses, nullptr);
      continue;
    }
    ASSERT_EQ(compiled.failure, mode_failure::none);
    EXPECT_EQ(apply_mode_spec(row.start, compiled.clauses), row.expected);
    release_mode_spec(compiled.clauses);
  }
}

TEST(ModeSpec, OctalValue) {
  EXPECT_EQ(octal_value("0644"), 0644);
  EXPECT_EQ(octal_value("7777"), 07777);
  EXPECT_GT(octal_value("77777777777777777777777"), 07777);
  EXPECT_EQ(octal_value(""), -1);
  EXPECT_EQ(octal_value("64a"), -1);
  EXPECT_EQ(octal_value("9"), -1);
}

// Each allocation of a compile is made to fail in turn: the result must be
// out of memory, distinct from invalid, with nothing left allocated.
TEST(ModeSpec, OutOfMemoryLeavesNothingAllocated) {
  struct memory_case {
    const char* text;
    int allocations;
  };
  for (memory_case row : {memory_case{"644", 1}, memory_case{"u+r,g=w-x,o+t", 4}}) {
    SCOPED_TRACE(row.text);
    for (int successes = 0; successes < row.allocations; ++successes) {
      arm_failing_malloc(successes);
      mode_spec compiled = parse_mode_spec(row.text);
      int live = live_allocations();
      disarm_failing_malloc();
      EXPECT_EQ(compiled.failure, mode_failure::out_of_memory) << "after " << successes;
      EXPECT_EQ(compiled.clauses, nullptr);
      EXPECT_EQ(live, 0) << "after " << successes;
    }
    arm_failing_malloc(row.allocations);
    mode_spec compiled = parse_mode_spec(row.text);
    EXPECT_EQ(compiled.failure, mode_failure::none);
    EXPECT_EQ(live_allocations(), row.allocations);
    release_mode_spec(compiled.clauses);
    EXPECT_EQ(live_allocations(), 0);
    disarm_failing_malloc();
  }
}

// An invalid text found after some clauses were built frees them.
TEST(ModeSpec, InvalidLeavesNothingAllocated) {
  arm_failing_malloc(-1);
  mode_spec compiled = parse_mode_spec("u+r,g+w,o=tu");
  int live = live_allocations();
  disarm_failing_malloc();
  EXPECT_EQ(compiled.failure, mode_failure::invalid);
  EXPECT_EQ(live, 0);
}

}  // namespace
