// Helpers for command-line tests.
#include "cli/cli.h"

#include <ftw.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <regex>
#include <sstream>

namespace {

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// For each call a test may trace, the variants that do the same work, and how
// a variant's line starts compared with the call's own.
struct call_variant {
  std::string call;
  std::string variant;
  std::string variant_start;
  std::string call_start;
  bool flags_last = false;  // ends with a flags argument of 0 that the call lacks
};

const call_variant call_variants[] = {
    {"openat", "open", "open(", "openat(AT_FDCWD, "},
    // An open that refuses links on the way: its flags are written as
    // openat's, its way of resolving left out.
    {"openat", "openat2", "openat2(", "openat("},
    {"chown", "chown32", "chown32(", "chown("},
    {"fchown", "fchown32", "fchown32(", "fchown("},
    {"chown", "fchownat", "fchownat(AT_FDCWD, ", "chown(", true},
    {"chmod", "fchmodat", "fchmodat(AT_FDCWD, ", "chmod("},
    {"mkdir", "mkdirat", "mkdirat(AT_FDCWD, ", "mkdir("},
    {"unlink", "unlinkat", "unlinkat(AT_FDCWD, ", "unlink(", true},
};

// A traced line in the form the call itself gives.
std::string as_named_call(std::string line) {
  for (const call_variant& variant : call_variants) {
    if (line.rfind(variant.variant_start, 0) == 0) {
      line = variant.call_start + line.substr(variant.variant_start.size());
      if (variant.flags_last && line.size() >= 4 && line.ends_with(", 0)")) {
        line.replace(line.size() - 4, 4, ")");
      }
      break;
    }
  }
  line = std::regex_replace(line, std::regex(R"(^(openat\(.*), \{flags=([^,}]*)[^}]*\}, [0-9]+\))"),
                            "$1, $2)");
  return replace_all(line, "|O_LARGEFILE", "");
}

}  // namespace

std::string text_of(int error) {
  static std::map<int, std::string> texts;
  auto known = texts.find(error);
  if (known != texts.end()) {
    return known->second;
  }
  std::string binary = place_binary();
  std::string helper = binary.substr(0, binary.rfind('/') + 1) + "error_text";
  command_options options;
  options.program = helper;
  command_result result = run_command({helper, std::to_string(error)}, options);
  std::string text = result.out.substr(0, result.out.find('\n'));
  EXPECT_FALSE(text.empty()) << helper << " gave no text for " << error;
  return texts[error] = text;
}

const char* place_binary() {
  const char* chosen = getenv("PLACE_BINARY");
  return chosen != nullptr && *chosen != '\0' ? chosen : PLACE_BINARY;
}

namespace {

// The binary that a run with `options` executes: for a run as uid 65534 a
// copy that user can reach.
std::string binary_for(const command_options& options) {
  return options.unprivileged ? reachable_copy_of(place_binary()) : std::string(place_binary());
}

}  // namespace

command_result cli_test::place(const std::vector<std::string>& args, command_options options) {
  std::vector<std::string> argv = {"place"};
  argv.insert(argv.end(), args.begin(), args.end());
  options.program = binary_for(options);
  if (options.directory.empty()) {
    options.directory = dir;
  }
  return run_command(argv, options);
}

command_result cli_test::script(const std::string& text, command_options options) {
  if (options.directory.empty()) {
    options.directory = dir;
  }
  // A script names the copy of place that every user can reach, by a path
  // that splits nowhere: it may hand place to uid 65534, or to make.
  options.environment.push_back("PLACE=" + reachable_copy_of(place_binary()));
  // Scripts may run place under strace.
  options.environment.push_back(untraceable_leak_check_off());
  return run_command({"bash", "-c", text}, options);
}

std::vector<std::string> cli_test::traced(const std::vector<std::string>& args,
                                          const std::string& calls, command_options options,
                                          command_result* result) {
  std::string log = path("strace.log");
  std::string all_calls = calls;
  for (const call_variant& variant : call_variants) {
    if (("," + calls + ",").find("," + variant.call + ",") != std::string::npos) {
      all_calls += "," + variant.variant;
    }
  }
  // Names a personality lacks (open on some platforms) are let through.
  std::string filter = "trace=?" + replace_all(all_calls, ",", ",?");
  // (Started by its path, which a diagnostic names: the copy's path is plain
  // ASCII, so that no diagnostic reads the locale first.)
  std::vector<std::string> argv = {"strace", "-f", "-qq", "-y", "-o", log, "-e", filter,
                                   reachable_copy_of(place_binary())};
  argv.insert(argv.end(), args.begin(), args.end());
  if (options.directory.empty()) {
    options.directory = dir;
  }
  options.environment.push_back(untraceable_leak_check_off());
  command_result run = run_command(argv, options);
  if (result != nullptr) {
    *result = run;
  }

  std::vector<std::string> lines;
  std::istringstream trace(read_file(log));
  unlink(log.c_str());
  for (std::string line; std::getline(trace, line);) {
    // Drop the process id that -f puts in front. A descriptor is written as
    // the file it names, "<T/name>", and a descriptor returned as its number;
    // calls that name no file are left out.
    line = line.substr(line.find_first_not_of("0123456789 "));
    line = std::regex_replace(line, std::regex("AT_FDCWD<[^>]*>"), "AT_FDCWD");
    size_t equals = line.rfind(" = ");
    std::string call = std::regex_replace(line.substr(0, equals), std::regex("\\b[0-9]+<"), "<");
    if (call.find_first_of("\"<") == std::string::npos) {
      continue;
    }
    call.erase(call.find_last_not_of(' ') + 1);
    std::string outcome = line.substr(equals + 3);
    outcome = outcome.substr(0, outcome.find(" ("));
    outcome = outcome.substr(0, outcome.find('<'));
    lines.push_back(as_named_call(replace_all(call, dir, "T")) + " = " + outcome);
  }
  return lines;
}

std::string cli_test::snapshot() const {
  static std::vector<std::string>* entries;
  std::vector<std::string> found;
  entries = &found;
  nftw(
      dir.c_str(),
      [](const char* p, const struct stat* s, int, FTW*) {
        std::ostringstream entry;
        entry << p << ' ' << std::oct << s->st_mode << ' ' << s->st_uid << ' ' << s->st_size;
        entries->push_back(entry.str());
        return 0;
      },
      16, FTW_PHYS);
  std::sort(found.begin(), found.end());
  std::string all;
  for (const std::string& entry : found) {
    all += entry + "\n";
  }
  return all;
}

std::string staged_names(const std::string& text) {
  std::string result =
      std::regex_replace(text, std::regex(R"(\.place-[A-Za-z0-9]{6})"), ".place-XXXXXX");
  result = std::regex_replace(result, std::regex(R"(/proc/self/fd/[0-9]+)"), "/proc/self/fd/N");
  return std::regex_replace(
      result, std::regex(R"(<[^<>]*/#[0-9]+( ?\(deleted\))?>( ?\(deleted\))?)"), "<staged>");
}

const std::string hold_functions = R"(
hold() {
  local log=$1 injection=$2
  shift 2
  # A log left by an earlier hold would show its stop as this one's.
  rm -f "$log"
  strace -f -qq -o "$log" -e inject="$injection":signal=SIGSTOP "$@" &
}
end_run() {
  local below
  for below in $(pgrep -P "$1"); do end_run "$below"; done
  kill -KILL "$1" 2>/dev/null
  return 0
}
end_held() {
  # Only runs still going, as the shell knows them: the number of one that
  # has ended and been waited for may be another process's by now.
  local run
  for run in $(jobs -p); do end_run "$run"; done
}
trap end_held EXIT
held() {
  local log=$1 run=$2 pid end=$((SECONDS + 30))
  while :; do
    pid=$(awk '/stopped by SIGSTOP/ { print $1; exit }' "$log" 2>/dev/null)
    if [ -n "$pid" ]; then echo "$pid"; return 0; fi
    if ! kill -0 "$run" 2>/dev/null; then
      echo "held: the run ended before it stopped at the call held" >&2
      wait "$run"; return 1
    fi
    if [ "$SECONDS" -ge "$end" ]; then
      echo "held: the run had not stopped at the call held after 30 s" >&2
      end_run "$run"; wait "$run"; return 1
    fi
    sleep 0.01
  done
}
as_user() { setpriv --reuid=65534 --regid=65534 --clear-groups sh -c "$1"; }
finish() {
  local run=$1 end=$((SECONDS + 30))
  while kill -0 "$run" 2>/dev/null; do
    if [ "$SECONDS" -ge "$end" ]; then
      echo "finish: the run had not ended 30 s after it was let go on" >&2
      end_run "$run"; wait "$run"; echo hung; return 0
    fi
    sleep 0.01
  done
  wait "$run"; echo "status $?"
}
await() {
  local file=$1 end=$((SECONDS + 30))
  until [ -e "$file" ]; do
    if [ "$SECONDS" -ge "$end" ]; then echo "await: no $file after 30 s" >&2; return 1; fi
    sleep 0.01
  done
}
)";
