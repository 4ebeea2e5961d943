// The option scanner against a table of argument vectors, in both orderings.
#include "options/scanner.h"

#include <stdlib.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// Runs the scanner over whole argument vectors and turns each scan into text that can be compared
// with a table row. The rows feed one loop, which sets the environment, calls next_option until it
// returns -1 and checks the returns, stored flags, reordered vector, next index and stderr text.
// The two flags here are written through pointers in the long option table, so they outlive a scan
// and must be cleared before each row. A second test drives the block exchange behind the
// reordering directly, with no options involved.
int help_flag = 0;
int version_flag = 0;

// The command's own option set.
const char short_options[] = "csdg:m:o:";
// Entries with a null third field return their letter, just as the short form does. The two with a
// flag pointer make the scanner store 1 there and return 0 instead. The row with the null name
// ends the table.
const long_option long_options[] = {
    {"strip", 0, nullptr, 's'},  {"directory", 0, nullptr, 'd'},
    {"group", 1, nullptr, 'g'},  {"mode", 1, nullptr, 'm'},
    {"owner", 1, nullptr, 'o'},  {"help", 0, &help_flag, 1},
    {"version", 0, &version_flag, 1}, {nullptr, 0, nullptr, 0},
};

struct scan_case {
  // An empty string differs from null: the variable is then set, and being set is enough to stop
  // at the first operand.
  const char* posixly_correct;  // value of POSIXLY_CORRECT, or null for unset
  std::vector<std::string> args;  // after argv[0]
  std::string returns;            // each return: a letter, "m=ARG", "0", "?"; then "end"
  std::string flags;              // "h" and/or "v" when --help / --version were stored
  std::vector<std::string> final_args;  // the vector after the scan, after argv[0]
  // Counts from argv[0], so it is one more than the matching position in final_args. A value of 1
  // means no option was consumed.
  int next_index;
  std::string diagnostics;
};

// Appends one return to `log`: "end", "0", the letter, and "=ARGUMENT".
void describe(std::string& log, int result, const char* argument) {
  if (!log.empty()) {
    log += ' ';
  }
  if (result == -1) {
    log += "end";
  } else if (result == 0) {
    log += '0';
  } else {
    log += static_cast<char>(result);
  }
  // Applies to every return, "end" included, so an argument left over from an earlier option would
  // show up as "end=644" and fail the row. An empty argument is kept apart from none: `--mode=`
  // gives "m=", not "m".
  if (argument != nullptr) {
    log += '=';
    log += argument;
  }
}

// In the second row the operands A, B and C are passed over while -s, -d and -- move ahead of
// them. The next index is then 4, which is A in the full vector, and -x stays last as an operand
// because it follows the --.
const scan_case cases[] = {
    // Reordering: operands move behind options, keeping their order.
    {nullptr, {"SOURCE", "-s", "DEST"}, "s end", "", {"-s", "SOURCE", "DEST"}, 2, ""},
    {nullptr, {"A", "-s", "B", "-d", "C", "--", "-x"}, "s d end", "",
     {"-s", "-d", "--", "A", "B", "C", "-x"}, 4, ""},
    {nullptr, {"A", "B", "-m", "644", "C", "-s", "D"}, "m=644 s end", "",
     {"-m", "644", "-s", "A", "B", "C", "D"}, 4, ""},
    {nullptr, {"A", "--", "-s"}, "end", "", {"--", "A", "-s"}, 2, ""},
    {nullptr, {"-s", "-", "--", "-d", "X"}, "s end", "", {"-s", "--", "-", "-d", "X"}, 3, ""},
    {nullptr, {"--"}, "end", "", {"--"}, 2, ""},
    {nullptr, {"A", "B"}, "end", "", {"A", "B"}, 1, ""},

    // In-order scanning: the first operand ends the options; any value counts.
    {"1", {"SOURCE", "-s", "DEST"}, "end", "", {"SOURCE", "-s", "DEST"}, 1, ""},
    {"", {"-s", "SOURCE", "-d", "DEST"}, "s end", "", {"-s", "SOURCE", "-d", "DEST"}, 2, ""},
    {"1", {"-s", "--", "-d"}, "s end", "", {"-s", "--", "-d"}, 3, ""},

    // Clusters and short-option arguments.
    {nullptr, {"-sd"}, "s d end", "", {"-sd"}, 2, ""},
    {nullptr, {"-m644", "X"}, "m=644 end", "", {"-m644", "X"}, 2, ""},
    {nullptr, {"-sm", "644", "X"}, "s m=644 end", "", {"-sm", "644", "X"}, 3, ""},
    {nullptr, {"-ms", "X"}, "m=s end", "", {"-ms", "X"}, 2, ""},
    {nullptr, {"-m", "--", "X"}, "m=-- end", "", {"-m", "--", "X"}, 3, ""},
    {nullptr, {"-o", "-d", "X"}, "o=-d end", "", {"-o", "-d", "X"}, 3, ""},
    {nullptr, {"X", "-m"}, "? end", "", {"-m", "X"}, 2,
     "place: option requires an argument -- m\n"},

    // Bad short options: only the bad letter is consumed.
    {nullptr, {"-xs"}, "? s end", "", {"-xs"}, 2, "place: invalid option -- x\n"},
    {nullptr, {"-:"}, "? end", "", {"-:"}, 2, "place: invalid option -- :\n"},
    {"1", {"-:"}, "? end", "", {"-:"}, 2, "place: illegal option -- :\n"},
    {"", {"-q", "X"}, "? end", "", {"-q", "X"}, 2, "place: illegal option -- q\n"},

    // Long options: abbreviations, arguments, flags.
    {nullptr, {"--dir", "X"}, "d end", "", {"--dir", "X"}, 2, ""},
    {nullptr, {"--h"}, "0 end", "h", {"--h"}, 2, ""},
    {nullptr, {"--version", "--help"}, "0 0 end", "hv", {"--version", "--help"}, 3, ""},
    {nullptr, {"--mode=", "X"}, "m= end", "", {"--mode=", "X"}, 2, ""},
    {nullptr, {"--g=wheel", "X"}, "g=wheel end", "", {"--g=wheel", "X"}, 2, ""},
    {nullptr, {"X", "--ow", "root", "Y"}, "o=root end", "", {"--ow", "root", "X", "Y"}, 3, ""},
    {nullptr, {"--mode", "--", "X"}, "m=-- end", "", {"--mode", "--", "X"}, 3, ""},
    {nullptr, {"--strip", "X"}, "s end", "", {"--strip", "X"}, 2, ""},

    // Long-option errors.
    {nullptr, {"--=x"}, "? end", "", {"--=x"}, 2, "place: option `--=x' is ambiguous\n"},
    {nullptr, {"--help=x"}, "? end", "", {"--help=x"}, 2,
     "place: option `--help' doesn't allow an argument\n"},
    {nullptr, {"--st=1"}, "? end", "", {"--st=1"}, 2,
     "place: option `--strip' doesn't allow an argument\n"},
    {nullptr, {"--Help"}, "? end", "", {"--Help"}, 2, "place: unrecognized option `--Help'\n"},
    {nullptr, {"--stripx=2"}, "? end", "", {"--stripx=2"}, 2,
     "place: unrecognized option `--stripx=2'\n"},
    {nullptr, {"X", "--mo"}, "? end", "", {"--mo", "X"}, 2,
     "place: option `--mo' requires an argument\n"},
};

TEST(Scanner, TableOfArgumentVectors) {
  for (const scan_case& row : cases) {
    std::string trace = "POSIXLY_CORRECT=";
    trace += row.posixly_correct ? row.posixly_correct : "(unset)";
    trace += " place";
    for (const std::string& arg : row.args) {
      trace += ' ';
      trace += arg;
    }
    SCOPED_TRACE(trace);

    if (row.posixly_correct != nullptr) {
      setenv("POSIXLY_CORRECT", row.posixly_correct, 1);
    } else {
      unsetenv("POSIXLY_CORRECT");
    }
    help_flag = 0;
    version_flag = 0;

    // The scanner takes mutable char pointers, so argv points into this copy. The strings must not
    // be added to or reassigned while argv is in use.
    std::vector<std::string> storage = row.args;
    std::vector<char*> argv = {const_cast<char*>("place")};
    for (std::string& arg : storage) {
      argv.push_back(arg.data());
    }
    int argc = static_cast<int>(argv.size());
    // Added after argc is taken, so the terminating null is not counted as an argument.
    argv.push_back(nullptr);

    testing::internal::CaptureStderr();
    scanner_state state;
    std::string returns;
    // The limit turns a scanner that never finishes into a failed comparison, since "end" is then
    // missing, instead of a hang. No row needs more than three calls.
    for (int calls = 0; calls < 20; ++calls) {
      int result = next_option(&state, argc, argv.data(), short_options, long_options);
      describe(returns, result, state.option_argument);
      if (result == -1) {
        break;
      }
    }
    std::string diagnostics = testing::internal::GetCapturedStderr();

    // Read from argv, not from storage: reordering moves the pointers, while storage keeps the
    // original order. The bounds leave out the program name and the final null.
    std::vector<std::string> final_args(argv.begin() + 1, argv.end() - 1);
    std::string flags = std::string(help_flag ? "h" : "") + (version_flag ? "v" : "");
    EXPECT_EQ(returns, row.returns);
    EXPECT_EQ(flags, row.flags);
    EXPECT_EQ(final_args, row.final_args);
    EXPECT_EQ(state.next_index, row.next_index);
    EXPECT_EQ(diagnostics, row.diagnostics);
  }
  // The environment belongs to the whole process, so a row's setting would otherwise reach later
  // tests.
  unsetenv("POSIXLY_CORRECT");
}

// The block exchange on its own, with blocks of unequal length both ways.
TEST(Scanner, ExchangeBlocksKeepsOrderInsideBlocks) {
  struct exchange_case {
    // Two adjacent half-open blocks: [first, last) holds the skipped operands and [last, next) the
    // options to move ahead of them. With 1, 4, 5 the words 1 2 3 trade places with 4, while 0, 5
    // and 6 stay put.
    int first, last, next;
    std::string expected;
  };
  const exchange_case cases_[] = {
      {1, 4, 5, "0 4 1 2 3 5 6"},
      {1, 2, 6, "0 2 3 4 5 1 6"},
      {2, 4, 6, "0 1 4 5 2 3 6"},
      {1, 3, 6, "0 3 4 5 1 2 6"},
  };
  for (const exchange_case& row : cases_) {
    SCOPED_TRACE(row.expected);
    std::string words[7] = {"0", "1", "2", "3", "4", "5", "6"};
    char* argv[7];
    for (int i = 0; i < 7; ++i) {
      argv[i] = words[i].data();
    }
    scanner_state state;
    state.first_skipped = row.first;
    state.last_skipped = row.last;
    state.next_index = row.next;
    exchange_blocks(&state, argv);
    std::string result = argv[0];
    for (int i = 1; i < 7; ++i) {
      result += ' ';
      result += argv[i];
    }
    EXPECT_EQ(result, row.expected);
    // The skipped block must be tracked to its new place, moved up by the length of the other
    // block. For 1, 4, 5 it now starts at 2 and ends at 5, ready for the next exchange.
    EXPECT_EQ(state.first_skipped, row.first + row.next - row.last);
    EXPECT_EQ(state.last_skipped, row.next);
  }
}

}  // namespace
