// Mode expressions: an octal number such as 644, or symbolic clauses such as
// u=rwx,go=rx, compiled once into a list of clauses and then applied to any
// starting mode. No input or output happens here.
#pragma once

#include <stdint.h>

// Flags of a clause.
inline constexpr uint8_t exec_if_any_exec = 1;  // X: execute only for directories or
                                                // when some execute bit is already set
inline constexpr uint8_t copy_class = 2;        // u, g or o used as the permission

// One compiled action; clauses form a singly linked list in expression order.
struct mode_clause {
  char operation = '=';     // '=', '+' or '-'
  uint8_t flags = 0;
  uint16_t who_bits = 0;    // the bits this clause may change
  uint16_t perm_bits = 0;   // the bits it sets, adds or removes; with copy_class,
                            // first the mask of the class whose bits are copied
  mode_clause* next = nullptr;
};

enum class mode_failure { none, invalid, out_of_memory };

// The result of compiling: a clause list owned by the caller when `failure`
// is none; otherwise no list and nothing left allocated.
struct mode_spec {
  mode_clause* clauses = nullptr;
  mode_failure failure = mode_failure::none;
};

// Compiles `text`. Octal texts above 07777 are invalid however they are
// written; symbolic texts that yield no clause at all (the empty text, "u",
// ",") are invalid too.
mode_spec parse_mode_spec(const char* text);

// Applies the clauses in order to `old_mode` and returns the permission bits
// (never file-type bits). The file type of `old_mode` matters only to X.
uint16_t apply_mode_spec(uint16_t old_mode, const mode_clause* list);

// Frees every clause of `list` (which may be null).
void release_mode_spec(mode_clause* list);

// The value of a non-empty text made only of the digits 0-7, or -1 for any
// other text. Values above 07777 are reported as 010000, whatever their size.
int octal_value(const char* text);
