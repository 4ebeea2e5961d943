// Record names: made absolute, folded, taken below the root and escaped as
// both readers of the format read them back.
#include <stdlib.h>

#include <string>

#include <gtest/gtest.h>

#include "record/names.h"

namespace {

struct name_case {
  const char* cwd;
  const char* path;
  const char* root;
  const char* name;  // null: outside the root
};

TEST(RecordNames, AreAbsoluteFoldedBelowTheRootAndEscaped) {
  const name_case cases[] = {
      {"/build", "pkg/usr/bin/prog", "/build/pkg", "./usr/bin/prog"},
      {"/build", "/build/pkg/usr//bin/./prog", "/build/pkg", "./usr/bin/prog"},
      {"/build/sub", "../pkg/usr/lib/", "/build/pkg/", "./usr/lib"},
      {"/build", "pkg", "/build/pkg", "."},
      {"/", "usr/bin", "/", "./usr/bin"},
      {"/", "/../../etc", "/", "./etc"},
      {"/build", "pkg2/x", "/build/pkg", nullptr},
      {"/build", "../x", "/build", nullptr},
      {"/build", "pkg/../pkg/a", "/build/pkg", "./a"},
      // A space, '#', '\', '*', '[' and a byte beyond ASCII.
      {"/", "/d/a b#c\\d*[e\xc3\xa9", "/", "./d/a\\040b\\043c\\134d*[e\\303\\251"},
      {"/", "/tab\there\x7f", "/", "./tab\\011here\\177"},
  };
  for (const name_case& row : cases) {
    SCOPED_TRACE(std::string(row.cwd) + " " + row.path + " " + row.root);
    char* name = record_name(row.cwd, row.path, row.root);
    if (row.name == nullptr) {
      EXPECT_EQ(name, nullptr) << name;
    } else {
      ASSERT_NE(name, nullptr);
      EXPECT_STREQ(name, row.name);
    }
    free(name);
  }
}

}  // namespace
