# What the core links for logging, and, with DUDUDURA_PORTABLE, fewer shared
# libraries of the build machine, for wheels that run on other machines:
#   - spdlog and fmt in their header-only forms (Debian ships no archives);
#   - zlib's archive (ZLIB_USE_STATIC_LIBS, read by FindZLIB): auditwheel
#     would leave libz.so.1 to the target machine, which may lack it.
# abseil (whose Debian archives are not position-independent, so they cannot
# go into the module) and simdjson (shared only) stay shared: tools/wheels.sh
# copies them into the wheel with auditwheel.

if(NOT DUDUDURA_PORTABLE)
  set(DUDUDURA_SPDLOG spdlog::spdlog)
  return()
endif()

# spdlog's own header-only target links the shared fmt: build ours.
add_library(dududura_spdlog INTERFACE)
get_target_property(spdlog_includes spdlog::spdlog_header_only
                    INTERFACE_INCLUDE_DIRECTORIES)
if(spdlog_includes)
  target_include_directories(dududura_spdlog SYSTEM INTERFACE ${spdlog_includes})
endif()
target_compile_definitions(dududura_spdlog INTERFACE SPDLOG_FMT_EXTERNAL)
find_package(Threads REQUIRED)
target_link_libraries(dududura_spdlog INTERFACE fmt::fmt-header-only Threads::Threads)
set(DUDUDURA_SPDLOG dududura_spdlog)

set(ZLIB_USE_STATIC_LIBS ON)
