// The command's driver.
#include "driver/driver.h"

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <limits.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "dirs/dirs.h"
#include "modes/modes.h"
#include "options/scanner.h"
#include "place/place.h"
#include "support/run_settings.h"
#include "support/links.h"
#include "support/support.h"

namespace {

const char short_options[] = "csdg:m:o:CDpt:Tv";

// What the scanner returns for the one long option without a letter.
constexpr int strip_program_option = 256;

// Row order matters: abbreviations are matched in this order.
const long_option long_options[] = {
    {"strip", 0, nullptr, 's'},
    {"directory", 0, nullptr, 'd'},
    {"group", 1, nullptr, 'g'},
    {"mode", 1, nullptr, 'm'},
    {"owner", 1, nullptr, 'o'},
    {"help", 0, &settings.help_requested, 1},
    {"version", 0, &settings.version_requested, 1},
    {"compare", 0, nullptr, 'C'},
    {"preserve-timestamps", 0, nullptr, 'p'},
    {"target-directory", 1, nullptr, 't'},
    {"no-target-directory", 0, nullptr, 'T'},
    {"verbose", 0, nullptr, 'v'},
    {"strip-program", 1, nullptr, strip_program_option},
    {nullptr, 0, nullptr, 0},
};

const char usage_text[] =
    "Usage: %s [OPTION]... SOURCE DEST           (1st format)\n"
    "  or:  %s [OPTION]... SOURCE... DIRECTORY   (2nd format)\n"
    "  or:  %s [OPTION]... DIRECTORY...          (3nd format)\n"
    "\n"
    "  -c                  (ignored)\n"
    "  -C, --compare       keep a DEST that already has the contents, mode and owner\n"
    "  -d, --directory     create [leading] directories, mandatory for 3rd format\n"
    "  -D                  first create the missing leading directories of DEST\n"
    "  -g, --group=GROUP   set group ownership, instead of process' current group\n"
    "  -m, --mode=MODE     set permission mode (as in chmod), instead of 0755\n"
    "  -o, --owner=OWNER   set ownership (super-user only)\n"
    "  -p, --preserve-timestamps\n"
    "                      give each copy SOURCE's access and modification times\n"
    "  -s, --strip         strip symbol tables, only for 1st and 2nd formats\n"
    "      --strip-program=PROGRAM\n"
    "                      with -s, run PROGRAM instead of strip\n"
    "  -t, --target-directory=DIRECTORY\n"
    "                      place every SOURCE into DIRECTORY\n"
    "  -T, --no-target-directory\n"
    "                      treat DEST as a file, never as a directory to place into\n"
    "  -v, --verbose       print a line for each file placed and directory created\n"
    "      --help          display this help and exit\n"
    "      --version       output version information and exit\n";

// A digits-only text as an id of a type whose all-ones value is `all_ones`.
// Refused when it does not fit, and for the all-ones value itself, which
// chown takes as "leave unchanged": plain conversion would wrap round and
// could silently hand the file to another user.
bool numeric_id(const char* text, uintmax_t all_ones, uintmax_t* id) {
  if (!all_digits(text)) {
    return false;
  }
  uintmax_t value = 0;
  for (const char* p = text; *p != '\0'; ++p) {
    unsigned digit = static_cast<unsigned>(*p - '0');
    if (value > (all_ones - 1 - digit) / 10) {
      return false;
    }
    value = value * 10 + digit;
  }
  *id = value;
  return true;
}

// Sets file_mode from the -m text, or ends the run.
void compile_mode(const char* mode_text) {
  mode_spec compiled = parse_mode_spec(mode_text);
  if (compiled.failure == mode_failure::invalid) {
    report(1, 0, "invalid mode `%s'", mode_text);
  }
  if (compiled.failure == mode_failure::out_of_memory) {
    report(1, 0, "virtual memory exhausted");
  }
  // Applied to nothing, not to the default: -m u+x means exactly 0100.
  settings.file_mode = apply_mode_spec(0, compiled.clauses);
  release_mode_spec(compiled.clauses);
}

// Makes descriptors 0, 1 and 2 exist, so that no file this run opens can
// become a standard stream and receive a diagnostic. A closed one is opened
// on /dev/null in the direction it is not used in, so that using it still
// fails as it did while it was closed. One poll call finds them all; poll
// also says POLLNVAL for a descriptor open without access (O_PATH), so only
// one that fcntl cannot find either is taken as closed.
void ensure_standard_descriptors() {
  pollfd standard[3] = {{0, 0, 0}, {1, 0, 0}, {2, 0, 0}};
  if (poll(standard, 3, 0) <= 0) {
    return;
  }
  for (int fd = 0; fd < 3; ++fd) {
    // open takes the lowest free descriptor: this one, as those below it are
    // open by now.
    if ((standard[fd].revents & POLLNVAL) != 0 && fcntl(fd, F_GETFD) < 0 && errno == EBADF &&
        open("/dev/null", fd == 0 ? O_WRONLY : O_RDONLY) != fd) {
      report(1, errno, "/dev/null");
    }
  }
}

// Ends the run after the help or version text: with status 0 only when the
// text reached standard output.
[[noreturn]] void finish_standard_output(int status) {
  if (fflush(stdout) != 0 || ferror(stdout)) {
    report(1, errno, "write error");
  }
  exit(status);
}

// Makes the directories that -D asks for before `dest` is placed: the
// missing ones that lead to it and, with `whole` (the -t directory, or a DEST
// that ends in '/'), `dest` itself, as -d makes leading directories. Those
// that exist are left alone. Returns a descriptor of the last of them,
// AT_FDCWD where `dest` has no directory part, or -1 after reporting why.
int make_leading_directories(const char* dest, bool whole) {
  size_t length = whole ? strlen(dest) : static_cast<size_t>(last_component(dest) - dest);
  // Without the '/' that ends it, but "/" for a name right below the root.
  while (!whole && length > 1 && dest[length - 1] == '/') {
    --length;
  }
  if (length == 0) {
    return AT_FDCWD;
  }
  char* directory = static_cast<char*>(alloc_or_die(length + 1));
  memcpy(directory, dest, length);
  directory[length] = '\0';
  int fd = open_leading_directories(directory);
  free(directory);
  return fd;
}

// Opens `name` (relative to `leading`), which `path` names, when it is an
// existing directory, following a link there. Returns the descriptor; -1
// when there is no directory there; -2 after reporting why an existing one
// cannot be opened (no descriptor left, say). A link the rule refuses on
// the way is reported too, or, with `deferred`, kept there for the caller
// to report once it is due (-3).
int open_existing_directory(int leading, const char* name, const char* path,
                            link_refusal* deferred = nullptr) {
  link_refusal refused;
  int fd = open_resolved(leading, name, directory_open_flags, 0, &refused);
  if (fd < 0 && refused.shown > 0) {
    refused.shown += static_cast<size_t>(name - path);
    if (deferred != nullptr) {
      *deferred = refused;
      return -3;
    }
    report_refused_link(path, refused.shown, refused);
    return -2;
  }
  if (fd >= 0 || errno == ENOENT || errno == ENOTDIR) {
    return fd;
  }
  int error = errno;
  struct stat status;
  if (stat_at_retrying(leading, name, &status, true) != 0 || !S_ISDIR(status.st_mode)) {
    return -1;
  }
  report(0, error, "%s", path);
  return -2;
}

void close_held(int fd) {
  if (fd >= 0) {
    close(fd);
  }
}

// The first form: DEST's directory part is opened once, following links as
// DEST names them at this moment, and everything the run does to DEST (its
// examination, the copy, the comparison, the publication) goes relative to
// it, so that no later change of those names leads elsewhere. A name ending
// in '/', or one without a directory part, is left as it is.
int place_at_named_path(const char* source, const char* dest, opened_source* opened) {
  const char* name = last_component(dest);
  if (name == dest || *name == '\0') {
    return place_at_path(source, {AT_FDCWD, dest, dest}, opened);
  }
  // A name too long to be opened is too long to be placed at; one that
  // fits needs no allocation for its directory part.
  char directory[PATH_MAX];
  size_t length = static_cast<size_t>(name - dest);
  if (strlen(dest) >= sizeof directory) {
    report(0, ENAMETOOLONG, "%s", dest);
    close(opened->fd);
    return 1;
  }
  memcpy(directory, dest, length);
  directory[length] = '\0';
  link_refusal refused;
  int held = open_resolved(AT_FDCWD, directory, directory_open_flags, 0, &refused);
  int error = errno;
  if (held < 0) {
    if (refused.shown > 0) {
      report_refused_link(dest, refused.shown, refused);
    } else {
      report(0, error, "%s", dest);
    }
    close(opened->fd);
    return 1;
  }
  int result = place_at_path(source, {held, dest, name}, opened);
  close(held);
  return result;
}

// -t: every operand goes into the target directory, which must be one. It
// is opened once, following a link given as its name, and every operand is
// placed relative to it.
int place_into_target(int count, char** operands, const char* target) {
  int held = settings.make_leading ? make_leading_directories(target, true) : AT_FDCWD;
  if (held == -1) {
    return 1;
  }
  link_refusal refused;
  if (held == AT_FDCWD &&
      (held = open_resolved(AT_FDCWD, target, directory_open_flags, 0, &refused)) < 0) {
    if (refused.shown > 0) {
      report_refused_link(target, refused.shown, refused);
    } else {
      report(0, errno, "%s", target);
    }
    return 1;
  }
  int errors = 0;
  for (int i = 0; i < count; ++i) {
    errors |= place_into_directory(operands[i], target, held);
  }
  close(held);
  return errors;
}

int dispatch(int count, char** operands) {
  int errors = 0;
  if (settings.directory_form) {
    for (int i = 0; i < count; ++i) {
      // Only the directory an operand names is given -m, -o and -g: the
      // leading ones it needs are the caller's, 0755, as a package expects
      // its /var or /etc to be.
      errors |= build_directory_path(operands[i], settings.file_mode, 0755, settings.owner_uid,
                                     settings.group_gid);
    }
    return errors;
  }
  if (settings.target_directory != nullptr) {
    return place_into_target(count, operands, settings.target_directory);
  }
  const char* last = operands[count - 1];
  size_t length = strlen(last);
  bool ends_in_slash = length > 0 && last[length - 1] == '/';
  // With -T, DEST is a file's name, which a trailing '/' can never be: it is
  // refused before anything is made.
  if (settings.no_target_directory && ends_in_slash) {
    report(0, 0, "`%s' is not a regular file", last);
    return 1;
  }
  // DEST is a directory to place into when it is an existing one (opened
  // once, following a link there, and everything goes into it), or when -D
  // makes it for a DEST that ends in '/'.
  bool made_whole = settings.make_leading && ends_in_slash;
  int into = -1;
  link_refusal refused;
  if (!settings.no_target_directory && !made_whole) {
    into = open_existing_directory(AT_FDCWD, last, last, &refused);
    if (into == -2) {
      return 1;
    }
  }
  // More operands than two need a directory last (one reached only through
  // a refused link is none): the command line is refused before anything
  // is made for it. With -D the user meant leading directories for a path,
  // which takes one SOURCE: say so.
  if (count > 2 && into < 0 && !made_whole) {
    if (settings.make_leading) {
      report(0, 0, "`-D' places one SOURCE at one DEST (use -t DIRECTORY for several)");
    }
    print_usage(1);
  }
  // A file's own place: the source is opened and examined first, so that
  // one that cannot be placed is reported before anything is looked up or
  // made for DEST, a refused link on DEST's way included.
  opened_source first;
  if (count == 2 && into < 0 && open_placeable(operands[0], &first) != 0) {
    return 1;
  }
  if (into == -3) {
    report_refused_link(last, refused.shown, refused);
    close_held(first.fd);
    return 1;
  }
  // DEST is reached from the directory -D made for it, where there is one:
  // `name` is what is left of DEST below that directory (nothing when -D
  // made DEST itself).
  int leading = AT_FDCWD;
  const char* name = last;
  if (settings.make_leading && into < 0) {
    leading = make_leading_directories(last, ends_in_slash);
    if (leading == -1) {
      close_held(first.fd);
      return 1;
    }
    if (leading != AT_FDCWD) {
      name = ends_in_slash ? "" : last_component(last);
    }
    if (made_whole) {
      into = leading;
    }
  }
  if (count == 2) {
    opened_source* opened = first.fd >= 0 ? &first : nullptr;
    errors = into >= 0             ? place_into_directory(operands[0], last, into, opened)
             : leading == AT_FDCWD ? place_at_named_path(operands[0], last, &first)
                                   : place_at_path(operands[0], {leading, last, name}, &first);
  } else {
    for (int i = 0; i < count - 1; ++i) {
      errors |= place_into_directory(operands[i], last, into);
    }
  }
  if (into != leading) {
    close_held(into);
  }
  close_held(leading);
  return errors;
}

}  // namespace

bool all_digits(const char* text) {
  if (*text == '\0') {
    return false;
  }
  for (const char* p = text; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') {
      return false;
    }
  }
  return true;
}

void resolve_owner_group() {
  uintmax_t id = 0;
  if (settings.owner_text != nullptr) {
    // A user whose name is all digits is found by name first.
    if (const passwd* user = getpwnam(settings.owner_text); user != nullptr) {
      settings.owner_uid = user->pw_uid;
    } else if (numeric_id(settings.owner_text, static_cast<uid_t>(-1), &id)) {
      settings.owner_uid = static_cast<uid_t>(id);
    } else {
      report(1, 0, "invalid user `%s'", settings.owner_text);
    }
    endpwent();
  } else {
    settings.owner_uid = getuid();
  }

  if (settings.group_text != nullptr) {
    if (const group* found = getgrnam(settings.group_text); found != nullptr) {
      settings.group_gid = found->gr_gid;
    } else if (numeric_id(settings.group_text, static_cast<gid_t>(-1), &id)) {
      settings.group_gid = static_cast<gid_t>(id);
    } else {
      report(1, 0, "invalid group `%s'", settings.group_text);
    }
    endgrent();
  } else {
    settings.group_gid = getgid();
  }
}

void print_usage(int status) {
  const char* name = settings.invocation_name;
  size_t length = strlen(name);
  if (status != 0) {
    fputs("Try `", stderr);
    print_shown(stderr, name, length);
    fputs(" --help' for more information.\n", stderr);
    exit(status);
  }
  // The usage lines, with the name shown where the text says %s.
  for (const char* text = usage_text;;) {
    const char* mark = strstr(text, "%s");
    if (mark == nullptr) {
      fputs(text, stdout);
      break;
    }
    fwrite(text, 1, static_cast<size_t>(mark - text), stdout);
    print_shown(stdout, name, length);
    text = mark + 2;
  }
  finish_standard_output(status);
}

void run_place(int argc, char** argv) {
  // A file-size limit makes write fail with EFBIG, reported like any other
  // failure, instead of killing the run.
  signal(SIGXFSZ, SIG_IGN);

  // Without even a program name there is nothing to scan; go on as "place".
  static char fallback_name[] = "place";
  static char* fallback_argv[] = {fallback_name, nullptr};
  if (argc < 1 || argv[0] == nullptr) {
    argc = 1;
    argv = fallback_argv;
  }

  // Diagnostics leave in one piece: report flushes standard error after each
  // line, and parallel jobs sharing a terminal never see half lines mixed.
  static char diagnostics_buffer[BUFSIZ];
  setvbuf(stderr, diagnostics_buffer, _IOFBF, sizeof diagnostics_buffer);

  settings = run_settings{};
  settings.invocation_name = argv[0];
  ensure_standard_descriptors();
  const char* mode_text = nullptr;

  // Everything this run creates gets exactly the bits it is created with.
  umask(0);

  scanner_state scan;
  for (int option; (option = next_option(&scan, argc, argv, short_options, long_options)) != -1;) {
    switch (option) {
      case 0:
      case 'c': break;
      case 's': settings.strip_requested = true; break;
      case 'd': settings.directory_form = true; break;
      case 'g': settings.group_text = scan.option_argument; break;
      case 'm': mode_text = scan.option_argument; break;
      case 'o': settings.owner_text = scan.option_argument; break;
      case 'C': settings.compare = true; break;
      case 'D': settings.make_leading = true; break;
      case 'p': settings.preserve_timestamps = true; break;
      case 't': settings.target_directory = scan.option_argument; break;
      case 'T': settings.no_target_directory = true; break;
      case 'v': settings.verbose = true; break;
      case strip_program_option: settings.strip_program = scan.option_argument; break;
      default: print_usage(1);
    }
  }

  if (settings.version_requested) {
    printf("%s\n", version_text);
    finish_standard_output(0);
  }
  if (settings.help_requested) {
    print_usage(0);
  }
  if (settings.directory_form && settings.strip_requested) {
    report(1, 0, "the strip option may not be used when installing a directory");
  }
  if (settings.directory_form && settings.make_leading) {
    report(1, 0, "the -D option may not be used when installing a directory");
  }
  if (settings.directory_form && settings.target_directory != nullptr) {
    report(1, 0, "a target directory may not be given when installing a directory");
  }
  if (settings.no_target_directory && settings.target_directory != nullptr) {
    report(1, 0, "a target directory may not be given with -T");
  }
  if (*settings.strip_program == '\0') {
    report(1, 0, "the strip program may not be empty");
  }
  int count = argc - scan.next_index;
  int fewest = settings.directory_form || settings.target_directory != nullptr ? 1 : 2;
  if (count < fewest) {
    report(0, 0, "too few arguments");
    print_usage(1);
  }
  if (settings.no_target_directory && !settings.directory_form && count > 2) {
    report(0, 0, "extra operand `%s'", argv[scan.next_index + 2]);
    print_usage(1);
  }
  if (mode_text != nullptr) {
    compile_mode(mode_text);
  }
  resolve_owner_group();
  int errors = dispatch(count, argv + scan.next_index);
  // What -v printed must have reached standard output, as help and version.
  if (settings.verbose) {
    finish_standard_output(errors);
  }
  exit(errors);
}
