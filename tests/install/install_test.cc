// What users meet around the binary: a Makefile's install target, the shell
// completion, and the manual page.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/cli.h"

namespace {

class Installing : public cli_test {};

TEST_F(Installing, AMakefileInstallTargetBuildsTheExpectedTree) {
  for (const char* name : {"Makefile", "prog.c"}) {
    write_file(path(name), read_file(std::string(SOURCE_DIR "/") + name));
  }
  write_file(path("a.txt"), "a\n");
  write_file(path("b.txt"), "b\n");
  std::string root = path("root");
  // Another group where the tests may give files away, else the caller's own.
  const gid_t conf_group = running_as_root() ? 65534 : getgid();
  command_options options;
  options.directory = dir;
  command_result result =
      run_command({"make", "-s", "install", "INSTALL=" + shell_quoted(place_binary()),
                   "DESTDIR=" + root, "conf_group=" + std::to_string(conf_group)},
                  options);
  ASSERT_EQ(result.status, 0) << result.err;

  struct entry {
    std::string name;
    char type;
    unsigned mode;
    gid_t gid;
  };
  const entry tree[] = {
      {"usr/local/bin", 'd', 0755, getgid()},
      {"usr/local/share/x", 'd', 0755, getgid()},
      {"usr/local/share/x/a.txt", 'f', 0644, getgid()},
      {"usr/local/share/x/b.txt", 'f', 0644, getgid()},
      {"usr/local/share/x/a.conf", 'f', 0640, conf_group},
      {"usr/local/bin/prog", 'f', 0755, getgid()},
      {"usr/local/bin/prog-stripped", 'f', 0755, getgid()},
  };
  for (const entry& expected : tree) {
    SCOPED_TRACE(expected.name);
    file_info info = inspect(root + "/" + expected.name);
    EXPECT_EQ(info.type, expected.type);
    EXPECT_EQ(octal(info.mode), octal(expected.mode));
    EXPECT_EQ(info.uid, getuid());
    EXPECT_EQ(info.gid, expected.gid);
  }
  EXPECT_EQ(read_file(root + "/usr/local/share/x/b.txt"), "b\n");
  EXPECT_EQ(read_file(root + "/usr/local/bin/prog"), read_file(path("prog")));
  // Stripping removed the symbols, and the program still runs.
  EXPECT_LT(read_file(root + "/usr/local/bin/prog-stripped").size(), read_file(path("prog")).size());
  EXPECT_EQ(run_command({root + "/usr/local/bin/prog-stripped"}).out, "installed\n");
}

TEST(ManualPage, RendersWithoutWarnings) {
  command_result result = run_command({"groff", "-t", "-ww", "-z", "-man", MANUAL_PAGE});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.err, "");
  // Every option the command knows is described.
  std::string page = read_file(MANUAL_PAGE);
  for (const char* option : {"\\-c", "\\-\\-directory", "\\-\\-group", "\\-\\-mode", "\\-\\-owner",
                             "\\-\\-strip", "\\-\\-help", "\\-\\-version", "POSIXLY_CORRECT"}) {
    EXPECT_NE(page.find(option), std::string::npos) << option;
  }
}

// The lines of `text` from the one that is `first` on, up to the first empty
// line, roff request, scissors line or fence after it, each with `indent`
// taken off.
std::string example_from(const std::string& text, const std::string& first, size_t indent) {
  size_t start = text.find(first);
  if (start == std::string::npos) {
    return "";
  }
  std::string found;
  bool blank_seen = false;
  std::istringstream lines(text.substr(start - indent));
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind(".", 0) == 0 || line.rfind("-- 8<", 0) == 0 || line.rfind("```", 0) == 0) {
      break;
    }
    if (line.find_first_not_of(' ') == std::string::npos) {
      // One blank line separates the variables from the target.
      if (blank_seen) {
        break;
      }
      blank_seen = true;
      found += "\n";
      continue;
    }
    found += line.substr(std::min(indent, line.size())) + "\n";
  }
  while (found.size() > 1 && found.compare(found.size() - 2, 2, "\n\n") == 0) {
    found.pop_back();
  }
  return found;
}

// The manual page sends readers to the users' README (and the README) to
// copy its Makefile with its tabs: each holds the very same one, which make
// takes as it stands there.
class ManualPageMakefile : public temp_dir_test {};

TEST_F(ManualPageMakefile, IsTheOneTheREADMEsHoldAndCopiesAsItStands) {
  std::string page = read_file(MANUAL_PAGE);
  std::string printed = example_from(page, "INSTALL = place", 0);
  for (size_t at; (at = printed.find("\\-")) != std::string::npos;) {
    printed.replace(at, 2, "-");
  }
  ASSERT_NE(printed.find("install: prog"), std::string::npos) << printed;
  std::string copied = example_from(read_file(USERS_README), "INSTALL = place", 0);
  EXPECT_EQ(copied, printed);
  EXPECT_EQ(example_from(read_file(README), "INSTALL = place", 0), printed);
  write_file(path("Makefile"), copied);
  write_file(path("prog"), "");
  command_options options;
  options.directory = dir;
  // Run from a package build, the suite itself runs under make.
  options.environment = {"MAKEFLAGS", "MAKELEVEL", "MFLAGS"};
  command_result result =
      run_command({"make", "--no-print-directory", "-n", "install", "DESTDIR=/stage"}, options);
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out.substr(0, result.out.find('\n')), "place -d -m 755 /stage/usr/local/bin");
}

}  // namespace
