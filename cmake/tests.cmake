# devicetools_test(<name> SOURCES <files...> LIBS <targets...>)
#
# Builds one GoogleTest program and registers its tests with CTest.
# Suites whose name ends in "AsNobody" run code as an unprivileged user
# and need root to get there, those ending in "AsRoot" need root
# themselves: both carry the label "root". Suites whose
# name ends in "OnDisplay" need an X display and carry the label "display".
function(devicetools_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gtest_main Threads::Threads)
  # Listing the tests runs the program right after it is built (a cross
  # build therefore needs the ARM emulator registered with binfmt_misc).
  # Listing at test time instead breaks when a build directory is
  # configured again, with this version of CMake.
  gtest_discover_tests(${name}
    TEST_FILTER "-*AsNobody.*:*AsRoot.*:*OnDisplay.*"
    DISCOVERY_TIMEOUT 60)
  gtest_discover_tests(${name}
    TEST_FILTER "*AsNobody.*:*AsRoot.*"
    PROPERTIES LABELS root
    DISCOVERY_TIMEOUT 60)
  gtest_discover_tests(${name}
    TEST_FILTER "*OnDisplay.*"
    PROPERTIES LABELS display
    DISCOVERY_TIMEOUT 60)
endfunction()

# The test tree's fixed key pairs (updater/tests/keys), copied into the
# build tree with the secret keys private to their owner: a checkout gives
# them the umask's mode, and a secret key file that others may read is
# refused. Tests, benchmarks and the demonstration take them from here.
set(DEVICETOOLS_TEST_KEYS_DIR ${PROJECT_BINARY_DIR}/test-keys)
file(GLOB devicetools_test_secret_keys ${PROJECT_SOURCE_DIR}/updater/tests/keys/*.sec)
file(GLOB devicetools_test_public_keys ${PROJECT_SOURCE_DIR}/updater/tests/keys/*.pub)
file(COPY ${devicetools_test_secret_keys} DESTINATION ${DEVICETOOLS_TEST_KEYS_DIR}
     FILE_PERMISSIONS OWNER_READ OWNER_WRITE)
file(COPY ${devicetools_test_public_keys} DESTINATION ${DEVICETOOLS_TEST_KEYS_DIR}
     FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             ${devicetools_test_secret_keys} ${devicetools_test_public_keys})
