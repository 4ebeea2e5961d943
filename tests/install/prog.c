/* A program to install, built with debugging symbols so stripping shows. */
#include <stdio.h>

int main(void) {
  puts("installed");
  return 0;
}
