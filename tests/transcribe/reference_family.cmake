# Shared by the family test folders: the Python that runs the PyTorch references, and the whole
# set of tests of an encoder family held to its reference in tools/<family>.

# A Python 3 with torch and numpy into `out` (empty when there is none). Debian's python3-torch is
# under /usr/bin, which need not be the first python3 on the PATH.
function(pravik_torch_python out)
  set(found "")
  find_program(pravik_python_on_path NAMES python3)
  foreach(candidate ${pravik_python_on_path} /usr/bin/python3)
    if(candidate AND NOT found)
      execute_process(COMMAND ${candidate} -c "import torch, numpy" RESULT_VARIABLE rc OUTPUT_QUIET ERROR_QUIET)
      if(rc EQUAL 0)
        set(found ${candidate})
      endif()
    endif()
  endforeach()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

# The Python that runs FAMILY's reference into `out`; empty when the family is not built or tests
# are off, or when there is none (the family's suite is then reported unavailable).
function(pravik_family_python out family)
  set(${out} "" PARENT_SCOPE)
  if(NOT TARGET transcribe_${family} OR NOT TARGET transcribe_core OR NOT PRAVIK_BUILD_TESTS)
    return()
  endif()
  pravik_torch_python(python)
  if(NOT python)
    pravik_suite_unavailable(${family}_model_tests
                             "no Python 3 with torch and numpy (packages python3-torch, python3-numpy)")
    return()
  endif()
  set(${out} ${python} PARENT_SCOPE)
endfunction()

# pravik_reference_family_tests(FAMILY): a set-up test writes the test models and the reference
# outputs into <build>/<family>_fixtures (too large to commit; tests/fixtures/<family>/goldens.json
# holds their digests), required by model_test.cpp; a second set-up test writes the released
# geometry once (its stamp skips the work when the tool has not changed), required by
# real_test.cpp; program_test.cpp runs the program itself with a test model in its models folder.
function(pravik_reference_family_tests family)
  pravik_family_python(python ${family})
  if(NOT python)
    return()
  endif()
  set(dir ${PROJECT_BINARY_DIR}/${family}_fixtures)
  set(maker ${PROJECT_SOURCE_DIR}/tools/${family}/make_${family}_fixtures.py)
  set(speech ${PROJECT_SOURCE_DIR}/tests/fixtures/whisper/speech_en.wav)
  set(source ${PROJECT_SOURCE_DIR}/transcribe/${family})

  add_test(NAME ${family}_make_fixtures
    COMMAND ${PROJECT_SOURCE_DIR}/scripts/reuse-fixtures ${dir} ${python} ${maker} --fixtures ${PROJECT_SOURCE_DIR}/tests/fixtures/${family} --speech ${speech}
            --out ${dir} --check)
  # COST: the family's tests wait for this step, so it starts among the first.
  set_tests_properties(${family}_make_fixtures PROPERTIES FIXTURES_SETUP ${family}_models TIMEOUT 900
                       LABELS ${family} COST 300)
  add_test(NAME ${family}_make_released_fixtures
    COMMAND ${python} ${maker} --real-model ${dir}/real-f16.gguf --speech ${speech} --out ${dir})
  set_tests_properties(${family}_make_released_fixtures PROPERTIES FIXTURES_SETUP ${family}_released
                       TIMEOUT 900 LABELS ${family} RUN_SERIAL TRUE)

  foreach(suite model:model_test.cpp:models released:real_test.cpp:released)
    string(REPLACE ":" ";" parts ${suite})
    list(GET parts 0 kind)
    list(GET parts 1 file)
    list(GET parts 2 fixture)
    set(target ${family}_${kind}_tests)
    add_executable(${target} ${file})
    target_link_libraries(${target} PRIVATE transcribe_families GTest::gtest GTest::gtest_main)
    target_include_directories(${target} PRIVATE ${source})
    target_compile_definitions(${target} PRIVATE PRAVIK_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
                                                 PRAVIK_BINARY_DIR="${PROJECT_BINARY_DIR}")
    pravik_warnings(${target})
    gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                         PROPERTIES FIXTURES_REQUIRED ${family}_${fixture} LABELS ${family} TIMEOUT 600)
  endforeach()

  if(TARGET pravik)
    pravik_test(${family}_program_tests
      SOURCES program_test.cpp
      LIBS transcribe_families
      LABELS ${family}
      PROPERTIES FIXTURES_REQUIRED ${family}_models TIMEOUT 300)
    if(TARGET ${family}_program_tests)
      target_include_directories(${family}_program_tests PRIVATE ${source})
      target_compile_definitions(${family}_program_tests PRIVATE PRAVIK_EXECUTABLE="$<TARGET_FILE:pravik>")
      add_dependencies(${family}_program_tests pravik)
    endif()
  endif()
endfunction()

# pravik_goldens_family_tests(FAMILY [SETUP_TIMEOUT seconds] [PROGRAM script args...]): a set-up test
# runs tools/<family>/make_<family>_fixtures.py, which writes the test models and reference outputs
# into <build>/<family>_fixtures and checks them against tests/fixtures/<family>/goldens.json;
# model_test.cpp requires it. With PROGRAM the whole program runs: `script` is given its path and
# then the arguments.
function(pravik_goldens_family_tests family)
  cmake_parse_arguments(arg "" "SETUP_TIMEOUT" "PROGRAM" ${ARGN})
  pravik_family_python(python ${family})
  if(NOT python)
    return()
  endif()
  if(NOT arg_SETUP_TIMEOUT)
    set(arg_SETUP_TIMEOUT 900)
  endif()
  add_test(NAME ${family}_make_fixtures
    COMMAND ${PROJECT_SOURCE_DIR}/scripts/reuse-fixtures ${PROJECT_BINARY_DIR}/${family}_fixtures
            ${python} ${PROJECT_SOURCE_DIR}/tools/${family}/make_${family}_fixtures.py
            --wav ${PROJECT_SOURCE_DIR}/tests/fixtures/whisper/speech_en.wav
            --goldens ${PROJECT_SOURCE_DIR}/tests/fixtures/${family}/goldens.json
            --out ${PROJECT_BINARY_DIR}/${family}_fixtures --check)
  # COST: the family's tests wait for this step, so it starts among the first.
  set_tests_properties(${family}_make_fixtures PROPERTIES FIXTURES_SETUP ${family}_models
                       TIMEOUT ${arg_SETUP_TIMEOUT} LABELS ${family} COST 300)

  set(target ${family}_model_tests)
  add_executable(${target} model_test.cpp)
  target_link_libraries(${target} PRIVATE transcribe_families GTest::gtest GTest::gtest_main)
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/transcribe/${family})
  target_compile_definitions(${target} PRIVATE PRAVIK_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
                                               PRAVIK_BINARY_DIR="${PROJECT_BINARY_DIR}")
  pravik_warnings(${target})
  gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                       PROPERTIES FIXTURES_REQUIRED ${family}_models LABELS ${family} TIMEOUT 600)

  if(arg_PROGRAM AND TARGET pravik)
    list(POP_FRONT arg_PROGRAM script)
    add_test(NAME ${family}_transcribe_file COMMAND /bin/sh ${script} $<TARGET_FILE:pravik> ${arg_PROGRAM})
    set_tests_properties(${family}_transcribe_file PROPERTIES FIXTURES_REQUIRED ${family}_models
                         LABELS ${family} TIMEOUT 300)
  endif()
endfunction()
