# Where the programs are built and installed. The agent finds each helper
# under its own name beside its own executable, so every program sits in one
# folder: build/bin in the build tree, bin/ in an installed copy. The build
# tree therefore runs as an installed copy does, with no helper variables.
#
#   PREFIX/bin                 the programs
#   PREFIX/lib                 libmorvel-echo and the libraries the helpers load
#   PREFIX/include             morvel_echo.h
#   PREFIX/share/morvel/places the places table (--places)
#   PREFIX/share/doc/morvel    the notices of what ships with it
set(MORVEL_PROGRAM_DIR "${CMAKE_BINARY_DIR}/bin")

# Libraries are installed into lib/ by this literal name (never a multiarch
# folder), so a program's RUNPATH "$ORIGIN/../lib" finds them.
set(MORVEL_INSTALL_LIB_DIR lib)
set(MORVEL_INSTALL_DOC_DIR share/doc/morvel)

# morvel_program(TARGET): a program of the system, or a shared library one
# of them loads: built into build/bin and installed into the layout above.
function(morvel_program target)
  set_target_properties(${target} PROPERTIES
    RUNTIME_OUTPUT_DIRECTORY "${MORVEL_PROGRAM_DIR}"
    LIBRARY_OUTPUT_DIRECTORY "${MORVEL_PROGRAM_DIR}")
  install(TARGETS ${target}
    RUNTIME DESTINATION bin
    LIBRARY DESTINATION ${MORVEL_INSTALL_LIB_DIR}
    PUBLIC_HEADER DESTINATION include)
endfunction()
