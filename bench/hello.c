/* The start-up yardstick: a C program that prints one line. */
#include <stdio.h>

int main(void) {
  puts("Vorn plenkit 3.12");
  return 0;
}
