# Shared CMake helpers: warning flags for the project's own targets, static libraries that expose
# only their own folder, test registration, sub-folder discovery, and the report of a test suite
# that cannot be registered.

function(pravik_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wno-unused-parameter -Wno-missing-field-initializers)
  get_target_property(dir ${target} SOURCE_DIR)
  file(RELATIVE_PATH dir ${PROJECT_SOURCE_DIR} ${dir})
  # The tensor engine and the speech library set -Wshadow (with -Wconversion) in their own CMake.
  if(NOT dir MATCHES "^(tensor|transcribe)(/|$)")
    target_compile_options(${target} PRIVATE -Wshadow)
  endif()
  # GCC 12 reports maybe-uninitialized falsely inside moves of std::optional and std::variant.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${target} PRIVATE -Wno-maybe-uninitialized)
  endif()
  if(PRAVIK_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

# pravik_expose(TARGET): makes the headers of the current folder reachable as
# "<folder path from the repository root>/name.h" for TARGET and for every target that links it, and
# for no other. Each target gets an include root of its own in the build tree holding one link to its
# folder, so a target that uses another without naming it in its LIBS fails to compile.
function(pravik_expose target)
  file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  set(root ${PROJECT_BINARY_DIR}/include/${target})
  get_filename_component(parent ${root}/${rel} DIRECTORY)
  file(MAKE_DIRECTORY ${parent})
  if(NOT EXISTS ${root}/${rel})
    file(CREATE_LINK ${CMAKE_CURRENT_SOURCE_DIR} ${root}/${rel} SYMBOLIC)
  endif()
  target_include_directories(${target} PUBLIC ${root})
endfunction()

# pravik_library(NAME SOURCES ... [LIBS ...]): a library of the project that exposes only its own
# folder (see pravik_expose) and links exactly the targets it names. Static, unless
# PRAVIK_SHARED_LIBS is on (the sanitizer tree): there every test program that uses the application
# would otherwise carry its own instrumented copy of it, hundreds of megabytes each.
option(PRAVIK_SHARED_LIBS "Build the project's libraries as shared libraries" OFF)
function(pravik_library name)
  cmake_parse_arguments(A "" "" "SOURCES;LIBS" ${ARGN})
  if(PRAVIK_SHARED_LIBS)
    add_library(${name} SHARED ${A_SOURCES})
    # No <name>_EXPORTS definition: the objects compile as in the static build.
    set_target_properties(${name} PROPERTIES DEFINE_SYMBOL "")
  else()
    add_library(${name} STATIC ${A_SOURCES})
  endif()
  pravik_expose(${name})
  target_link_libraries(${name} PUBLIC ${A_LIBS})
  pravik_warnings(${name})
endfunction()

# pravik_test(NAME SOURCES ... [LIBS ...] [LABELS ...] [ENV ...] [LAUNCHER ...] [PROPERTIES k v ...]
#             [NEEDS_PAGES] [NOT_SANITIZED]):
# one GoogleTest program whose cases are listed when ctest runs. A test binary that needs a display
# or a service is wrapped through LAUNCHER (for example with_xvfb.sh or dbus-run-session). NEEDS_PAGES
# marks a program every case of which needs the pages: a tree built without them by design (the
# sanitizer tree) neither builds nor runs it, since each such program links the whole application.
# NOT_SANITIZED marks one every case of which cannot run under the sanitizers (their shadow memory
# overruns any address-space limit): a sanitized tree neither builds nor runs it. A case of either
# kind lives in such a program of its own, so that no tree lists a case it can only skip.
function(pravik_test name)
  if(NOT PRAVIK_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(A "NEEDS_PAGES;NOT_SANITIZED" "" "SOURCES;LIBS;LABELS;ENV;LAUNCHER;PROPERTIES" ${ARGN})
  # A quoted list among the PROPERTIES arrives here split into items, and discovery would then take
  # its second value for a property's name and drop it without a word (see below).
  list(LENGTH A_PROPERTIES n_props)
  math(EXPR odd_props "${n_props} % 2")
  if(odd_props)
    message(FATAL_ERROR "pravik_test(${name}): PROPERTIES takes pairs of a name and one value; "
                        "test discovery cannot pass a property several values")
  endif()
  if((A_NEEDS_PAGES AND NOT PRAVIK_BUILD_PAGES) OR (A_NOT_SANITIZED AND (PRAVIK_SANITIZE OR PRAVIK_FUZZ)))
    # The target stays (its folder may still add to it), out of the default build and unregistered.
    add_executable(${name} EXCLUDE_FROM_ALL ${A_SOURCES})
    target_link_libraries(${name} PRIVATE ${A_LIBS} GTest::gtest GTest::gtest_main GTest::gmock)
    target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
    return()
  endif()
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_LIBS} GTest::gtest GTest::gtest_main GTest::gmock)
  # Shared test helpers are included as "support/name.h".
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_compile_definitions(${name} PRIVATE PRAVIK_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
                                             PRAVIK_BINARY_DIR="${PROJECT_BINARY_DIR}")
  pravik_warnings(${name})
  # Test discovery passes properties on as one flat list, so a property cannot carry several
  # values: the environment goes through /usr/bin/env in front of the program, and several labels
  # become one comma-joined label (ctest -L/-LE match it by regular expression all the same).
  set(props "")
  set(launcher "")
  if(A_ENV)
    set(launcher /usr/bin/env ${A_ENV})
  endif()
  if(A_LAUNCHER)
    list(APPEND launcher ${A_LAUNCHER})
  endif()
  if(launcher)
    set_property(TARGET ${name} PROPERTY CROSSCOMPILING_EMULATOR ${launcher})
  endif()
  if(A_LABELS)
    string(REPLACE ";" "," labels "${A_LABELS}")
    list(APPEND props LABELS "${labels}")
  endif()
  list(APPEND props ${A_PROPERTIES})
  # A test whose name ends in "Role" is a child another test starts in a process of its own, with
  # the set-up it needs: on its own it has nothing to check, so it is not listed as a test.
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 TEST_FILTER "-*Role"
                       PROPERTIES ${props})
endfunction()

# Adds every immediate sub-folder that has a CMakeLists.txt, so parallel work needs no shared list.
function(pravik_add_subdirs)
  file(GLOB children LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT children)
  foreach(child ${children})
    if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${child} AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${child}/CMakeLists.txt)
      add_subdirectory(${child})
    endif()
  endforeach()
endfunction()

# pravik_fuzz(NAME SOURCES ... LIBS ...): a libFuzzer target fuzz_NAME whose seed corpus is the
# folder corpus/NAME beside it; built only in a fuzzing build (clang, PRAVIK_FUZZ=ON).
function(pravik_fuzz name)
  if(NOT PRAVIK_FUZZ)
    return()
  endif()
  cmake_parse_arguments(A "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(fuzz_${name} ${A_SOURCES})
  target_link_libraries(fuzz_${name} PRIVATE ${A_LIBS})
  target_include_directories(fuzz_${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests ${PROJECT_SOURCE_DIR}/tests/fuzz)
  target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
  set_property(GLOBAL APPEND PROPERTY PRAVIK_FUZZ_TARGETS fuzz_${name})
endfunction()

# pravik_suite_unavailable(NAME REASON): the test suite NAME cannot be registered because REASON (a
# tool, a package or an npm install is missing). On a developer's machine that is a status line and
# the build goes on without the suite; in CI (environment CI=true) or with PRAVIK_REQUIRE_ALL_SUITES
# on, configuring fails, so that no suite drops out of a CI run unnoticed.
option(PRAVIK_REQUIRE_ALL_SUITES "Fail configuring when a test suite cannot be registered" OFF)
function(pravik_suite_unavailable name reason)
  set(ci "$ENV{CI}")
  if(PRAVIK_REQUIRE_ALL_SUITES OR ci)
    message(FATAL_ERROR "${name} cannot be registered: ${reason}. Every suite must run here (CI=true or "
                        "PRAVIK_REQUIRE_ALL_SUITES=ON): install what is missing (scripts/bootstrap installs "
                        "the packages of .ci/packages.txt and the npm packages).")
  endif()
  message(STATUS "${name} is not registered: ${reason}.")
endfunction()

# pravik_e2e_test(NAME SCRIPT script TOOLS tool... PACKAGES text LABELS labels TIMEOUT seconds
#                 [ARGS arg...] [TARGETS target...] [MISSING text] [ENVIRONMENT var=value...]
#                 [COST seconds]):
# an end-to-end run of the real program, `script <the pravik executable> ARGS...`. It is registered
# in a build with tests, the program and every one of TARGETS; when one of TOOLS (or what MISSING
# names) is not installed, the suite is unavailable, and PACKAGES says which packages to install.
# LABELS is one comma-joined label, as pravik_test writes them. COST is about how long it runs,
# so that ctest starts the long ones first on a fresh tree (60 unless set).
# Each such script owns its display, sound server, session bus and home, so it runs beside other
# tests; the program, its display and the application it types into keep about two CPUs busy,
# which PROCESSORS books. A "latency" suite measures how soon the first words are kept, which a
# busy machine delays: it runs alone.
function(pravik_e2e_test name)
  cmake_parse_arguments(A "" "SCRIPT;PACKAGES;LABELS;TIMEOUT;MISSING;COST" "TOOLS;ARGS;TARGETS;ENVIRONMENT" ${ARGN})
  if(NOT PRAVIK_BUILD_TESTS OR NOT TARGET pravik)
    return()
  endif()
  foreach(target ${A_TARGETS})
    if(NOT TARGET ${target})
      return()
    endif()
  endforeach()
  pravik_missing_tools(missing ${A_TOOLS})
  if(A_MISSING)
    string(JOIN ", " missing ${missing} ${A_MISSING})
  endif()
  if(missing)
    pravik_suite_unavailable(${name} "${missing} not installed (packages ${A_PACKAGES})")
    return()
  endif()
  if(NOT A_COST)
    set(A_COST 60)
  endif()
  add_test(NAME ${name} COMMAND ${A_SCRIPT} $<TARGET_FILE:pravik> ${A_ARGS})
  set_tests_properties(${name} PROPERTIES LABELS "${A_LABELS}" TIMEOUT ${A_TIMEOUT} COST ${A_COST})
  if(A_LABELS MATCHES "(^|,)latency(,|$)")
    set_tests_properties(${name} PROPERTIES RUN_SERIAL TRUE)
  elseif(PRAVIK_SANITIZE)
    # The instrumented program does each step several times over.
    set_tests_properties(${name} PROPERTIES PROCESSORS 3)
  else()
    set_tests_properties(${name} PROPERTIES PROCESSORS 2)
  endif()
  if(A_ENVIRONMENT)
    set_tests_properties(${name} PROPERTIES ENVIRONMENT "${A_ENVIRONMENT}")
  endif()
endfunction()

# pravik_missing_tools(OUT tool...): the programs of the list that are not on this machine, joined
# by ", " (empty when every one is there). Each found program's path is in PRAVIK_TOOL_<name>, with
# the name's characters other than letters, digits and "_" made "_" (PRAVIK_TOOL_espeak_ng).
function(pravik_missing_tools out)
  set(missing "")
  foreach(tool ${ARGN})
    string(MAKE_C_IDENTIFIER "PRAVIK_TOOL_${tool}" var)
    find_program(${var} ${tool})
    if(NOT ${var})
      list(APPEND missing ${tool})
    endif()
  endforeach()
  string(REPLACE ";" ", " missing "${missing}")
  set(${out} "${missing}" PARENT_SCOPE)
endfunction()

# pravik_kde_desktop_missing(OUT): what a headless KDE Plasma session of tests/platform/wayland/
# with_kwin.sh needs beyond the programs on PATH (the portal backend in its libexec folder and Qt's
# Wayland platform plugin), joined by ", "; empty when everything is there.
function(pravik_kde_desktop_missing out)
  set(missing "")
  find_program(PRAVIK_TOOL_portal_kde xdg-desktop-portal-kde
               PATHS /usr/lib/${CMAKE_LIBRARY_ARCHITECTURE}/libexec /usr/libexec NO_DEFAULT_PATH)
  if(NOT PRAVIK_TOOL_portal_kde)
    list(APPEND missing xdg-desktop-portal-kde)
  endif()
  if(NOT EXISTS /usr/libexec/xdg-desktop-portal)
    list(APPEND missing xdg-desktop-portal)
  endif()
  if(NOT EXISTS /usr/lib/${CMAKE_LIBRARY_ARCHITECTURE}/qt5/plugins/platforms/libqwayland-generic.so)
    list(APPEND missing "Qt's Wayland platform plugin")
  endif()
  string(REPLACE ";" ", " missing "${missing}")
  set(${out} "${missing}" PARENT_SCOPE)
endfunction()
