// The option scanner: splits an argument vector into options and operands.
// Short options follow the POSIX utility syntax (letters after '-', clusters,
// arguments attached or in the next word); long options come after "--", by
// full name or unique abbreviation, with arguments after '=' or in the next
// word. Unless POSIXLY_CORRECT is set, options and operands may be mixed, and
// the vector is reordered in place so that the operands end up last, in the
// order they were given.
#pragma once

// One row of a long-option table; the table ends with a row whose name is null.
struct long_option {
  const char* name;  // without the leading "--"
  int has_argument;  // 0: takes none; 1: requires one
  int* flag;         // where to store `value`; null: `value` is returned
  int value;
};

enum class scan_ordering { permute, in_order };

// What the scanner keeps between calls. A zero `next_index` means the scanner
// has not started; the first call initialises the rest.
struct scanner_state {
  int next_index = 0;                 // next argument to examine; the first operand at the end
  const char* option_argument = nullptr;  // argument of the option just returned
  const char* cluster_pos = nullptr;  // next letter inside a cluster such as -sd
  scan_ordering ordering = scan_ordering::permute;
  bool posix_env = false;             // POSIXLY_CORRECT was present at the first call
  int first_skipped = 0;              // operands skipped and not yet moved: [first, last)
  int last_skipped = 0;
};

// Returns the next option: its letter, or the `value` of a long option whose
// `flag` is null; 0 after storing `value` through a long option's `flag`; '?'
// after printing a diagnostic to standard error (standard output is not
// flushed); -1 when the options are exhausted, with the operands then at
// argv[next_index] ... argv[argc - 1]. `argc` is at least 1; argv[0] names
// the program in messages. Only the order of argv's elements changes.
int next_option(scanner_state* state, int argc, char** argv, const char* short_options,
                const long_option* long_options);

// Moves the skipped operands [first_skipped, last_skipped) behind the options
// found since [last_skipped, next_index), in place, keeping the order inside
// each block, and updates the skipped range to where the operands now are.
void exchange_blocks(scanner_state* state, char** argv);
