// SHA-256: the examples of FIPS 180-4, and the system's own sha256sum for
// every size from 0 to 200 bytes and 2^k - 1, 2^k and 2^k + 1 up to 1 MiB,
// on the processor's SHA instructions and on the portable code.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/files.h"
#include "common/run_command.h"
#include "support/sha256.h"

namespace {

std::string digest_of(const std::string& text) {
  sha256_state state;
  sha256_add(&state, text.data(), text.size());
  char hex[65];
  sha256_finish(&state, hex);
  return hex;
}

TEST(Sha256, GivesTheStandardsExamples) {
  const std::pair<std::string, std::string> cases[] = {
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& [text, digest] : cases) {
    SCOPED_TRACE(text.substr(0, 20));
    EXPECT_EQ(digest_of(text), digest);
  }
}

class Sha256Files : public temp_dir_test {};

TEST_F(Sha256Files, AgreesWithSha256sumOnBothCodePaths) {
  std::string bytes;
  for (size_t i = 0; i < (1u << 20) + 1; ++i) {
    bytes += static_cast<char>((i * 2654435761u) >> 13);
  }
  write_file(path("data"), bytes);
  std::vector<std::string> sizes;
  for (int size = 0; size <= 200; ++size) {
    sizes.push_back(std::to_string(size));
  }
  for (int power = 8; power <= 20; ++power) {
    for (int off : {-1, 0, 1}) {
      sizes.push_back(std::to_string((1 << power) + off));
    }
  }
  std::string expected;
  std::string list;
  for (const std::string& size : sizes) {
    list += " " + size;
  }
  command_options options;
  options.directory = dir;
  command_result oracle = run_command(
      {"bash", "-c", "for n in" + list + "; do head -c $n data | sha256sum | cut -d' ' -f1; done"},
      options);
  ASSERT_EQ(oracle.status, 0) << oracle.err;
  for (const char* code : {"instructions", "portable"}) {
    SCOPED_TRACE(code);
    std::vector<std::string> argv = {SHA256_OF, path("data")};
    argv.insert(argv.end(), sizes.begin(), sizes.end());
    command_options forced = options;
    forced.program = SHA256_OF;
    if (std::string(code) == "portable") {
      forced.environment = {"PLACE_SHA256=portable"};
    } else {
      forced.environment = {"PLACE_SHA256"};
    }
    command_result result = run_command(argv, forced);
    ASSERT_EQ(result.status, 0) << result.err;
    std::string used = result.out.substr(result.out.rfind('\n', result.out.size() - 2) + 1);
    std::string digests = result.out.substr(0, result.out.size() - used.size());
    if (used != std::string(code) + "\n") {
      // A processor without the SHA instructions runs the portable code
      // alone: said, not hidden.
      ASSERT_STREQ(code, "instructions") << used;
      printf("this processor has no SHA instructions: their code path was not run\n");
      RecordProperty("not run", "the SHA instructions' code path");
    }
    EXPECT_TRUE(digests == oracle.out) << "the digests differ from sha256sum's";
  }
}

}  // namespace
