// Shell completion as a user meets it: a real interactive bash or zsh on a
// pseudo-terminal loads the script, a command line is typed, Tab is pressed
// (twice where bash lists), and the test reads the screen: the line as the
// shell shows it afterwards, and the list it printed.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/cli.h"

namespace {

// An interactive shell on the master side of a pseudo-terminal.
struct terminal_shell {
  pid_t pid = -1;
  int master = -1;
  std::string output;  // everything read from it so far
};

terminal_shell start_shell(const std::vector<std::string>& argv, const std::string& directory,
                           const std::vector<std::string>& environment) {
  terminal_shell shell;
  winsize size = {};
  size.ws_row = 50;
  size.ws_col = 200;  // wide enough that no line or list wraps
  shell.pid = forkpty(&shell.master, nullptr, nullptr, &size);
  if (shell.pid == 0) {
    if (chdir(directory.c_str()) != 0) {
      _exit(126);
    }
    for (const std::string& entry : environment) {
      size_t equals = entry.find('=');
      setenv(entry.substr(0, equals).c_str(), entry.substr(equals + 1).c_str(), 1);
    }
    std::vector<char*> words;
    for (const std::string& word : argv) {
      words.push_back(const_cast<char*>(word.c_str()));
    }
    words.push_back(nullptr);
    execvp(words[0], words.data());
    _exit(127);
  }
  return shell;
}

void type(const terminal_shell& shell, const std::string& keys) {
  ASSERT_EQ(write(shell.master, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
}

// Reads what the shell prints until `text` has appeared after `from`, or 10
// seconds have passed. Returns where it ends, or npos.
size_t read_until(terminal_shell& shell, const std::string& text, size_t from) {
  for (int waited = 0; waited < 1000; ++waited) {
    size_t found = shell.output.find(text, from);
    if (found != std::string::npos) {
      return found + text.size();
    }
    pollfd output = {shell.master, POLLIN, 0};
    if (poll(&output, 1, 10) > 0) {
      char chunk[4096];
      ssize_t got = read(shell.master, chunk, sizeof chunk);
      if (got <= 0) {
        break;
      }
      shell.output.append(chunk, static_cast<size_t>(got));
    }
  }
  return std::string::npos;
}

void stop_shell(const terminal_shell& shell) {
  kill(shell.pid, SIGKILL);
  waitpid(shell.pid, nullptr, 0);
  close(shell.master);
}

// The rows of a screen as a terminal shows `output`: printable characters
// overwrite, carriage return, line feed and backspace move the cursor, and
// control sequences (which a dumb terminal hardly gets) are dropped, except
// erasing to the end of the line. Returns the rows, the cursor's last.
std::vector<std::string> screen_rows(const std::string& output) {
  std::vector<std::string> rows(1);
  size_t row = 0;
  size_t column = 0;
  for (size_t i = 0; i < output.size(); ++i) {
    char c = output[i];
    if (c == '\r') {
      column = 0;
    } else if (c == '\n') {
      if (++row == rows.size()) {
        rows.emplace_back();
      }
    } else if (c == '\b') {
      column = column > 0 ? column - 1 : 0;
    } else if (c == '\x1b') {
      if (i + 1 < output.size() && output[i + 1] == '[') {
        size_t end = output.find_first_of("@ABCDEFGHJKLMPSTXZ`abcdefghilmnpqrstuxy", i + 2);
        if (end == std::string::npos) {
          break;
        }
        if (output[end] == 'K' && column < rows[row].size()) {
          rows[row].erase(column);
        }
        i = end;
      } else {
        ++i;
      }
    } else if (static_cast<unsigned char>(c) >= ' ') {
      if (rows[row].size() <= column) {
        rows[row].resize(column + 1, ' ');
      }
      rows[row][column++] = c;
    }
  }
  rows.resize(row + 1);
  return rows;
}

struct completion_case {
  std::string line;               // typed before Tab
  int tabs;                       // 1; 2 to list; 3 where bash first adds a prefix
  std::string shown;              // the line as the shell shows it then
  std::vector<std::string> list;  // the words listed below it, sorted
  bool list_holds = false;        // true: `list` names only some words that must be there
};

// Ends each typed line, so that the screen can be read once the shell has
// shown it.
const std::string marker = "#@#";

class Completion : public cli_test {
 protected:
  void SetUp() override {
    cli_test::SetUp();
    ASSERT_EQ(mkdir(path("dir1").c_str(), 0755), 0);
    write_file(path("dirfile"), "");
    write_file(path("my file"), "");
    write_file(path("a file"), "");
    ASSERT_EQ(mkdir(path("some dir").c_str(), 0755), 0);
    write_file(path("some dir/inner"), "");
  }

  // Types each line into `shell_argv` after `setup`, then Tab, and checks the
  // screen.
  void check(const std::vector<std::string>& shell_argv, const std::string& setup,
             const std::vector<completion_case>& cases) {
    terminal_shell shell = start_shell(shell_argv, dir,
                                       {"TERM=dumb", "HOME=" + dir, "PS1=$ ", "PROMPT=$ "});
    type(shell, setup + "\necho STARTED\n");
    size_t from = read_until(shell, "\nSTARTED", 0);
    ASSERT_NE(from, std::string::npos) << "the shell did not start:\n" << shell.output;
    int round = 0;
    for (const completion_case& row : cases) {
      SCOPED_TRACE(row.line + std::string(static_cast<size_t>(row.tabs), '\t'));
      from = read_until(shell, "$ ", from);
      ASSERT_NE(from, std::string::npos) << "no prompt";
      size_t start = from - 2;
      type(shell, row.line + std::string(static_cast<size_t>(row.tabs), '\t') + marker);
      size_t end = read_until(shell, marker, start);
      ASSERT_NE(end, std::string::npos) << "the line never came back:\n" << shell.output.substr(start);
      std::vector<std::string> rows = screen_rows(shell.output.substr(start, end - start));
      std::string shown = rows.back();
      shown = shown.substr(0, shown.rfind(marker));
      EXPECT_EQ(shown, "$ " + row.shown);
      std::vector<std::string> listed;
      for (size_t i = 1; i + 1 < rows.size(); ++i) {
        std::istringstream words(rows[i]);
        for (std::string word; words >> word;) {
          listed.push_back(word);
        }
      }
      std::sort(listed.begin(), listed.end());
      if (row.list_holds) {
        for (const std::string& word : row.list) {
          EXPECT_TRUE(std::find(listed.begin(), listed.end(), word) != listed.end())
              << word << " is not listed";
        }
      } else {
        EXPECT_EQ(listed, row.list);
      }
      // Drop the line, and wait until the shell is ready for the next one.
      std::string sync = "SYNC" + std::to_string(++round);
      type(shell, "\x15" "echo " + sync + "\n");
      from = read_until(shell, "\n" + sync, end);
      ASSERT_NE(from, std::string::npos) << "the shell did not come back";
    }
    stop_shell(shell);
  }
};

// `text` followed by each of `letters`, and `text` too unless it is empty.
std::vector<std::string> with_text(const std::string& text, const std::string& letters) {
  std::vector<std::string> words;
  if (!text.empty()) {
    words.push_back(text);
  }
  for (char letter : letters) {
    words.push_back(text + letter);
  }
  std::sort(words.begin(), words.end());
  return words;
}

// What may follow an action with no permission letter yet.
const char after_action[] = "rwxXstugo=+-,";

const char bash_setup[] =
    "source '" COMPLETIONS_DIR "/place.bash'; bind 'set page-completions off'; "
    "bind 'set completion-query-items 1000'";

TEST_F(Completion, BashShowsWhatEachPlaceOfTheLineTakes) {
  const std::vector<completion_case> cases = {
      // Options and long options, with '=' where an argument follows.
      {"place --ow", 1, "place --owner=", {}},
      {"place --dir", 1, "place --directory ", {}},
      {"place --s", 3, "place --strip", {"--strip", "--strip-program="}},
      {"place --strip-p", 1, "place --strip-program=", {}},
      // The strip program: a command on the PATH, after '=' or in the next word.
      {"place --strip-program=x86_64-linux-gnu-stri", 2, "place --strip-program=x86_64-linux-gnu-stri",
       {"x86_64-linux-gnu-strip"}, true},
      {"place --strip-p x86_64-linux-gnu-stri", 2, "place --strip-p x86_64-linux-gnu-stri",
       {"x86_64-linux-gnu-strip"}, true},
      {"place --t", 1, "place --target-directory=", {}},
      {"place --ve", 3, "place --ver", {"--verbose", "--version"}},
      {"place -",
       2,
       "place -",
       {"--compare", "--directory", "--group=", "--help", "--mode=", "--no-target-directory",
        "--owner=", "--preserve-timestamps", "--strip", "--strip-program=", "--target-directory=",
        "--verbose",
        "--version", "-C", "-D", "-T", "-c", "-d", "-g", "-m", "-o", "-p", "-s", "-t", "-v"}},
      // Users and groups, in the next word, after '=' (also of an
      // abbreviation) or attached; and right after the '='.
      {"place -o roo", 1, "place -o root ", {}},
      {"place --owner=roo", 1, "place --owner=root ", {}},
      {"place --ow=nob", 1, "place --ow=nobody ", {}},
      {"place --ow=ro", 1, "place --ow=root ", {}},
      {"place -onob", 1, "place -onobody ", {}},
      {"place -g nogr", 1, "place -g nogroup ", {}},
      {"place --group=nogr", 1, "place --group=nogroup ", {}},
      {"place --owner=", 2, "place --owner=", {"nobody", "root"}, true},
      {"place --group=", 2, "place --group=", {"nogroup", "root"}, true},
      // Modes, clause by clause: after =, +, - and ','; only what the parser
      // accepts, and the text itself where it is a whole mode. After an '='
      // bash shows only what follows it.
      {"place -m 64", 2, "place -m 64", {"64", "640", "641", "642", "643", "644", "645", "646",
                                         "647"}},
      {"place -m 7777", 1, "place -m 7777", {}},
      {"place -m 777777", 2, "place -m 777777", {}},
      {"place -m 08", 2, "place -m 08", {}},
      {"place --mode=", 2, "place --mode=", with_text("", "01234567ugoa=+-")},
      {"place -m u=", 2, "place -m u=", with_text("", after_action)},
      {"place -m =", 2, "place -m =", with_text("", after_action)},
      {"place -m go=", 2, "place -m go=", with_text("", after_action)},
      {"place -m u=rw", 2, "place -m u=rw", with_text("rw", "xXst=+-,")},
      {"place -m a+x,g=", 2, "place -m a+x,g=", with_text("", after_action)},
      {"place --mode=u=rw,g=", 2, "place --mode=u=rw,g=", with_text("", after_action)},
      {"place -m u+r,", 2, "place -m u+r,", with_text("u+r,", "ugoa=+-")},
      {"place -m u-", 2, "place -m u-", with_text("u-", after_action)},
      {"place --mode=u=rwg", 2, "place --mode=u=rwg", {}},
      {"place -m u=rwg", 2, "place -m u=rwg", {}},
      {"place --mode=o=t", 2, "place --mode=o=t", with_text("t", "rwxXs=+-,")},
      // Files, and directories only where -d or -t is really given; names
      // with blanks, escaped or quoted.
      {"place di", 3, "place dir", {"dir1/", "dirfile"}},
      {"place -d di", 1, "place -d dir1/", {}},
      {"place -sd x di", 1, "place -sd x dir1/", {}},
      {"place --direc x di", 1, "place --direc x dir1/", {}},
      {"place -gadm x di", 3, "place -gadm x dir", {"dir1/", "dirfile"}},
      {"place -owww-data x di", 3, "place -owww-data x dir", {"dir1/", "dirfile"}},
      {"place -m 755 x di", 3, "place -m 755 x dir", {"dir1/", "dirfile"}},
      {"place -- -d di", 3, "place -- -d dir", {"dir1/", "dirfile"}},
      {"place -t di", 1, "place -t dir1/", {}},
      {"place --target-directory=di", 1, "place --target-directory=dir1/", {}},
      {"place -Dt di", 1, "place -Dt dir1/", {}},
      {"place -D x di", 3, "place -D x dir", {"dir1/", "dirfile"}},
      {"place my\\ f", 1, "place my\\ file ", {}},
      {"place some\\ dir/in", 1, "place some\\ dir/inner ", {}},
      {"place \"some dir/in", 1, "place \"some dir/inner\" ", {}},
      {"place -d some\\ d", 1, "place -d some\\ dir/", {}},
      {"place ~/a\\ f", 1, "place ~/a\\ file ", {}},
  };
  check({"bash", "--norc", "--noprofile", "-i"}, bash_setup, cases);
}

const char zsh_setup[] =
    "fpath=('" COMPLETIONS_DIR "' $fpath); autoload -Uz compinit && compinit -u -D; "
    "LISTMAX=1000";

TEST_F(Completion, ZshShowsWhatEachPlaceOfTheLineTakes) {
  const std::vector<completion_case> cases = {
      {"place -o roo", 1, "place -o root ", {}},
      {"place --owner=roo", 1, "place --owner=root ", {}},
      {"place --ow=ro", 1, "place --ow=root ", {}},
      {"place -onob", 1, "place -onobody ", {}},
      {"place -g nogr", 1, "place -g nogroup ", {}},
      {"place --strip-program=x86_64-linux-gnu-stri", 1,
       "place --strip-program=x86_64-linux-gnu-stri", {"x86_64-linux-gnu-strip"}, true},
      {"place --owner=", 1, "place --owner=", {"nobody", "root"}, true},
      {"place --group=", 1, "place --group=", {"nogroup", "root"}, true},
      {"place -m 64", 1, "place -m 64", {"64", "640", "641", "642", "643", "644", "645", "646",
                                         "647"}},
      {"place -m 777777", 1, "place -m 777777", {}},
      {"place -m 08", 1, "place -m 08", {}},
      // zsh lists an '=' quoted, as it would insert it. (A word that starts
      // with '=' is zsh's own command expansion, so -m = is left out here.)
      {"place --mode=",
       1,
       "place --mode=",
       {"+", "-", "0", "1", "2", "3", "4", "5", "6", "7", "\\=", "a", "g", "o", "u"}},
      {"place -m u=", 1, "place -m u=", with_text("u=", after_action)},
      {"place -m go=", 1, "place -m go=", with_text("go=", after_action)},
      {"place -m u=rw", 1, "place -m u=rw", with_text("u=rw", "xXst=+-,")},
      {"place --mode=a+x,g=", 1, "place --mode=a+x,g=", with_text("a+x,g=", after_action)},
      {"place --mode=u=rw,g=", 1, "place --mode=u=rw,g=", with_text("u=rw,g=", after_action)},
      {"place -m u=rwg", 1, "place -m u=rwg", {}},
      {"place di", 2, "place dir", {"dir1/", "dirfile"}},
      {"place -d di", 1, "place -d dir1/", {}},
      {"place -gadm x di", 2, "place -gadm x dir", {"dir1/", "dirfile"}},
      {"place -owww-data x di", 2, "place -owww-data x dir", {"dir1/", "dirfile"}},
      {"place -t di", 1, "place -t dir1/", {}},
      {"place -D x di", 2, "place -D x dir", {"dir1/", "dirfile"}},
      {"place my\\ f", 1, "place my\\ file ", {}},
      {"place some\\ dir/in", 1, "place some\\ dir/inner ", {}},
      {"place \"some dir/in", 1, "place \"some dir/inner\" ", {}},
      {"place -d some\\ d", 1, "place -d some\\ dir/", {}},
      {"place ~/a\\ f", 1, "place ~/a\\ file ", {}},
  };
  check({"zsh", "-f", "-i"}, zsh_setup, cases);
}

}  // namespace
