# Finds the C++ libraries the build needs. When some are missing, configuring
# stops with one message that names each of them and the packages that
# provide it on Debian and Ubuntu, Fedora, and Homebrew, instead of stopping
# at the first one.

set(dududura_missing "")

# dududura_require(PACKAGE DEBIAN FEDORA HOMEBREW [find_package arguments...])
macro(dududura_require package debian fedora homebrew)
  find_package(${package} ${ARGN} QUIET)
  if(NOT ${package}_FOUND)
    string(APPEND dududura_missing
           "\n  ${package}: Debian/Ubuntu ${debian}, Fedora ${fedora}, Homebrew ${homebrew}")
  endif()
endmacro()

dududura_require(nlohmann_json nlohmann-json3-dev json-devel nlohmann-json 3)
dududura_require(spdlog "libspdlog-dev libfmt-dev" "spdlog-devel fmt-devel" "spdlog fmt")
dududura_require(absl libabsl-dev abseil-cpp-devel abseil)
dududura_require(simdjson libsimdjson-dev simdjson-devel simdjson)
if(DUDUDURA_BUILD_TOOLS)
  dududura_require(CLI11 libcli11-dev cli11-devel cli11 CONFIG)
  dududura_require(ZLIB zlib1g-dev zlib-devel zlib)
endif()
if(DUDUDURA_BUILD_TESTS)
  dududura_require(GTest libgtest-dev gtest-devel googletest)
endif()

if(dududura_missing)
  message(FATAL_ERROR
          "dududura needs these C++ libraries, which were not found:${dududura_missing}\n"
          "Install them (on Debian and Ubuntu: sudo apt-get install <packages>), or set "
          "CMAKE_PREFIX_PATH to where they are installed, then build again.")
endif()
