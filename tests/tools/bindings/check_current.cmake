# Runs the page-bindings generator into a scratch file and fails, showing the difference and the
# command that regenerates it, when the checked-in file is not the same byte for byte.
#   cmake -DGENERATOR=<program> -DCHECKED_IN=<bindings.ts> -DFRESH=<scratch file> -P check_current.cmake
file(REMOVE ${FRESH})
execute_process(COMMAND ${GENERATOR} ${FRESH} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "The page-bindings generator failed (exit status ${rc}).")
endif()
set(name pages/src/bridge/generated/bindings.ts)
if(NOT EXISTS ${CHECKED_IN})
  message(FATAL_ERROR "${name} is missing. Write it with:\n  cmake --build build --target pravik_page_bindings")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${CHECKED_IN} ${FRESH} RESULT_VARIABLE differs)
if(differs)
  find_program(DIFF diff)
  if(DIFF)
    execute_process(COMMAND ${DIFF} -u --label "${name} (checked in)" --label "${name} (from the command table)"
                            ${CHECKED_IN} ${FRESH})
  endif()
  message(FATAL_ERROR "${name} does not match the command table. Regenerate it with:\n"
                      "  cmake --build build --target pravik_page_bindings\n"
                      "and commit the result.")
endif()
file(REMOVE ${FRESH})
