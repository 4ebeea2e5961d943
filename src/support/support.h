// Diagnostics, allocation that cannot fail, system calls that survive signals,
// and small path helpers. Everything here reports failure the same way: through
// `report`, or by handing the system error back in errno.
#pragma once

#include <fcntl.h>
#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>

// Exit status used when memory runs out.
inline constexpr int exhausted_memory_status = 1;

// Added to every open so that platforms with text and binary files (Cygwin)
// never translate line ends in a copy.
#ifdef O_BINARY
inline constexpr int binary_open_flag = O_BINARY;
#else
inline constexpr int binary_open_flag = 0;
#endif

// Prints one diagnostic line to standard error: the invocation name, ": ",
// `format` filled with the arguments, and ": " plus the system's text for
// `errnum` when it is not 0. Standard output is flushed first, so earlier
// normal output is seen first. Ends the process with `status` when it is not
// 0; otherwise returns. Outside text must go in as an argument, never as the
// format.
[[gnu::format(printf, 3, 4)]] void report(int status, int errnum, const char* format, ...);

// Writes the `length` bytes of `text`, a name or a message holding names, to
// `stream` so that nothing reaches a terminal raw: where it holds control
// characters (below 0x20, and 0x7f), each is written escaped (\a \b \t \n
// \v \f \r, otherwise octal \ooo, as \033 for ESC) and so is every
// backslash (\\) and, with `quote` (a name between apostrophes), every
// apostrophe (\'). Beyond ASCII, in the character set the environment
// names, bytes that are no character and the characters that could make a
// name read as another (C1 controls, direction marks and overrides,
// characters that show nothing) are written in octal too. Text without any
// of these is written exactly as it is.
void print_shown(FILE* stream, const char* text, size_t length, bool quote = false);

// Writes `format` filled with the arguments to `stream` as print_shown
// shows a text (a newline in it is escaped too, so the caller ends the
// line).
[[gnu::format(printf, 2, 0)]] void vprint_shown(FILE* stream, const char* format,
                                                va_list arguments);

// Returns a block of `size` bytes (at least one byte, also for 0). Never
// returns on failure: ends the run with "memory exhausted" and status 1.
void* alloc_or_die(size_t size);

// stat(2), repeated while it is interrupted by a signal. Returns 0, or -1 with
// errno set by the last call.
int stat_retrying(const char* path, struct stat* status);

// The same for lstat(2): a symbolic link is described, not followed.
int lstat_retrying(const char* path, struct stat* status);

// The same for fstat(2), on an open descriptor.
int fstat_retrying(int fd, struct stat* status);

// The same for `name` relative to the directory open as `at` (AT_FDCWD: the
// working directory); with `follow` false a symbolic link is described.
int stat_at_retrying(int at, const char* name, struct stat* status, bool follow);

// Opens a directory only to work relative to it: searched, never read, so
// that a directory the caller may search but not list can be held too.
#if defined(O_PATH)
inline constexpr int directory_open_flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
#elif defined(O_SEARCH)
inline constexpr int directory_open_flags = O_SEARCH | O_DIRECTORY | O_CLOEXEC;
#else
inline constexpr int directory_open_flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
#endif

// read(2), repeated while it is interrupted. Returns the bytes read, 0 at end
// of file (or when `count` is 0, without reading), -1 with errno on error.
ssize_t read_retrying(int fd, void* buffer, size_t count);

// Writes all `count` bytes, resuming after partial and interrupted writes.
// Returns `count`, or -1 with errno on error. A write that accepts nothing is
// an error too (ENOSPC), so a stuck file can never make this loop for ever.
ssize_t write_all(int fd, const void* buffer, size_t count);

// The process's effective user and group, each asked of the system once.
// The user is asked past any preloaded library that fakes ids, as fakeroot
// does: it judges whose names and links are the caller's.
uid_t effective_user();
gid_t effective_group();

// The kernel's own statx record, whatever the C library's headers know of
// it; `mask` says which fields the system filled.
struct kernel_statx {
  uint32_t mask, block_size;
  uint64_t attributes;
  uint32_t links, uid, gid;
  uint16_t mode, pad;
  uint64_t inode, size, blocks, attributes_mask;
  struct {
    int64_t seconds;
    uint32_t nanoseconds;
    int32_t reserved;
  } access, birth, change, modification;
  uint32_t rdev_major, rdev_minor, dev_major, dev_minor;
  uint64_t mount_id;
  uint64_t spare[13];
};

// statx(2) of `name` relative to `at` for the fields `mask` asks for (the
// kernel's STATX_ bits), repeated while a signal interrupts it, made
// directly so that no preloaded library changes what it says. Returns 0, or
// -1 with errno set (ENOSYS where the system lacks the call).
int statx_retrying(int at, const char* name, int flags, unsigned mask, kernel_statx* record);

// The status of `name` relative to `at` (`flags` as fstatat's) as the
// system itself gives it (type, mode, owner, group, links, device and
// inode), past any preloaded library that fakes ids: for judging who could
// have put a name where it is, which a faked root would make everyone.
// With `mount`, that gets the id of the mount it is on (a bind mount shares
// its device number with the file system it shows), or no_mount_id where
// the system tells none. Returns 0, or -1 with errno set.
inline constexpr uint64_t no_mount_id = ~static_cast<uint64_t>(0);
int real_status(int at, const char* name, int flags, struct stat* status,
                uint64_t* mount = nullptr);

// Fills `buffer` with `size` bytes from the kernel's random source (its
// random device where the call is missing); never fails.
void fill_random(void* buffer, size_t size);

// True when `path` names a directory, following symbolic links; false for
// every failure to examine it.
bool is_existing_directory(const char* path);

// The time to compare a directory's birth with, read just before it is
// made: from the clock that file times come from.
struct timespec before_making();

// Opens the directory `name`, relative to the directory open as `at`, that
// this process has just made there (after before_making() gave
// `made_after`), without following a link. Where others could change the
// names in `at` (`exposed`), what stands there must be shown to be the
// directory made: this process's, and born no earlier than `made_after`.
// Returns the descriptor, or -1 with errno set: EEXIST for another
// directory at the name, EOPNOTSUPP where the file system keeps no birth
// time and so nothing shows it.
int open_just_made(int at, const char* name, bool exposed, const struct timespec& made_after);

// The length of a hidden name: ".place-" and six letters or digits, the
// name of something a run makes before it has its final name.
inline constexpr size_t hidden_length = 7 + 6;

// Writes a hidden name (hidden_length bytes and a terminating 0) at `at`,
// from the kernel's random source, so that no one can tell the next name
// from those seen before; every creation at such a name must be exclusive
// all the same.
void fill_hidden_name(char* at);

// Makes a directory with `mode` under a fresh hidden name in the directory
// open as `at`, created exclusively; `hidden` (hidden_length + 1 bytes)
// gets its name. Returns 0, or -1 with errno set (EEXIST when every name
// tried was taken).
int make_hidden_directory(int at, char* hidden, mode_t mode);

// True for a directory, described by `status`, where no one else can
// rename or remove this process's names: one of its own or root's that no
// one else may write, or a sticky one.
bool keeps_names(const struct stat& status);

// The nearest ancestor of the directory `name` (relative to `at`) that
// keeps this process's names, reached by ".." through descriptors, on the
// same file system (so that a name made there can be renamed into the
// directory). Returns a descriptor of it, which the caller closes, or -1
// where there is none. With `keep`, the answer for the directory "." of
// `at` is kept for the next call, as a run places its operands into one
// directory.
int names_kept_above(int at, const char* name, bool keep);

// The status of the directory that holds `name` (relative to `at`): its
// directory part, or `at` itself where it has none, following links.
// Returns 0, or -1 with errno set.
int stat_holding_directory(int at, const char* name, struct stat* status);

// Gives the directory open as `directory`, made with `mode` away from the
// directory `holder` describes, the group and set-group-id bit it would
// have got there: `holder`'s group and the bit where `holder` is
// set-group-id, otherwise this process's group and no bit. Returns true,
// or false when they cannot be given.
bool take_group_of(int directory, mode_t mode, const struct stat& holder);

// True for the null device (described by `status`), which packaging
// recipes copy as an empty file: the one device a source may be.
bool is_null_device(const struct stat& status);

// True for "." and "..", the names that exist in every directory.
bool is_dots(const char* name);

// The text after the last '/' of `path` (empty for "dir/"), or `path` itself
// when it holds no '/'. Points into `path`.
const char* last_component(const char* path);
