# Compiles go through ccache when it is installed, so that a clean build
# whose sources were compiled before (another clone on this machine, a fresh
# build folder) takes the objects from the cache: SQLCipher's amalgamation
# and whisper.cpp/ggml above all, which only change with their version.
#
# The settings travel with every call instead of living in the machine's
# ccache configuration:
# - paths under the source folder are hashed relative to the build folder
#   and the build folder itself is left out of the hash, so clones in other
#   folders share their hits;
# - the precompiled test headers may be cached (see cmake/testing.cmake),
#   which needs the sloppiness ccache documents for them. No source here uses
#   __DATE__ or __TIME__.
#
# A launcher given when configuring is kept as it is; an empty one builds
# without ccache.
find_program(MORVEL_CCACHE ccache)
find_program(MORVEL_ENV env)
if(MORVEL_CCACHE AND MORVEL_ENV
   AND NOT DEFINED CMAKE_C_COMPILER_LAUNCHER AND NOT DEFINED CMAKE_CXX_COMPILER_LAUNCHER)
  set(morvel_ccache_launcher
    "${MORVEL_ENV}" "CCACHE_BASEDIR=${PROJECT_SOURCE_DIR}" CCACHE_NOHASHDIR=1
    CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
    "${MORVEL_CCACHE}")
  set(CMAKE_C_COMPILER_LAUNCHER ${morvel_ccache_launcher})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${morvel_ccache_launcher})
endif()
