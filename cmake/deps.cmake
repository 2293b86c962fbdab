# Third-party libraries. Debian's come through find_package/pkg-config; the
# rest are built here from the sources scripts/install-deps.sh fetched.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
pkg_check_modules(LIBSECRET REQUIRED IMPORTED_TARGET libsecret-1)

function(morvel_require_dep path what)
  if(NOT EXISTS "${path}")
    message(FATAL_ERROR "${what} is missing at ${path}; run scripts/install-deps.sh first")
  endif()
endfunction()

# SQLCipher: the amalgamation, built with the features the index relies on.
set(SQLCIPHER_DIR "${MORVEL_DEPS_DIR}/sqlcipher-6.0.0/deps/sqlcipher-amalgamation")
morvel_require_dep("${SQLCIPHER_DIR}/sqlite3.c" "the SQLCipher amalgamation")
add_library(sqlcipher STATIC "${SQLCIPHER_DIR}/sqlite3.c")
target_include_directories(sqlcipher SYSTEM PUBLIC "${SQLCIPHER_DIR}")
target_compile_definitions(sqlcipher PUBLIC
  SQLITE_HAS_CODEC SQLITE_TEMP_STORE=2 SQLITE_THREADSAFE=1
  PRIVATE
  HAVE_STDINT_H=1 HAVE_USLEEP=1 SQLCIPHER_CRYPTO_OPENSSL
  SQLITE_EXTRA_INIT=sqlcipher_extra_init SQLITE_EXTRA_SHUTDOWN=sqlcipher_extra_shutdown
  SQLITE_ENABLE_FTS5 SQLITE_ENABLE_RTREE SQLITE_ENABLE_DBSTAT_VTAB SQLITE_ENABLE_STAT4
  # SQLCipher would otherwise print its own messages (a wrong key's "hmac
  # check failed") on standard error, outside the agent's scrubbed log; its
  # level is a process-wide variable, so it is not set per connection either.
  SQLCIPHER_OMIT_DEFAULT_LOGGING)
target_compile_options(sqlcipher PRIVATE -w -O2)
target_link_libraries(sqlcipher PUBLIC OpenSSL::Crypto Threads::Threads ${CMAKE_DL_LIBS} m)

# sqlite-vec ships as a loadable object only; we link it and declare its entry.
set(SQLITE_VEC_SO "${MORVEL_DEPS_DIR}/sqlite-vec-0.1.9/vec0.so")
morvel_require_dep("${SQLITE_VEC_SO}" "sqlite-vec")
add_library(sqlite_vec SHARED IMPORTED GLOBAL)
# Without a SONAME the object is linked by its full path, which becomes its
# DT_NEEDED entry (a -l name would not find "vec0.so").
set_target_properties(sqlite_vec PROPERTIES IMPORTED_LOCATION "${SQLITE_VEC_SO}")
target_link_libraries(sqlite_vec INTERFACE m)

# BLAKE3 from its official C sources.
set(BLAKE3_DIR "${MORVEL_DEPS_DIR}/blake3-1.3.1")
morvel_require_dep("${BLAKE3_DIR}/blake3.c" "the BLAKE3 sources")
add_library(blake3 STATIC
  "${BLAKE3_DIR}/blake3.c" "${BLAKE3_DIR}/blake3_dispatch.c" "${BLAKE3_DIR}/blake3_portable.c"
  "${BLAKE3_DIR}/blake3_sse2_x86-64_unix.S" "${BLAKE3_DIR}/blake3_sse41_x86-64_unix.S"
  "${BLAKE3_DIR}/blake3_avx2_x86-64_unix.S" "${BLAKE3_DIR}/blake3_avx512_x86-64_unix.S")
target_include_directories(blake3 SYSTEM PUBLIC "${BLAKE3_DIR}")
target_compile_options(blake3 PRIVATE -w -O3)
