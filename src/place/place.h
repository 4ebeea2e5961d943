// Placing files: copy one file safely, strip it on request, give it the run's
// owner, group and mode, and only then put it at its name. Every operation
// returns 0, or 1 after reporting why.
#pragma once

#include <sys/stat.h>

// The name a file is placed at: `name`, relative to the directory open as
// `directory` (AT_FDCWD: the working directory), is the end of `path`, the
// name that diagnostics and -v show. A target directory is held open this
// way, so that whatever happens to its own name meanwhile, every operand
// lands in it.
struct target {
  int directory;
  const char* path;
  const char* name;
};

// A source opened and examined before anything else is done for its
// operand (the first form's DEST directory looked up or made): `fd` reads
// the very file examined, `status` says what it is.
struct opened_source {
  int fd = -1;
  struct stat status {};
};

// Opens `source` for reading, following links, and examines it on its
// descriptor: a regular file, the null device, or a stream the caller handed
// the run. Returns 0, or 1 after reporting why.
int open_placeable(const char* source, opened_source* opened);

// Copies `source` into a private file beside `dest`, strips it when the run
// asks for it, sets its attributes (and, with -p, the source's times), and
// then gives it the name `dest` in one step: a reader of `dest` finds the old
// file or the finished new one, never a missing, partial or unfinished one.
// Any failure before that leaves `dest` as it was. Where the directory may
// not be written but an existing `dest` may, that file is rewritten in place.
// With -C, a `dest` that already is what the copy would be is left
// untouched. With `opened`, the source is the one open_placeable opened,
// whose descriptor this call closes; otherwise it is opened here first.
int place_at_path(const char* source, const target& dest, opened_source* opened = nullptr);

// Places `source` at the last component of `source` in the directory open as
// `held`, which `directory` names: diagnostics call it `directory` + "/" +
// that component. The '/' is always inserted, so "d/" gives "d//name".
// `opened` as for place_at_path.
int place_into_directory(const char* source, const char* directory, int held,
                         opened_source* opened = nullptr);

// Runs strip (the --strip-program instead where one is given) in a child
// process on the copy `name` in the directory open as `directory` (strip's
// private one, which no one else can write), given as
// "/proc/self/fd/N/NAME" through that descriptor, which the child
// inherits; the child stays in the caller's working directory, and the
// program is found as the caller would find it: on the PATH without a shell
// unless named with a '/'. Without /proc the child works inside the
// private directory on "./NAME", and the program is found from the text of
// the caller's working directory's name. Waits for that child alone, with
// SIGCHLD's default disposition taken back for the run. Returns 0 when strip succeeded; 1
// with errno set when no child can be created (nothing reported: the caller
// removes what it staged and ends the run); 2 when strip could not be run
// (the child says so), failed or was killed.
int run_strip(int directory, const char* name);

// Gives the file open as `fd` the run's owner and group (unless
// `skip_chown`), then its mode (unless `skip_mode`: it was made with it),
// without the set-user-id and set-group-id bits when the owner and group
// could not be given. Returns 0, or the error number of the later failing
// call, for the caller to report once it knows which file the attributes
// stay on.
int set_attributes(int fd, bool skip_chown, bool skip_mode);
