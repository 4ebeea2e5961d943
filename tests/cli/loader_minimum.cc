// The least a dynamically linked program of this build does before its own
// first system call: it only sets the file-creation mask, as place does first.
#include <sys/stat.h>

int main() {
  umask(0);
}
