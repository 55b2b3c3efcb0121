# devicetools_memcheck(<test target>)
#
# Gives a test program what it needs to run a real program under
# valgrind's memcheck: MEMCHECK_PROGRAM (valgrind's path, or "" where
# memcheck cannot run here), MEMCHECK_SKIP_REASON (why not) and
# MEMCHECK_OPTIONS (space-separated). With these options valgrind exits
# with 99 on any memory error and on any leak that is definitely or
# indirectly lost; no suppressions are needed for the system's libraries.
find_program(VALGRIND_PROGRAM valgrind)
if(CMAKE_CROSSCOMPILING)
  set(DEVICETOOLS_MEMCHECK_SKIP "the test programs are built for another machine than valgrind")
elseif(DEVICETOOLS_SANITIZE)
  set(DEVICETOOLS_MEMCHECK_SKIP "valgrind cannot run programs built with AddressSanitizer")
elseif(NOT VALGRIND_PROGRAM)
  set(DEVICETOOLS_MEMCHECK_SKIP "valgrind is not installed")
else()
  set(DEVICETOOLS_MEMCHECK_SKIP "")
endif()

function(devicetools_memcheck target)
  if(DEVICETOOLS_MEMCHECK_SKIP)
    set(program "")
  else()
    set(program "${VALGRIND_PROGRAM}")
  endif()
  target_compile_definitions(${target} PRIVATE
    MEMCHECK_PROGRAM="${program}"
    MEMCHECK_SKIP_REASON="${DEVICETOOLS_MEMCHECK_SKIP}"
    MEMCHECK_OPTIONS="--tool=memcheck --error-exitcode=99 --leak-check=full --show-leak-kinds=definite,indirect --errors-for-leak-kinds=definite,indirect --track-origins=yes --child-silent-after-fork=yes")
endfunction()
