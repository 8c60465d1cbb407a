# The benches' targets. Numbers are printed, never asserted, so a bench is only built, never
# registered as a test.

# pravik_bench_torch_python(OUT): a Python 3 with torch and numpy (python3 on the path first, then
# /usr/bin/python3), or empty when there is none; looked for once and kept in the cache.
function(pravik_bench_torch_python out)
  if(NOT DEFINED CACHE{PRAVIK_BENCH_TORCH_PYTHON})
    set(found "")
    foreach(candidate python3 /usr/bin/python3)
      if(NOT found)
        execute_process(COMMAND ${candidate} -c "import torch, numpy" RESULT_VARIABLE rc OUTPUT_QUIET ERROR_QUIET)
        if(rc EQUAL 0)
          set(found ${candidate})
        endif()
      endif()
    endforeach()
    set(PRAVIK_BENCH_TORCH_PYTHON "${found}" CACHE STRING "A Python with torch for the benches' model writers")
  endif()
  set(${out} "${PRAVIK_BENCH_TORCH_PYTHON}" PARENT_SCOPE)
endfunction()

# pravik_bench(NAME SOURCES src... [NEEDS target...] [LIBS lib...] [BENCHMARK | BENCHMARK_MAIN]
#              [INCLUDES dir...] [DEFINES def...] [SOURCE_DIR] [BINARY_DIR]): the bench NAME, built
# with the project's warnings when every NEEDS target is. BENCHMARK links Google Benchmark,
# BENCHMARK_MAIN its main() too; SOURCE_DIR and BINARY_DIR give it PRAVIK_SOURCE_DIR and
# PRAVIK_BINARY_DIR.
function(pravik_bench name)
  cmake_parse_arguments(A "BENCHMARK;BENCHMARK_MAIN;SOURCE_DIR;BINARY_DIR" "" "SOURCES;NEEDS;LIBS;INCLUDES;DEFINES"
                        ${ARGN})
  foreach(needed IN LISTS A_NEEDS)
    if(NOT TARGET ${needed})
      return()
    endif()
  endforeach()
  if(A_BENCHMARK OR A_BENCHMARK_MAIN)
    find_package(benchmark REQUIRED)
    list(APPEND A_LIBS benchmark::benchmark)
    if(A_BENCHMARK_MAIN)
      list(APPEND A_LIBS benchmark::benchmark_main)
    endif()
  endif()
  add_executable(${name} ${A_SOURCES})
  if(A_INCLUDES)
    target_include_directories(${name} PRIVATE ${A_INCLUDES})
  endif()
  target_link_libraries(${name} PRIVATE ${A_LIBS})
  if(A_SOURCE_DIR)
    list(APPEND A_DEFINES PRAVIK_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  endif()
  if(A_BINARY_DIR)
    list(APPEND A_DEFINES PRAVIK_BINARY_DIR="${PROJECT_BINARY_DIR}")
  endif()
  if(A_DEFINES)
    target_compile_definitions(${name} PRIVATE ${A_DEFINES})
  endif()
  pravik_warnings(${name})
endfunction()

# pravik_family_bench(FAMILY [SOURCES src...] [PRIVATE_HEADERS] [SOURCE_DIR] [BINARY_DIR]
#                     [TORCH_PYTHON MACRO] [INCLUDES dir...] [LIBS lib...] [DEFINES def...]):
# bench_FAMILY for one model family of the speech library, built when the family and the core are
# (from FAMILY_bench.cpp unless SOURCES says otherwise). PRIVATE_HEADERS lets it include the
# family's own headers; SOURCE_DIR and BINARY_DIR give it PRAVIK_SOURCE_DIR and PRAVIK_BINARY_DIR;
# TORCH_PYTHON defines MACRO to a Python with torch, when there is one, for timing a reference.
function(pravik_family_bench family)
  cmake_parse_arguments(A "PRIVATE_HEADERS;SOURCE_DIR;BINARY_DIR" "TORCH_PYTHON" "SOURCES;INCLUDES;LIBS;DEFINES"
                        ${ARGN})
  if(NOT TARGET transcribe_${family} OR NOT TARGET transcribe_core)
    return()
  endif()
  if(NOT A_SOURCES)
    set(A_SOURCES ${family}_bench.cpp)
  endif()
  if(A_PRIVATE_HEADERS)
    list(PREPEND A_INCLUDES ${PROJECT_SOURCE_DIR}/transcribe/${family})
  endif()
  set(flags "")
  foreach(flag SOURCE_DIR BINARY_DIR)
    if(A_${flag})
      list(APPEND flags ${flag})
    endif()
  endforeach()
  if(A_TORCH_PYTHON)
    pravik_bench_torch_python(python)
    if(python)
      list(APPEND A_DEFINES ${A_TORCH_PYTHON}="${python}")
    endif()
  endif()
  pravik_bench(bench_${family} SOURCES ${A_SOURCES} INCLUDES ${A_INCLUDES} LIBS transcribe_families ${A_LIBS}
               DEFINES ${A_DEFINES} ${flags})
endfunction()

# pravik_encoder_rtf_bench(FAMILY): bench_FAMILY, the real-time factor of a 10 s input for one
# encoder family of the speech library, from the one shared source. The released-geometry model is
# written by the family's fixture maker when a Python with torch is found.
function(pravik_encoder_rtf_bench family)
  pravik_family_bench(${family} SOURCES ${PROJECT_SOURCE_DIR}/bench/encoder_rtf/encoder_rtf_bench.cpp
                      SOURCE_DIR BINARY_DIR DEFINES BENCH_FAMILY="${family}" TORCH_PYTHON BENCH_PYTHON)
endfunction()
