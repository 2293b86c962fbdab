# How much the compiler and linker do beyond the machine code.
#
# Debug information is line tables only (-g1): enough for backtraces,
# profilers and valgrind's reports to name functions, files and lines, and the
# machine code is the same as with -g (GCC's debug level never changes code
# generation). Full variable and type information cost a third of a product
# file's compile time and twice its memory; a build for stepping through code
# in a debugger is the Debug build type.
add_compile_options($<$<CONFIG:RelWithDebInfo>:-g1>)

# lld links a test binary in a second where the default linker takes ten;
# without it the default linker is used.
include(CheckLinkerFlag)
check_linker_flag(CXX "-fuse-ld=lld" MORVEL_HAVE_LLD)
if(MORVEL_HAVE_LLD)
  add_link_options(-fuse-ld=lld)
endif()
