// Hostile command lines: very long paths, odd bytes in names, huge numbers of
// operands and options, an empty program name. No crash, the diagnostics
// the command always gives, nothing lost.
#include <errno.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/cli.h"

namespace {

class BadInput : public cli_test {
 protected:
  void SetUp() override {
    cli_test::SetUp();
    write_file(path("a"), "alpha\n");
    ASSERT_EQ(mkdir(path("d").c_str(), 0755), 0);
  }
};

TEST_F(BadInput, OverlongNamesAndPathsAreReportedBySystemText) {
  std::string long_name(NAME_MAX + 1, 'n');
  command_result result = place({"a", long_name});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, "place: " + long_name + ": " + text_of(ENAMETOOLONG) + "\n");

  std::string long_path = "d";
  while (long_path.size() <= PATH_MAX) {
    long_path += "/sub";
  }
  result = place({"a", long_path});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, "place: " + long_path + ": " + text_of(ENAMETOOLONG) + "\n");
  result = place({long_path, "d"});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, "place: " + long_path + ": " + text_of(ENAMETOOLONG) + "\n");

  // Directories are made as deep as paths may go; the first leading path
  // that is too long is named.
  std::string component(40, 'c');
  std::string deep = component;
  std::string first_too_long;
  while (deep.size() < PATH_MAX + 200) {
    deep += "/" + component;
    if (first_too_long.empty() && deep.size() >= PATH_MAX) {
      first_too_long = deep;
    }
  }
  result = place({"-d", deep, "after"});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, "place: cannot create directory `" + first_too_long +
                            "': " + text_of(ENAMETOOLONG) + "\n");
  // (Relative to the test's directory: its own path may be long.)
  std::string deepest_made = first_too_long.substr(0, first_too_long.rfind('/'));
  EXPECT_EQ(script("test -d " + deepest_made + " && echo made").out, "made\n");
  EXPECT_EQ(inspect(path("after")).type, 'd') << "later operands are still made";

  // The bound is the system's: a path of PATH_MAX - 1 bytes is made, one of
  // PATH_MAX is not.
  std::string tail;
  while (tail.size() + 41 < PATH_MAX - 40) {
    tail += "/" + component;
  }
  std::string fits = std::string(PATH_MAX - 1 - tail.size() - 2, 'f') + "/f" + tail;
  std::string over = std::string(PATH_MAX - tail.size() - 2, 'o') + "/o" + tail;
  ASSERT_EQ(fits.size(), static_cast<size_t>(PATH_MAX - 1));
  ASSERT_EQ(over.size(), static_cast<size_t>(PATH_MAX));
  result = place({"-d", fits, over});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, "place: cannot create directory `" + over + "': " +
                            text_of(ENAMETOOLONG) + "\n");
  // Relative to the test's directory, as the names are given.
  EXPECT_EQ(script("test -d " + fits + " && test -d " + over.substr(0, over.rfind('/')) +
                   " && test ! -e " + over + " && echo made")
                .out,
            "made\n");
  // A first-form DEST of PATH_MAX bytes is too long to be placed at, though
  // its directory exists and could be reached.
  result = place({"a", over});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, "place: " + over + ": " + text_of(ENAMETOOLONG) + "\n");
  EXPECT_EQ(script("test ! -e " + over + " && echo absent").out, "absent\n");
}

// Any bytes are placed as they are; in a diagnostic, control characters are
// shown escaped and other bytes as they are.
TEST_F(BadInput, NamesWithAnyBytesArePlacedAndReportedSafely) {
  const std::string odd = "-lead ing\nnew\xff\xfeline";
  write_file(path(odd), "odd\n");
  command_result result = place({"-m", "600", "--", odd, "d"});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(read_file(path("d/" + odd)), "odd\n");
  EXPECT_EQ(octal(inspect(path("d/" + odd)).mode), "0600");

  result = place({"-d", "--", odd + "/dir", "%s%n%x"});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, "place: `-lead ing\\nnew\\377\\376line' exists but is not a directory\n");
  EXPECT_EQ(inspect(path("%s%n%x")).type, 'd');

  result = place({"--", "-missing\n\xff", "d"});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, "place: -missing\\n\\377: " + text_of(ENOENT) + "\n");
}

// A name that would set a terminal's title, clear its screen and forge a
// second -v line is shown escaped, in the -v line and in a diagnostic;
// backslashes are always doubled, so that no escaped name reads as another.
TEST_F(BadInput, NamesReachTheTerminalEscaped) {
  const std::string evil = "x\033]2;owned\a\033[2J\n'evil' -> 'else\\where'\x7f";
  write_file(path(evil), "evil\n");
  write_file(path("back\\nslash"), "plain\n");
  command_result result = place({"-v", evil, "back\\nslash", "d"});
  EXPECT_EQ(result.status, 0) << result.err;
  // Between the quotes of a -v line, a quote is escaped too: the line
  // reads one way.
  const std::string shown = "x\\033]2;owned\\a\\033[2J\\n'evil' -> 'else\\\\where'\\177";
  const std::string quoted =
      "x\\033]2;owned\\a\\033[2J\\n\\'evil\\' -> \\'else\\\\where\\'\\177";
  EXPECT_EQ(result.out,
            "'" + quoted + "' -> 'd/" + quoted + "'\n'back\\\\nslash' -> 'd/back\\\\nslash'\n");
  EXPECT_EQ(read_file(path("d/" + evil)), "evil\n");
  result = place({evil + "-missing", "d"});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, "place: " + shown + "-missing: " + text_of(ENOENT) + "\n");
  result = place({"-dv", "d/new\tdir", "d/it's"});
  EXPECT_EQ(result.out, "created directory 'd/new\\tdir'\ncreated directory 'd/it\\'s'\n");

  // The option scanner's messages and the hint show the option text and
  // the invocation name escaped as well.
  result = script("exec -a $'pl\\033ace' \"$PLACE\" $'--x\\e]2;TITLE\\ay' $'-\\e' src d");
  EXPECT_EQ(result.err, "pl\\033ace: unrecognized option `--x\\033]2;TITLE\\ay'\n"
                        "Try `pl\\033ace --help' for more information.\n");
  result = script("exec -a $'pl\\033ace' \"$PLACE\" $'-\\e' src d");
  EXPECT_EQ(result.err, "pl\\033ace: invalid option -- \\033\n"
                        "Try `pl\\033ace --help' for more information.\n");
  result = script("exec -a $'pl\\033ace' \"$PLACE\" $'--mo\\n'");
  EXPECT_EQ(result.err, "pl\\033ace: unrecognized option `--mo\\n'\n"
                        "Try `pl\\033ace --help' for more information.\n");
  result = script("exec -a $'pl\\033ace' \"$PLACE\" --help | head -1");
  EXPECT_EQ(result.out.substr(0, 17), "Usage: pl\\033ace ");
}

// Every name maps back to one name: what is not printable text in the
// locale is escaped, octal where it has no letter, in C and in C.UTF-8.
TEST_F(BadInput, NamesAreShownAsTheLocalePrintsThem) {
  struct name_case {
    std::string name;
    std::string in_c;
    std::string in_utf8;
  };
  const name_case cases[] = {
      {"caf\xc3\xa9", "caf\\303\\251", "caf\xc3\xa9"},
      {"csi\xc2\x9b"
       "2J",
       "csi\\302\\2332J", "csi\\302\\2332J"},
      {"raw\x9b"
       "c1",
       "raw\\233c1", "raw\\233c1"},
      {"txt\xe2\x80\xae"
       "exe",
       "txt\\342\\200\\256exe", "txt\\342\\200\\256exe"},
      {"iso\xe2\x81\xa6"
       "x",
       "iso\\342\\201\\246x", "iso\\342\\201\\246x"},
      {"half\xc3", "half\\303", "half\\303"},
      // Marks and spaces that show nothing, line separators, both ends of
      // the bidirectional ranges, and a noncharacter (one not assigned
      // yet is escaped where the C library knows which are assigned, as
      // glibc does; musl takes them all as printable).
      {"lrm\xe2\x80\x8e", "lrm\\342\\200\\216", "lrm\\342\\200\\216"},
      {"rlm\xe2\x80\x8f", "rlm\\342\\200\\217", "rlm\\342\\200\\217"},
      {"alm\xd8\x9c", "alm\\330\\234", "alm\\330\\234"},
      {"zwsp\xe2\x80\x8b", "zwsp\\342\\200\\213", "zwsp\\342\\200\\213"},
      {"bom\xef\xbb\xbf", "bom\\357\\273\\277", "bom\\357\\273\\277"},
      {"shy\xc2\xad", "shy\\302\\255", "shy\\302\\255"},
      {"ls\xe2\x80\xa8", "ls\\342\\200\\250", "ls\\342\\200\\250"},
      {"lre\xe2\x80\xaa", "lre\\342\\200\\252", "lre\\342\\200\\252"},
      {"pdi\xe2\x81\xa9", "pdi\\342\\201\\251", "pdi\\342\\201\\251"},
      {"nonchar\xef\xb7\x90", "nonchar\\357\\267\\220", "nonchar\\357\\267\\220"},
      {"unit\x1f", "unit\\037", "unit\\037"},
      {"cr\rlast\n", "cr\\rlast\\n", "cr\\rlast\\n"},
  };
  for (const name_case& row : cases) {
    SCOPED_TRACE(row.in_c);
    for (const char* locale : {"C", "C.UTF-8"}) {
      SCOPED_TRACE(locale);
      command_options options;
      options.environment = {std::string("LC_ALL=") + locale};
      command_result result = place({"-v", "a", row.name}, options);
      const std::string& shown = std::string(locale) == "C" ? row.in_c : row.in_utf8;
      EXPECT_EQ(result.status, 0) << result.err;
      EXPECT_EQ(result.out, "'a' -> '" + shown + "'\n");
      EXPECT_EQ(read_file(path(row.name)), "alpha\n");
      result = place({row.name + "/x", "d"}, options);
      EXPECT_EQ(result.err, "place: " + shown + "/x: " + text_of(ENOTDIR) + "\n");
    }
  }
  // The invocation name too, and a message of exactly the buffer's size
  // keeps its last byte.
  command_result result = script("exec -a $'pl\\033ace' \"$PLACE\" missing out");
  EXPECT_EQ(result.err, "pl\\033ace: missing: " + text_of(ENOENT) + "\n");
  std::string missing = "d";
  while (missing.size() < 500) {
    missing += "/" + std::string(99, 'n');
  }
  missing += "/" + std::string(512 - missing.size() - 2, 'n') + "Z";
  ASSERT_EQ(missing.size(), 512u);
  result = place({"a", missing});
  EXPECT_EQ(result.err, "place: " + missing + ": " + text_of(ENOENT) + "\n");
}

TEST_F(BadInput, TenThousandOperandsAreAllPlaced) {
  std::vector<std::string> args = {"-m", "640"};
  for (int i = 0; i < 10000; ++i) {
    std::string name = "f" + std::to_string(i);
    write_file(path(name), name);
    args.push_back(name);
  }
  args.push_back("d");
  command_result result = place(args);
  EXPECT_EQ(result.status, 0) << result.err.substr(0, 200);
  for (int i = 0; i < 10000; i += 999) {
    std::string name = "f" + std::to_string(i);
    EXPECT_EQ(read_file(path("d/" + name)), name);
    EXPECT_EQ(octal(inspect(path("d/" + name)).mode), "0640");
  }

  std::vector<std::string> directories = {"-d"};
  for (int i = 0; i < 10000; ++i) {
    directories.push_back("t/" + std::to_string(i % 100) + "/" + std::to_string(i));
  }
  result = place(directories);
  EXPECT_EQ(result.status, 0) << result.err.substr(0, 200);
  EXPECT_EQ(inspect(path("t/99/9999")).type, 'd');
}

TEST_F(BadInput, AHundredThousandOptionsAndOptionsMixedWithOperands) {
  std::vector<std::string> args(100000, "-c");
  args.insert(args.end(), {"-m", "600", "a", "d/copy"});
  command_result result = place(args);
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(octal(inspect(path("d/copy")).mode), "0600");

  // Every operand moves behind the options: 10,000 of them, each after an option.
  std::vector<std::string> mixed;
  for (int i = 0; i < 10000; ++i) {
    std::string name = "g" + std::to_string(i);
    write_file(path(name), name);
    mixed.insert(mixed.end(), {"-c", name});
  }
  mixed.insert(mixed.end(), {"d", "-m", "604"});
  result = place(mixed);
  EXPECT_EQ(result.status, 0) << result.err.substr(0, 200);
  EXPECT_EQ(read_file(path("d/g9999")), "g9999");
  EXPECT_EQ(octal(inspect(path("d/g0")).mode), "0604");
}

TEST_F(BadInput, AnEmptyProgramNameIsUsedAsGiven) {
  command_options options;
  options.program = place_binary();
  options.directory = dir;
  command_result result = run_command({"", "a"}, options);
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, ": too few arguments\nTry ` --help' for more information.\n");

  // With no argument at all, not even a name (the kernel may supply an empty
  // one), the command still only complains.
  result = run_command({}, options);
  EXPECT_EQ(result.status, 1);
  EXPECT_TRUE(result.err == ": too few arguments\nTry ` --help' for more information.\n" ||
              result.err == "place: too few arguments\nTry `place --help' for more information.\n")
      << result.err;
}

}  // namespace
