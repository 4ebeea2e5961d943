// The option scanner.
#include "options/scanner.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "support/support.h"

namespace {

// Writes one of the scanner's messages, a line on standard error (without
// flushing standard output first), with the invocation name and the
// option text shown escaped: an argument can never reach the terminal raw.
[[gnu::format(printf, 1, 2)]] void complain(const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  vprint_shown(stderr, format, arguments);
  va_end(arguments);
  fputc('\n', stderr);
}

// A word that starts with '-' and has at least one more character; a lone
// "-" is an operand.
bool is_option_word(const char* word) {
  return word[0] == '-' && word[1] != '\0';
}

void initialise(scanner_state* state) {
  // Scanning starts behind the program name; a nonzero index also tells next_option that this
  // setup is done.
  state->next_index = 1;
  state->first_skipped = 1;
  state->last_skipped = 1;
  state->cluster_pos = nullptr;
  // The environment is read once, so ordering and message wording stay the same for the whole
  // scan.
  state->posix_env = getenv("POSIXLY_CORRECT") != nullptr;
  state->ordering = state->posix_env ? scan_ordering::in_order : scan_ordering::permute;
}

// Moves to the next option word. Returns false when the options are
// exhausted, with next_index at the first operand.
bool advance_to_option(scanner_state* state, int argc, char** argv) {
  if (state->ordering == scan_ordering::permute) {
    // Options taken since the last call now stand behind the skipped operands; swapping the blocks
    // makes the operands one run that ends at next_index.
    if (state->first_skipped != state->last_skipped && state->last_skipped != state->next_index) {
      exchange_blocks(state, argv);
    } else if (state->last_skipped != state->next_index) {
      // No operands are pending, so the skipped range restarts here, past the options just taken.
      state->first_skipped = state->next_index;
    }
    while (state->next_index < argc && !is_option_word(argv[state->next_index])) {
      ++state->next_index;
    }
    state->last_skipped = state->next_index;
  }

  // A "--" ends the options in either ordering and is itself consumed. With f -s -- g, the earlier
  // swaps and the one below give -s -- f g.
  if (state->next_index < argc && strcmp(argv[state->next_index], "--") == 0) {
    ++state->next_index;
    if (state->first_skipped != state->last_skipped && state->last_skipped != state->next_index) {
      exchange_blocks(state, argv);
    } else if (state->first_skipped == state->last_skipped) {
      // Nothing was skipped earlier, so the operands begin right after the "--".
      state->first_skipped = state->next_index;
    }
    // Everything left counts as skipped operands, even words that start with '-'.
    state->last_skipped = argc;
    state->next_index = argc;
  }

  if (state->next_index == argc) {
    if (state->first_skipped != state->last_skipped) {
      // Steps back from the end to the first operand, which is where the caller expects
      // next_index. If the range is empty there are no operands, and next_index stays at argc.
      state->next_index = state->first_skipped;
    }
    return false;
  }
  // Only in-order scanning can stop at an operand.
  const char* word = argv[state->next_index];
  if (!is_option_word(word)) {
    return false;
  }
  state->cluster_pos = word + (word[1] == '-' ? 2 : 1);
  return true;
}

int take_long_option(scanner_state* state, int argc, char** argv,
                     const long_option* long_options) {
  const char* name = state->cluster_pos;
  const char* name_end = strchr(name, '=');
  if (name_end == nullptr) {
    name_end = name + strlen(name);
  }
  const char* word_end = name_end + strlen(name_end);
  size_t typed_length = static_cast<size_t>(name_end - name);

  // Rows are tried in table order: an exact match wins at once, otherwise the
  // first row the name abbreviates, unless a later row shares the prefix.
  const long_option* taken = nullptr;
  bool exact = false;
  bool ambiguous = false;
  for (const long_option* row = long_options; row != nullptr && row->name != nullptr; ++row) {
    if (strncmp(row->name, name, typed_length) != 0) {
      continue;
    }
    if (strlen(row->name) == typed_length) {
      taken = row;
      exact = true;
      break;
    }
    if (taken == nullptr) {
      taken = row;
    } else {
      ambiguous = true;
    }
  }

  if (ambiguous && !exact) {
    complain("%s: option `%s' is ambiguous", argv[0], argv[state->next_index]);
    state->cluster_pos = word_end;
    ++state->next_index;
    return '?';
  }
  if (taken == nullptr) {
    complain("%s: unrecognized option `--%s'", argv[0], name);
    state->cluster_pos = "";
    ++state->next_index;
    return '?';
  }

  ++state->next_index;
  state->cluster_pos = word_end;
  if (*name_end == '=') {
    if (taken->has_argument == 0) {
      complain("%s: option `--%s' doesn't allow an argument", argv[0], taken->name);
      return '?';
    }
    state->option_argument = name_end + 1;
  } else if (taken->has_argument != 0) {
    if (state->next_index >= argc) {
      complain("%s: option `%s' requires an argument", argv[0],
              argv[state->next_index - 1]);
      return '?';
    }
    // The next word is the argument whatever it looks like, "--" included.
    state->option_argument = argv[state->next_index++];
  }
  if (taken->flag != nullptr) {
    *taken->flag = taken->value;
    return 0;
  }
  return taken->value;
}

int take_short_option(scanner_state* state, int argc, char** argv, const char* short_options) {
  char letter = *state->cluster_pos++;
  const char* entry = strchr(short_options, letter);
  bool cluster_done = *state->cluster_pos == '\0';
  if (cluster_done) {
    ++state->next_index;
  }

  if (entry == nullptr || letter == ':') {
    if (state->posix_env) {
      complain("%s: illegal option -- %c", argv[0], letter);
    } else {
      complain("%s: invalid option -- %c", argv[0], letter);
    }
    return '?';
  }

  int result = static_cast<unsigned char>(letter);
  if (entry[1] == ':') {
    if (!cluster_done) {
      state->option_argument = state->cluster_pos;
      ++state->next_index;
    } else if (state->next_index == argc) {
      complain("%s: option requires an argument -- %c", argv[0], letter);
      result = '?';
    } else {
      state->option_argument = argv[state->next_index++];
    }
    state->cluster_pos = nullptr;
  }
  return result;
}

}  // namespace

int next_option(scanner_state* state, int argc, char** argv, const char* short_options,
                const long_option* long_options) {
  if (state->next_index == 0) {
    initialise(state);
  }
  // Cleared on every call, so an argument from an earlier option never appears with a later one.
  state->option_argument = nullptr;

  // Letters left over in a cluster are served first; a new word is sought only when there are
  // none.
  if (state->cluster_pos == nullptr || *state->cluster_pos == '\0') {
    if (!advance_to_option(state, argc, argv)) {
      return -1;
    }
  }

  // next_index still names the word being scanned, also in the middle of a cluster, so its second
  // character tells long options from short ones.
  const char* word = argv[state->next_index];
  if (word[0] == '-' && word[1] == '-') {
    return take_long_option(state, argc, argv, long_options);
  }
  return take_short_option(state, argc, argv, short_options);
}

void exchange_blocks(scanner_state* state, char** argv) {
  int bottom = state->first_skipped;
  int middle = state->last_skipped;
  int top = state->next_index;

  // Swap the shorter block with the far end of the longer one, then shrink
  // the problem to what is still out of place.
  while (top > middle && middle > bottom) {
    // For operands f1 f2 followed by -s, the option block is shorter: swapping f1 with -s gives -s
    // f2 f1, and a second round on the last two gives -s f1 f2. Each round puts the shorter block
    // in its final place, so the loop ends.
    if (top - middle > middle - bottom) {
      int length = middle - bottom;
      for (int i = 0; i < length; ++i) {
        char* moved = argv[bottom + i];
        argv[bottom + i] = argv[top - length + i];
        argv[top - length + i] = moved;
      }
      top -= length;
    } else {
      int length = top - middle;
      for (int i = 0; i < length; ++i) {
        char* moved = argv[bottom + i];
        argv[bottom + i] = argv[middle + i];
        argv[middle + i] = moved;
      }
      bottom += length;
    }
  }

  // The operands moved up by the number of option words: a range [1, 3) with next_index 4 becomes
  // [2, 4).
  state->first_skipped += state->next_index - state->last_skipped;
  state->last_skipped = state->next_index;
}
