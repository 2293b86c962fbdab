# A library's, program's or test binary's files are compiled a few at a time
# as one unit (the UNITY_BUILD property, on for every target of ours): most of
# a file's compile time is the same headers and the same JSON and GoogleTest
# template code, and one unit parses and generates them once.
#
# CMake's own unit files name each file by its absolute path, so their text
# differs between two clones and ccache never reuses a unit compiled in the
# other clone. Ours name each file by its path from the project root, which
# every target has on its include path; the build below writes them and turns
# CMake's off.
#
# Left to compile alone: files outside the project or generated into the build
# folder, files with options of their own (COMPILE_OPTIONS), files marked
# SKIP_UNITY_BUILD_INCLUSION (their file-local names clash with a fellow's),
# and the one file a last batch would hold.

function(_morvel_unity_write target index files)
  list(LENGTH files count)
  if(count LESS 2)
    return()
  endif()
  set(text "/* Compiles these files of ${target} as one unit. */\n")
  foreach(file IN LISTS files)
    cmake_path(RELATIVE_PATH file BASE_DIRECTORY "${PROJECT_SOURCE_DIR}" OUTPUT_VARIABLE rel)
    string(APPEND text "#include \"${rel}\"\n")
  endforeach()
  get_target_property(bin ${target} BINARY_DIR)
  set(unit "${bin}/unity/${target}_${index}.cc")
  # Written only when its text changes, so a configure does not rebuild it.
  file(CONFIGURE OUTPUT "${unit}" CONTENT "${text}" @ONLY)
  set_source_files_properties(${files} TARGET_DIRECTORY ${target} PROPERTIES HEADER_FILE_ONLY ON)
  target_sources(${target} PRIVATE "${unit}")
endfunction()

function(_morvel_unity_target target)
  get_target_property(unity ${target} UNITY_BUILD)
  get_target_property(type ${target} TYPE)
  if(NOT unity OR NOT type MATCHES "^(STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|OBJECT_LIBRARY|EXECUTABLE)$")
    return()
  endif()
  set_target_properties(${target} PROPERTIES UNITY_BUILD OFF)
  # 8 unless the target says otherwise; 0 puts all its files in one unit.
  get_target_property(batch ${target} UNITY_BUILD_BATCH_SIZE)
  get_target_property(dir ${target} SOURCE_DIR)
  get_target_property(sources ${target} SOURCES)
  set(files "")
  set(index 0)
  foreach(src IN LISTS sources)
    if(NOT src MATCHES "\\.cc$")
      continue()
    endif()
    cmake_path(ABSOLUTE_PATH src BASE_DIRECTORY "${dir}" NORMALIZE OUTPUT_VARIABLE path)
    cmake_path(IS_PREFIX PROJECT_BINARY_DIR "${path}" NORMALIZE generated)
    cmake_path(IS_PREFIX PROJECT_SOURCE_DIR "${path}" NORMALIZE ours)
    get_source_file_property(skip "${path}" TARGET_DIRECTORY ${target} SKIP_UNITY_BUILD_INCLUSION)
    get_source_file_property(options "${path}" TARGET_DIRECTORY ${target} COMPILE_OPTIONS)
    if(generated OR NOT ours OR skip OR options)
      continue()
    endif()
    # A file in two targets would be left out of the other one's build.
    get_property(owner SOURCE "${path}" TARGET_DIRECTORY ${target} PROPERTY MORVEL_UNITY_OWNER)
    if(owner)
      message(FATAL_ERROR "${path} is in both ${owner} and ${target}; give one of them SKIP_UNITY_BUILD_INCLUSION")
    endif()
    set_property(SOURCE "${path}" TARGET_DIRECTORY ${target} PROPERTY MORVEL_UNITY_OWNER ${target})
    list(APPEND files "${path}")
    list(LENGTH files count)
    if(count EQUAL batch)
      _morvel_unity_write(${target} ${index} "${files}")
      math(EXPR index "${index} + 1")
      set(files "")
    endif()
  endforeach()
  _morvel_unity_write(${target} ${index} "${files}")
endfunction()

# Called once, after every folder is added.
function(morvel_unity_units dir)
  get_property(targets DIRECTORY "${dir}" PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target IN LISTS targets)
    _morvel_unity_target(${target})
  endforeach()
  get_property(subdirs DIRECTORY "${dir}" PROPERTY SUBDIRECTORIES)
  foreach(subdir IN LISTS subdirs)
    morvel_unity_units("${subdir}")
  endforeach()
endfunction()
