// Temporary directories and file helpers for tests.
#include "common/files.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>
#include <vector>

namespace {

// Removes everything below the directory open as `fd`, and closes it. Each
// entry is reached relative to its own directory, never by its whole path,
// so that a tree deeper than a path can name is removed too.
void remove_below(int fd) {
  // On success the stream owns `fd` and closedir closes it; only when fdopendir fails must it be
  // closed by hand.
  DIR* listing = fdopendir(fd);
  if (listing == nullptr) {
    close(fd);
    return;
  }
  while (const dirent* entry = readdir(listing)) {
    const char* name = entry->d_name;
    // Without AT_REMOVEDIR, unlinkat refuses directories, so what gets past this test is a
    // directory or an entry that could not be removed.
    if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0 || unlinkat(fd, name, 0) == 0) {
      continue;
    }
    // Made searchable first: a test may have locked its owner out.
    if (fchmodat(fd, name, 0700, 0) != 0 && errno == ENOENT) {
      continue;
    }
    // O_NOFOLLOW with O_DIRECTORY keeps the walk inside the tree: a symbolic link fails to open
    // instead of leading elsewhere. The recursive call takes over the descriptor and closes it.
    int below = openat(fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (below >= 0) {
      remove_below(below);
    }
    // Works only once the directory is empty, hence after the recursion.
    unlinkat(fd, name, AT_REMOVEDIR);
  }
  closedir(listing);
}

// The copies reachable_copy_of made, removed when the program ends.
struct reachable_copies {
  std::map<std::string, std::pair<std::string, std::string>> made;  // file: directory, copy
  ~reachable_copies() {
    for (const auto& [file, copy] : made) {
      unlink(copy.second.c_str());
      rmdir(copy.first.c_str());
    }
  }
};

// "/tmp/place-" + `kind` + "-XXXXXX", under $PLACE_TEST_DIR instead of /tmp
// where that is set (tools/mutate gives each run of the suite a directory
// of its own, so that it removes exactly what that run left).
std::string fresh_directory_pattern(const char* kind) {
  const char* parent = getenv("PLACE_TEST_DIR");
  return std::string(parent != nullptr && *parent != '\0' ? parent : "/tmp") + "/place-" + kind +
         "-XXXXXX";
}

}  // namespace

const std::string& reachable_copy_of(const std::string& file) {
  static reachable_copies copies;
  auto known = copies.made.find(file);
  if (known != copies.made.end()) {
    return known->second.second;
  }
  auto& [directory, copy] = copies.made[file];
  std::string pattern = fresh_directory_pattern("bin");
  if (mkdtemp(pattern.data()) == nullptr || chmod(pattern.c_str(), 0755) != 0) {
    ADD_FAILURE() << "could not make a directory for a copy of " << file;
    return copy;
  }
  directory = pattern;
  copy = directory + "/" + file.substr(file.rfind('/') + 1);
  write_file(copy, read_file(file), 0755);
  return copy;
}

std::string shell_quoted(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) {
    quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  }
  return quoted + "'";
}

bool running_as_root() {
  return geteuid() == 0;
}

void temp_dir_test::SetUp() {
  std::string pattern = fresh_directory_pattern("test");
  ASSERT_NE(mkdtemp(pattern.data()), nullptr);
  dir = pattern;
  ASSERT_EQ(chmod(pattern.c_str(), 0755), 0);
}

void temp_dir_test::TearDown() {
  if (HasFailure()) {
    printf("kept %s\n", dir.c_str());
    return;
  }
  clear_directory(dir);
  rmdir(dir.c_str());
}

void clear_directory(const std::string& directory) {
  // Restores the owner's access first, since a test may have removed it and the open below needs
  // it.
  chmod(directory.c_str(), 0700);
  int fd = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    remove_below(fd);
  }
}

file_info inspect(const std::string& path) {
  file_info info;
  struct stat status;
  // A failed lstat returns the defaults, with `exists` false.
  if (lstat(path.c_str(), &status) != 0) {
    return info;
  }
  info.exists = true;
  info.type = S_ISREG(status.st_mode)   ? 'f'
              : S_ISDIR(status.st_mode) ? 'd'
              : S_ISLNK(status.st_mode) ? 'l'
              : S_ISFIFO(status.st_mode) ? 'p'
                                          : '?';
  // Keeps the set-user-ID, set-group-ID and sticky bits along with the permissions, and drops the
  // file type.
  info.mode = status.st_mode & 07777;
  info.uid = status.st_uid;
  info.gid = status.st_gid;
  info.inode = status.st_ino;
  info.links = status.st_nlink;
  return info;
}

void write_file(const std::string& path, const std::string& contents, unsigned mode) {
  std::ofstream(path, std::ios::binary) << contents;
  // The temporary stream above is already flushed and closed here. Setting the mode explicitly
  // makes it independent of the umask and also applies it to a file that existed before.
  chmod(path.c_str(), mode);
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream contents;
  contents << in.rdbuf();
  return contents.str();
}

std::string octal(unsigned mode) {
  char text[16];
  // 0644 gives "0644" and 04755 gives "04755".
  snprintf(text, sizeof text, "0%o", mode);
  return text;
}

std::string list_directory(const std::string& directory) {
  std::vector<std::string> names;
  if (DIR* stream = opendir(directory.c_str())) {
    while (struct dirent* entry = readdir(stream)) {
      std::string name = entry->d_name;
      if (name != "." && name != "..") {
        names.push_back(name);
      }
    }
    closedir(stream);
  }
  // readdir promises no order, so sorting is what lets tests compare the result with a fixed
  // string.
  std::sort(names.begin(), names.end());
  std::string listed;
  for (const std::string& name : names) {
    listed += (listed.empty() ? "" : " ") + name;
  }
  return listed;
}
