// The command's driver: settings from the command line, help and version,
// validation, owner and group resolution, and dispatch of the operands.
#pragma once

inline constexpr char version_text[] = "Vorn plenkit 3.12";

// Runs the whole command and ends the process with its exit status: 0 when
// every operation succeeded, 1 otherwise.
[[noreturn]] void run_place(int argc, char** argv);

// With status 0, prints the help text to standard output; otherwise the hint
// line to standard error. Then ends the process with `status`.
[[noreturn]] void print_usage(int status);

// Fills owner_uid and group_gid from owner_text and group_text: by name
// first, then as a decimal id that fits the id type; without a text, the
// process's real ids. Ends the run for a name that is neither.
void resolve_owner_group();

// True for a non-empty text of decimal digits only.
bool all_digits(const char* text);
