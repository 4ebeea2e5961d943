// Compiling and applying mode expressions.
#include "modes/modes.h"

#include <stdlib.h>
#include <sys/stat.h>

namespace {

// Permission, set-id and sticky bits together; file-type bits lie above this mask and are cut off
// by it.
constexpr uint16_t all_permission_bits = 07777;

// Each class owns its set-id bit besides its rwx bits, and o owns the sticky bit, so u=rwx also
// clears set-user-id. Zero doubles as the sign that the letter names no class.
uint16_t who_letter_bits(char letter) {
  switch (letter) {
    case 'u': return 04700;
    case 'g': return 02070;
    case 'o': return 01007;
    case 'a': return 07777;
    default: return 0;
  }
}

// Bits of a permission letter before they are limited to the clause's who.
uint16_t permission_letter_bits(char letter) {
  switch (letter) {
    case 'r': return 0444;
    case 'w': return 0222;
    case 'x':
    case 'X': return 0111;
    // Both set-id bits are offered here; the who mask picks one, so u+s gives 06000 & 04700 =
    // 04000, and o+s gives nothing.
    case 's': return 06000;
    case 't': return 01000;
    default: return 0;
  }
}

uint16_t class_letter_mask(char letter) {
  switch (letter) {
    case 'u': return 0700;
    case 'g': return 0070;
    case 'o': return 0007;
    default: return 0;
  }
}

bool is_action(char c) {
  return c == '=' || c == '+' || c == '-';
}

// Returns null when memory runs out. Clauses come from malloc because release_mode_spec gives them
// back with free.
mode_clause* new_clause() {
  mode_clause* clause = static_cast<mode_clause*>(malloc(sizeof(mode_clause)));
  if (clause != nullptr) {
    *clause = mode_clause{};
  }
  return clause;
}

// Frees the clauses compiled so far, so a failed parse hands back no list; `built` may still be
// null.
mode_spec failed(mode_clause* built, mode_failure failure) {
  release_mode_spec(built);
  return mode_spec{nullptr, failure};
}

// Reads the permission letters after an action into `clause`. Returns false
// when a class letter comes after other permission bits.
bool read_permissions(const char** cursor, mode_clause* clause) {
  for (const char* p = *cursor;; ++p) {
    if (uint16_t mask = class_letter_mask(*p); mask != 0) {
      // A class letter can't follow collected bits: u=rg stops here with 0400 set, while u=g
      // records 0070.
      if (clause->perm_bits != 0) {
        return false;
      }
      clause->perm_bits = mask;
      clause->flags |= copy_class;
    } else if (uint16_t bits = permission_letter_bits(*p); bits != 0) {
      clause->perm_bits |= bits & clause->who_bits;
      if (*p == 'X') {
        clause->flags |= exec_if_any_exec;
      }
    } else {
      *cursor = p;
      // Any other character ends the permissions; the caller decides whether it is another action,
      // a comma, the end or an error.
      return true;
    }
  }
}

mode_spec parse_symbolic(const char* text) {
  mode_clause* head = nullptr;
  // Points at the link to fill next, at first `head` itself, so appending needs no special case
  // for an empty list.
  mode_clause** tail = &head;
  const char* p = text;
  for (;;) {
    uint16_t who = 0;
    for (; who_letter_bits(*p) != 0; ++p) {
      who |= who_letter_bits(*p);
    }
    if (who == 0) {
      // Without a class letter the clause covers everything, and the process's umask is not
      // consulted.
      who = all_permission_bits;
    }

    // Several actions may share one who: u+r-w yields two clauses, both limited to 04700.
    while (is_action(*p)) {
      mode_clause* clause = new_clause();
      if (clause == nullptr) {
        return failed(head, mode_failure::out_of_memory);
      }
      clause->operation = *p++;
      clause->who_bits = who;
      *tail = clause;
      // The clause is linked before its permissions are read, so failed() frees it too when they
      // are invalid.
      tail = &clause->next;
      if (!read_permissions(&p, clause)) {
        return failed(head, mode_failure::invalid);
      }
    }

    // The next clause starts with a fresh who; an empty one between commas adds nothing to the
    // list.
    if (*p == ',') {
      ++p;
      continue;
    }
    if (*p != '\0') {
      return failed(head, mode_failure::invalid);
    }
    if (head == nullptr) {
      return mode_spec{nullptr, mode_failure::invalid};
    }
    return mode_spec{head, mode_failure::none};
  }
}

}  // namespace

int octal_value(const char* text) {
  if (*text == '\0') {
    return -1;
  }
  int value = 0;
  for (const char* p = text; *p != '\0'; ++p) {
    if (*p < '0' || *p > '7') {
      return -1;
    }
    // Stop growing once past the largest mode, so no length of text can wrap.
    if (value <= all_permission_bits) {
      // The largest value reachable here is 4095 * 8 + 7 = 32767, which fits an int.
      value = value * 8 + (*p - '0');
    }
  }
  return value <= all_permission_bits ? value : all_permission_bits + 1;
}

mode_spec parse_mode_spec(const char* text) {
  int octal = octal_value(text);
  if (octal < 0) {
    return parse_symbolic(text);
  }
  if (octal > all_permission_bits) {
    return mode_spec{nullptr, mode_failure::invalid};
  }
  mode_clause* clause = new_clause();
  if (clause == nullptr) {
    return mode_spec{nullptr, mode_failure::out_of_memory};
  }
  // An octal mode becomes one assignment over all twelve bits, so 644 also clears set-id and
  // sticky bits.
  clause->operation = '=';
  clause->who_bits = all_permission_bits;
  clause->perm_bits = static_cast<uint16_t>(octal);
  return mode_spec{clause, mode_failure::none};
}

uint16_t apply_mode_spec(uint16_t old_mode, const mode_clause* list) {
  // Each clause works on the result of the one before, so in u=rwx,g=u the group receives the new
  // user bits. The file type is tested on old_mode because this mask removes it.
  uint16_t mode = old_mode & all_permission_bits;
  bool is_directory = S_ISDIR(old_mode);

  for (const mode_clause* clause = list; clause != nullptr; clause = clause->next) {
    unsigned value;
    if (clause->flags & copy_class) {
      // Spread the copied class's bits over all three classes, then keep
      // those the clause may change.
      value = mode & clause->perm_bits;
      if (clause->perm_bits & 0700) {
        // For g=u on 0640, the value 0600 spreads to 0666, who 02070 keeps 0060, and the mode
        // becomes 0660.
        value |= (value >> 3) | (value >> 6);
      } else if (clause->perm_bits & 0070) {
        value |= (value << 3) | (value >> 3);
      } else {
        value |= (value << 3) | (value << 6);
      }
      value &= clause->who_bits;
    } else {
      value = clause->perm_bits;
      // X looks at the mode as changed so far: a+X leaves a 0644 file alone but turns 0744 into
      // 0755.
      if ((clause->flags & exec_if_any_exec) && !is_directory && (mode & 0111) == 0) {
        value &= ~0111u;
      }
    }

    switch (clause->operation) {
      case '=': mode = static_cast<uint16_t>((mode & ~clause->who_bits) | value); break;
      case '+': mode = static_cast<uint16_t>(mode | value); break;
      default: mode = static_cast<uint16_t>(mode & ~value); break;
    }
  }
  return mode;
}

void release_mode_spec(mode_clause* list) {
  while (list != nullptr) {
    // The link is read before free, since the clause can't be touched afterwards.
    mode_clause* next = list->next;
    free(list);
    list = next;
  }
}
