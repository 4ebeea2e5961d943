// The option scanner over arbitrary argument vectors and option tables.
// Input: a flags byte (bit 0: POSIXLY_CORRECT set), then words separated by
// NUL bytes: the short-option string, the long-option table (rows separated
// by ',', a trailing ':' for a required argument, a leading '*' for a row that
// stores through its flag), and the arguments.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "options/scanner.h"

namespace {

void require(bool holds) {
  if (!holds) {
    abort();
  }
}

constexpr size_t most_words = 256;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) {
    return 0;
  }
  if (data[0] & 1) {
    setenv("POSIXLY_CORRECT", "", 1);
  } else {
    unsetenv("POSIXLY_CORRECT");
  }
  std::vector<std::string> words(1);
  for (size_t i = 1; i < size && words.size() < most_words; ++i) {
    if (data[i] == '\0') {
      words.emplace_back();
    } else {
      words.back() += static_cast<char>(data[i]);
    }
  }
  while (words.size() < 2) {
    words.emplace_back();
  }
  const std::string short_options = words[0];

  // The long-option table.
  std::vector<std::string> names;
  std::vector<long_option> table;
  int flag = 0;
  for (size_t start = 0; start <= words[1].size();) {
    size_t end = std::min(words[1].find(',', start), words[1].size());
    names.push_back(words[1].substr(start, end - start));
    start = end + 1;
  }
  for (size_t i = 0; i < names.size(); ++i) {
    std::string& name = names[i];
    bool stores = !name.empty() && name[0] == '*';
    bool takes = !name.empty() && name.back() == ':';
    name = name.substr(stores ? 1 : 0, name.size() - (stores ? 1 : 0) - (takes ? 1 : 0));
    table.push_back({name.c_str(), takes ? 1 : 0, stores ? &flag : nullptr,
                     static_cast<int>(0x100 + i)});
  }
  table.push_back({nullptr, 0, nullptr, 0});

  // Each argument in a block of its own size, so that reading past one shows.
  int argc = static_cast<int>(words.size()) - 1;
  char** argv = static_cast<char**>(malloc(sizeof(char*) * static_cast<size_t>(argc + 1)));
  std::vector<char*> original;
  argv[0] = strdup("fuzz");
  for (int i = 1; i < argc; ++i) {
    argv[i] = strdup(words[static_cast<size_t>(i) + 1].c_str());
  }
  argv[argc] = nullptr;
  original.assign(argv, argv + argc);

  size_t characters = 0;
  for (int i = 0; i < argc; ++i) {
    characters += strlen(argv[i]);
  }
  scanner_state state;
  int result = 0;
  for (size_t calls = 0; (result = next_option(&state, argc, argv, short_options.c_str(),
                                               table.data())) != -1;
       ++calls) {
    // Every call consumes a letter or a word, so the scan must end.
    require(calls <= characters + static_cast<size_t>(argc));
    bool is_short = result > 0 && result < 0x100 && result != '?' && result != ':' &&
                    short_options.find(static_cast<char>(result)) != std::string::npos;
    bool is_long = result >= 0x100 && result < 0x100 + static_cast<int>(names.size());
    require(result == '?' || result == 0 || is_short || is_long);
    if (state.option_argument != nullptr) {
      bool inside = false;
      for (char* word : original) {
        inside = inside || (state.option_argument >= word &&
                            state.option_argument <= word + strlen(word));
      }
      require(inside);
    }
  }
  require(state.next_index >= 1 && state.next_index <= argc);

  // The vector is a permutation of what it was, and the operands keep their
  // order.
  std::vector<char*> now(argv, argv + argc);
  require(now[0] == original[0]);
  std::vector<char*> sorted_now = now;
  std::vector<char*> sorted_original = original;
  std::sort(sorted_now.begin(), sorted_now.end());
  std::sort(sorted_original.begin(), sorted_original.end());
  require(sorted_now == sorted_original);
  size_t last = 0;
  for (int i = state.next_index; i < argc; ++i) {
    size_t at = static_cast<size_t>(std::find(original.begin(), original.end(), argv[i]) -
                                    original.begin());
    require(i == state.next_index || at > last);
    last = at;
  }

  for (char* word : original) {
    free(word);
  }
  free(argv);
  return 0;
}
