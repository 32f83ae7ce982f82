# What the core links for logging, and, with DUDUDURA_PORTABLE, the portable
# wheels' way (tools/wheels.sh): the compiler is zig's clang for an old glibc
# (its toolchain file also points find_package at libraries built for that
# target from Debian's source packages, tools/portable-deps.sh), and every
# library is linked statically: zlib's archive (ZLIB_USE_STATIC_LIBS, read by
# FindZLIB), abseil, simdjson, fmt and spdlog, and zig's libc++. The module
# and the command then need nothing of a machine but glibc.

set(DUDUDURA_SPDLOG spdlog::spdlog)
if(NOT DUDUDURA_PORTABLE)
  return()
endif()

set(ZLIB_USE_STATIC_LIBS ON)
