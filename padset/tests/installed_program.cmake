# Installs the development component of a build into a fresh prefix, then builds
# and runs a C program against it with the flags that the installed
# pkg-config file gives.
#
# Variables: BUILD_DIR, WORK_DIR, SOURCE, C_COMPILER, C_FLAGS (extra flags,
# may be empty), PKG_CONFIG, LIBDIR (relative library directory).

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    string(REPLACE ";" " " command "${ARGN}")
    message(FATAL_ERROR "${command}\nexit: ${rc}\n${out}${err}")
  endif()
  set(run_output "${out}" PARENT_SCOPE)
endfunction()

set(prefix "${WORK_DIR}/prefix")
file(REMOVE_RECURSE "${WORK_DIR}")
file(MAKE_DIRECTORY "${WORK_DIR}")

run("${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${prefix}" --component dev)
foreach(file include/padset.h include/mediagraph.h ${LIBDIR}/libpadset.a
             ${LIBDIR}/libmediagraph.a ${LIBDIR}/pkgconfig/padset.pc)
  if(NOT EXISTS "${prefix}/${file}")
    message(FATAL_ERROR "not installed: ${file}")
  endif()
endforeach()

# Only the installed .pc file: neither the host's nor the target's.
set(ENV{PKG_CONFIG_LIBDIR} "${prefix}/${LIBDIR}/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
unset(ENV{PKG_CONFIG_SYSROOT_DIR})
run("${PKG_CONFIG}" --cflags --libs padset)
string(STRIP "${run_output}" pc_flags)
separate_arguments(pc_flags UNIX_COMMAND "${pc_flags}")
separate_arguments(extra_flags UNIX_COMMAND "${C_FLAGS}")

run("${C_COMPILER}" -std=c11 -pedantic -Wall -Wextra -Werror ${extra_flags} "${SOURCE}" ${pc_flags}
    -o "${WORK_DIR}/installed_program")
run("${WORK_DIR}/installed_program")
message(STATUS "installed C program built and ran")
