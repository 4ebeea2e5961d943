// Shell completion as a user meets it: a real interactive bash or zsh on a
// pseudo-terminal loads the script, a command line is typed and Tab pressed.
// The shell splits the line its own way (bash also at '=' and ':'); a probe
// records what the completion then offers, as whole words.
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
};

terminal_shell start_shell(const std::vector<std::string>& argv, const std::string& directory,
                           const std::vector<std::string>& environment) {
  terminal_shell shell;
  shell.pid = forkpty(&shell.master, nullptr, nullptr, nullptr);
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

// Reads and drops what the shell prints (so that it never blocks on a full
// terminal) until `path` exists, or 10 seconds have passed.
bool wait_for_file(const terminal_shell& shell, const std::string& path) {
  for (int waited = 0; waited < 1000; ++waited) {
    if (access(path.c_str(), F_OK) == 0) {
      return true;
    }
    pollfd output = {shell.master, POLLIN, 0};
    if (poll(&output, 1, 10) > 0) {
      char chunk[4096];
      if (read(shell.master, chunk, sizeof chunk) <= 0) {
        return access(path.c_str(), F_OK) == 0;
      }
    }
  }
  return false;
}

void stop_shell(const terminal_shell& shell) {
  kill(shell.pid, SIGKILL);
  waitpid(shell.pid, nullptr, 0);
  close(shell.master);
}

struct completion_case {
  std::string line;                     // typed before Tab
  std::vector<std::string> candidates;  // the whole words offered, sorted
};

class Completion : public cli_test {
 protected:
  void SetUp() override {
    cli_test::SetUp();
    ASSERT_EQ(mkdir(path("dir1").c_str(), 0755), 0);
    write_file(path("dirfile"), "");
  }

  // Types each line into `shell_argv` after `setup`, presses Tab, and checks
  // what the probe recorded in the file named by $PROBE_LOG.
  void check(const std::vector<std::string>& shell_argv, const std::string& setup,
             const std::vector<completion_case>& cases) {
    std::string log = path("probe.log");
    std::string ready = path("ready");
    terminal_shell shell = start_shell(
        shell_argv, dir,
        {"PROBE_LOG=" + log, "TERM=dumb", "HOME=" + dir, "COMPLETIONS=" COMPLETIONS_DIR});
    type(shell, setup + "\ntouch " + ready + "\n");
    ASSERT_TRUE(wait_for_file(shell, ready)) << "the shell did not start";
    for (const completion_case& row : cases) {
      SCOPED_TRACE(row.line);
      unlink(log.c_str());
      type(shell, row.line + "\t");
      bool answered = wait_for_file(shell, log);
      type(shell, "\x15");  // kill the line for the next one
      EXPECT_TRUE(answered) << "no completion ran";
      std::vector<std::string> offered;
      std::istringstream lines(read_file(log));
      for (std::string word; std::getline(lines, word);) {
        offered.push_back(word);
      }
      std::sort(offered.begin(), offered.end());
      offered.erase(std::unique(offered.begin(), offered.end()), offered.end());
      EXPECT_EQ(offered, row.candidates);
    }
    stop_shell(shell);
  }
};

// For each candidate, the word as it reads after bash puts the candidate in:
// bash replaces only the part after its own last break character.
const char bash_probe[] =
    "source \"$COMPLETIONS/place.bash\"\n"
    "_place_probe() {\n"
    "  _place \"$@\"\n"
    "  local line=${COMP_LINE:0:COMP_POINT} own=${COMP_WORDS[COMP_CWORD]} entry\n"
    "  local start=${line:0:${#line}-${#own}}\n"
    "  start=${start##*[[:space:]]}\n"
    "  for entry in \"${COMPREPLY[@]}\"; do printf '%s\\n' \"$start$entry\"; done > "
    "\"$PROBE_LOG.new\"\n"
    "  mv \"$PROBE_LOG.new\" \"$PROBE_LOG\"\n"
    "}\n"
    "complete -F _place_probe place";

// `text` itself and `text` followed by each of `letters`, sorted.
std::vector<std::string> with_text(const std::string& text, const std::string& letters) {
  std::vector<std::string> words = {text};
  for (char letter : letters) {
    words.push_back(text + letter);
  }
  std::sort(words.begin(), words.end());
  return words;
}

// What may follow an action with no permission letter yet.
const char after_action[] = "rwxXstugo=+-,";

TEST_F(Completion, BashOffersWhatEachPlaceOfTheLineTakes) {
  const std::vector<completion_case> cases = {
      // Options and long options, with '=' where an argument follows.
      {"place --ow", {"--owner="}},
      {"place --dir", {"--directory"}},
      {"place --s", {"--strip"}},
      {"place --t", {"--target-directory="}},
      {"place --ve", {"--verbose", "--version"}},
      {"place -",
       {"--compare", "--directory", "--group=", "--help", "--mode=", "--no-target-directory",
        "--owner=", "--preserve-timestamps", "--strip", "--target-directory=", "--verbose",
        "--version", "-C", "-D", "-T", "-c", "-d", "-g", "-m", "-o", "-p", "-s", "-t", "-v"}},
      // Users and groups, in the next word, after '=' or attached.
      {"place -o roo", {"root"}},
      {"place --owner=roo", {"--owner=root"}},
      {"place --ow=nob", {"--ow=nobody"}},
      {"place -onob", {"-onobody"}},
      {"place -g nogr", {"nogroup"}},
      {"place --group=nogr", {"--group=nogroup"}},
      // Modes, clause by clause: after =, +, - and ','; only what the parser
      // accepts, and the text itself where it is a whole mode.
      {"place -m 64", {"64", "640", "641", "642", "643", "644", "645", "646", "647"}},
      {"place -m 7777", {"7777"}},
      {"place -m 777777", {}},
      {"place -m 08", {}},
      {"place -m u=", with_text("u=", after_action)},
      {"place -m =", with_text("=", after_action)},
      {"place -m go=", with_text("go=", after_action)},
      {"place -m u=rw", with_text("u=rw", "xXst=+-,")},
      {"place -m a+x,g=", with_text("a+x,g=", after_action)},
      {"place -m u+r,", with_text("u+r,", "ugoa=+-")},
      {"place -m u-", with_text("u-", after_action)},
      {"place --mode=u=rwg", {}},
      {"place -m u=rwg", {}},
      {"place --mode=o=t", with_text("--mode=o=t", "rwxXs=+-,")},
      // Files, and directories only where -d is really given.
      {"place di", {"dir1", "dirfile"}},
      {"place -d di", {"dir1"}},
      {"place -sd x di", {"dir1"}},
      {"place --direc x di", {"dir1"}},
      {"place -gadm x di", {"dir1", "dirfile"}},
      {"place -owww-data x di", {"dir1", "dirfile"}},
      {"place -m 755 x di", {"dir1", "dirfile"}},
      {"place -- -d di", {"dir1", "dirfile"}},
      // -t takes a directory; -D restricts nothing.
      {"place -t di", {"dir1"}},
      {"place --target-directory=di", {"--target-directory=dir1"}},
      {"place -Dt di", {"dir1"}},
      {"place -D x di", {"dir1", "dirfile"}},
  };
  check({"bash", "--norc", "--noprofile", "-i"}, bash_probe, cases);
}

// zsh: each match that the completion adds is recorded by a compadd that
// stands in front of the builtin one (calls that only filter are let through).
const char zsh_probe[] =
    "fpath=(\"$COMPLETIONS\" $fpath)\n"
    "autoload -Uz compinit && compinit -u -D\n"
    "compadd() {\n"
    "  if (( ! ${@[(I)-[OAD]]} )); then\n"
    "    local -a hits\n"
    "    builtin compadd -O hits \"$@\"\n"
    "    print -rl -- $hits >> \"$PROBE_LOG.new\"\n"
    "  fi\n"
    "  builtin compadd \"$@\"\n"
    "}\n"
    "_probe_complete() { : >| \"$PROBE_LOG.new\"; zle complete-word; mv \"$PROBE_LOG.new\" "
    "\"$PROBE_LOG\" }\n"
    "zle -N _probe_complete\n"
    "bindkey '^I' _probe_complete";

TEST_F(Completion, ZshOffersWhatEachPlaceOfTheLineTakes) {
  const std::vector<completion_case> cases = {
      {"place -o roo", {"root"}},
      {"place --owner=roo", {"root"}},
      {"place -onob", {"nobody"}},
      {"place -g nogr", {"nogroup"}},
      {"place -m 64", {"64", "640", "641", "642", "643", "644", "645", "646", "647"}},
      {"place -m 777777", {}},
      {"place -m 08", {}},
      {"place -m u=", with_text("u=", after_action)},
      {"place -m u=rw", with_text("u=rw", "xXst=+-,")},
      {"place --mode=a+x,g=", with_text("a+x,g=", after_action)},
      {"place -m u=rwg", {}},
      {"place di", {"dir1", "dirfile"}},
      {"place -d di", {"dir1"}},
      {"place -gadm x di", {"dir1", "dirfile"}},
      {"place -owww-data x di", {"dir1", "dirfile"}},
      {"place -t di", {"dir1"}},
      {"place -D x di", {"dir1", "dirfile"}},
  };
  check({"zsh", "-f", "-i"}, zsh_probe, cases);
}

}  // namespace
