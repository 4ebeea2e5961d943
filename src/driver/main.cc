// Entry point of `place`.
#include "driver/driver.h"

int main(int argc, char** argv) {
  run_place(argc, argv);
}
