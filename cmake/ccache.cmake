# Compiles through ccache when it is installed. The launcher sets the
# sloppiness that lets ccache cache compiles using precompiled headers (without
# it every such compile is uncacheable), and a base folder so that checkouts
# side by side, with their build folders inside them, share one cache.
option(TELVORO_CCACHE "Compile through ccache when it is installed" ON)
find_program(CCACHE_PROGRAM ccache)
if(NOT TELVORO_CCACHE OR NOT CCACHE_PROGRAM)
  return()
endif()

if(DEFINED ENV{CCACHE_BASEDIR})
  set(ccache_basedir $ENV{CCACHE_BASEDIR})
else()
  get_filename_component(ccache_basedir ${PROJECT_SOURCE_DIR} DIRECTORY)
endif()
set(TELVORO_CCACHE_BASEDIR ${ccache_basedir} CACHE PATH
  "Paths under this folder are hashed relative to the build folder, so checkouts share cache entries")

# A shell script rather than `cmake -E env`: it starts in a millisecond, the
# other in tens, once per compile.
set(ccache_launcher ${PROJECT_BINARY_DIR}/ccache-launcher)
file(CONFIGURE OUTPUT ${ccache_launcher} @ONLY CONTENT [=[#!/bin/sh
CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
CCACHE_BASEDIR='@TELVORO_CCACHE_BASEDIR@'
CCACHE_NOHASHDIR=1
export CCACHE_SLOPPINESS CCACHE_BASEDIR CCACHE_NOHASHDIR
exec '@CCACHE_PROGRAM@' "$@"
]=])
file(CHMOD ${ccache_launcher} PERMISSIONS
  OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CMAKE_CXX_COMPILER_LAUNCHER ${ccache_launcher})
