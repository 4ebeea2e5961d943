# Toolchain for a static build against musl (Debian's musl-tools): g++ with
# musl's headers and start-up files in place of glibc's. The product uses no
# C++ library, so nothing of libstdc++ is linked.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_CXX_COMPILER g++)
set(musl_specs /usr/lib/x86_64-linux-musl/musl-gcc.specs)
set(CMAKE_CXX_FLAGS_INIT "-specs=${musl_specs}")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
# A static executable, not a static PIE: musl's start-up files here are for
# the former.
set(CMAKE_POSITION_INDEPENDENT_CODE OFF)
