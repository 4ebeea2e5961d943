// What users meet around the binary: a Makefile's install target, the shell
// completion, and the manual page.
#include <sys/stat.h>
#include <unistd.h>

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
      run_command({"make", "-s", "install", std::string("INSTALL=") + place_binary(),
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

// Candidates the bash completion offers for a command line whose last word
// is being completed.
std::vector<std::string> complete(const std::string& directory,
                                  const std::vector<std::string>& words) {
  std::string script = "source '" COMPLETION_FILE "' && COMP_WORDS=(";
  for (const std::string& word : words) {
    script += " '" + word + "'";
  }
  script += ") && COMP_CWORD=" + std::to_string(words.size() - 1) +
            "; _place; printf '%s\\n' \"${COMPREPLY[@]}\"";
  command_options options;
  options.directory = directory;
  command_result result = run_command({"bash", "--norc", "--noprofile", "-c", script}, options);
  EXPECT_EQ(result.status, 0) << result.err;
  std::vector<std::string> candidates;
  for (size_t start = 0, end; (end = result.out.find('\n', start)) != std::string::npos;
       start = end + 1) {
    if (end > start) {
      candidates.push_back(result.out.substr(start, end - start));
    }
  }
  std::sort(candidates.begin(), candidates.end());
  return candidates;
}

TEST_F(Installing, BashCompletionOffersOptionsNamesModesAndFiles) {
  ASSERT_EQ(mkdir(path("dir1").c_str(), 0755), 0);
  write_file(path("dirfile"), "");
  struct completion_case {
    std::vector<std::string> words;
    std::vector<std::string> candidates;
  };
  const completion_case cases[] = {
      {{"place", "--ow"}, {"--owner="}},
      {{"place", "--dir"}, {"--directory"}},
      {{"place", "--s"}, {"--strip"}},
      {{"place", "-o", "roo"}, {"root"}},
      {{"place", "--ow", "nob"}, {"nobody"}},
      {{"place", "--owner=nob"}, {"nobody"}},
      {{"place", "--gr", "=", "nogr"}, {"nogroup"}},
      {{"place", "-g", "nogr"}, {"nogroup"}},
      {{"place", "-m", "64"}, {"640", "641", "642", "643", "644", "645", "646", "647"}},
      {{"place", "--mode", "u=r"},
       {"u=r+", "u=r,", "u=r-", "u=r=", "u=rX", "u=rg", "u=ro", "u=rr", "u=rs", "u=rt", "u=ru",
        "u=rw", "u=rx"}},
      {{"place", "-d", "di"}, {"dir1"}},
      {{"place", "--direc", "x", "di"}, {"dir1"}},
      {{"place", "di"}, {"dir1", "dirfile"}},
  };
  for (const completion_case& row : cases) {
    std::string line;
    for (const std::string& word : row.words) {
      line += word + " ";
    }
    SCOPED_TRACE(line);
    EXPECT_EQ(complete(dir, row.words), row.candidates);
  }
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

}  // namespace
