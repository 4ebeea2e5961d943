// The settings of one run: filled by the driver from the command line, read by
// the operations that place files and create directories.
#pragma once

#include <sys/types.h>

struct run_settings {
  const char* invocation_name = "place";   // argv[0] as given; prefixes every diagnostic
  const char* owner_text = nullptr;        // -o/--owner, last one wins
  uid_t owner_uid = 0;                     // resolved from owner_text, or the real uid
  const char* group_text = nullptr;        // -g/--group, last one wins
  gid_t group_gid = 0;                     // resolved from group_text, or the real gid
  mode_t file_mode = 0755;                 // permission bits every result receives
  bool strip_requested = false;            // -s/--strip
  const char* strip_program = "strip";     // --strip-program: run instead of strip, with -s
  bool directory_form = false;             // -d/--directory
  bool make_leading = false;               // -D: first make DEST's (or -t's) missing directories
  const char* target_directory = nullptr;  // -t/--target-directory: every operand goes into it
  bool no_target_directory = false;        // -T/--no-target-directory: DEST is always a file
  bool preserve_timestamps = false;        // -p/--preserve-timestamps
  bool compare = false;                    // -C/--compare: leave a DEST that is already right
  bool verbose = false;                    // -v/--verbose: a line for each file and directory made
  int help_requested = 0;                  // --help, stored by the option scanner
  int version_requested = 0;               // --version, likewise
};

// The one record for the whole process. It is constant-initialised, so it
// costs nothing at start-up.
extern run_settings settings;
