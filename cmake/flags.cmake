# Compiler settings shared by every target of the project.

# 64-bit file offsets in every build, so that 32-bit builds handle files past
# 2 GiB and 4 GiB like 64-bit ones.
add_compile_definitions(_FILE_OFFSET_BITS=64)

# Warnings for everything we compile, tests included.
add_library(place_warnings INTERFACE)
target_compile_options(place_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wformat=2 -Wformat-security
  $<$<BOOL:${PLACE_WERROR}>:-Werror>)

# The product itself: plain procedural code that needs neither exceptions nor
# run-time type information, and no C++ library header at all, so that it
# builds on any C library.
add_library(place_product INTERFACE)
target_link_libraries(place_product INTERFACE place_warnings)
target_compile_options(place_product INTERFACE -fno-exceptions -fno-rtti -nostdinc++)

# The protections of Debian's hardened build flags: the tool runs as root in
# every `make install`.
if(PLACE_HARDENING)
  include(CheckPIESupported)
  check_pie_supported()
  if(NOT DEFINED CMAKE_POSITION_INDEPENDENT_CODE)
    set(CMAKE_POSITION_INDEPENDENT_CODE ON)
  endif()
  target_compile_options(place_product INTERFACE
    -fstack-protector-strong -fstack-clash-protection -fcf-protection
    $<$<NOT:$<CONFIG:Debug>>:-D_FORTIFY_SOURCE=2>)
  target_link_options(place_product INTERFACE -Wl,-z,relro -Wl,-z,now)
endif()
