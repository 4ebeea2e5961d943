# Compiler settings shared by every target of the project.

# Warnings for everything we compile, tests included.
add_library(place_warnings INTERFACE)
target_compile_options(place_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wformat=2 -Wformat-security
  $<$<BOOL:${PLACE_WERROR}>:-Werror>)

# The product itself: plain procedural code that needs neither exceptions nor
# run-time type information, and must not pull in the C++ runtime's start-up.
add_library(place_product INTERFACE)
target_link_libraries(place_product INTERFACE place_warnings)
target_compile_options(place_product INTERFACE -fno-exceptions -fno-rtti)
