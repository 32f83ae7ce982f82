# What the core links for logging, and, with DUDUDURA_PORTABLE, static
# replacements for the shared libraries of the build machine, so that the
# module and the command need no C++ library beyond libstdc++ where they are
# installed:
#   - spdlog and fmt in their header-only forms (Debian ships no archives);
#   - abseil's archives instead of its shared libraries;
#   - zlib's archive (ZLIB_USE_STATIC_LIBS, read by FindZLIB).
# simdjson exists only as a shared library here: tools/wheels.sh grafts it
# into the wheel.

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

# Point every imported abseil library at its archive.
get_directory_property(dududura_imported IMPORTED_TARGETS)
foreach(target IN LISTS dududura_imported)
  if(NOT target MATCHES "^absl::")
    continue()
  endif()
  get_target_property(type ${target} TYPE)
  if(NOT type STREQUAL "SHARED_LIBRARY")
    continue()
  endif()
  get_target_property(configurations ${target} IMPORTED_CONFIGURATIONS)
  foreach(configuration IN LISTS configurations)
    get_target_property(location ${target} IMPORTED_LOCATION_${configuration})
    string(REGEX REPLACE "\\.so(\\.[0-9]+)*$" ".a" archive "${location}")
    if(NOT EXISTS "${archive}")
      message(FATAL_ERROR "DUDUDURA_PORTABLE: no static archive ${archive} for ${target}")
    endif()
    set_target_properties(${target} PROPERTIES
      IMPORTED_LOCATION_${configuration} "${archive}"
      IMPORTED_SONAME_${configuration} ""
      IMPORTED_NO_SONAME_${configuration} TRUE)
  endforeach()
endforeach()

set(ZLIB_USE_STATIC_LIBS ON)
