# Toolchain for a static build against musl (Debian's musl-tools). The
# product uses no C++ library, so nothing of libstdc++ is linked.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_CXX_COMPILER ${CMAKE_CURRENT_LIST_DIR}/musl-g++)
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
# A static executable, not a static PIE: musl's start-up files here are for
# the former.
set(CMAKE_POSITION_INDEPENDENT_CODE OFF)
