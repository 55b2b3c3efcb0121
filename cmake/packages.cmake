# Debian packages made by cpack from the install components: "devicetools"
# holds the programs (component runtime), "devicetools-dev" the static
# libraries, headers and pkg-config file (component dev). The version is
# the project's; the packages' architecture is the target's, so that a
# cross build gives packages for the device. scripts/package makes them.

if(NOT CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  message(FATAL_ERROR "Debian packages install into /usr: configure with -DCMAKE_INSTALL_PREFIX=/usr")
endif()

set(DEVICETOOLS_PACKAGE_CONTACT "Device tools maintainers <devicetools@example.org>"
    CACHE STRING "Maintainer of the Debian packages, as \"Name <address>\"")
set(DEVICETOOLS_PACKAGE_RELEASE 1 CACHE STRING "Debian revision of the packages")

# The Debian architecture of the target, from its GNU triplet
# (arm-linux-gnueabihf gives armhf).
execute_process(COMMAND dpkg-architecture -t ${CMAKE_LIBRARY_ARCHITECTURE} -qDEB_HOST_ARCH
  OUTPUT_VARIABLE deb_arch OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE failed)
if(failed OR deb_arch STREQUAL "")
  message(FATAL_ERROR "no Debian architecture for ${CMAKE_LIBRARY_ARCHITECTURE} (is dpkg-dev installed?)")
endif()

# Every package carries its copyright file and a compressed changelog in
# its documentation folder. The changelog's date follows SOURCE_DATE_EPOCH
# when it is set, so that the packages can be made again byte for byte.
set(deb_version "${PROJECT_VERSION}-${DEVICETOOLS_PACKAGE_RELEASE}")
string(TIMESTAMP deb_date "%a, %d %b %Y %H:%M:%S +0000" UTC)
set(deb_docs ${CMAKE_CURRENT_BINARY_DIR}/deb)
# The copyright file states the licence of LICENSE, whose copyright line and
# text it takes from there, so that the two never differ. In the copyright
# format the text is indented by one space and an empty line is " .".
file(READ ${PROJECT_SOURCE_DIR}/LICENSE license_file)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/LICENSE)
if(NOT license_file MATCHES "\nCopyright \\(c\\) ([^\n]+)\n\n(Permission is hereby granted.*)$")
  message(FATAL_ERROR "${PROJECT_SOURCE_DIR}/LICENSE holds no copyright line followed by the MIT licence's text")
endif()
set(deb_copyright "${CMAKE_MATCH_1}")
string(STRIP "${CMAKE_MATCH_2}" deb_license_text)
string(REPLACE "\n\n" "\n.\n" deb_license_text "${deb_license_text}")
string(REPLACE "\n" "\n " deb_license_text " ${deb_license_text}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/deb/copyright.in ${deb_docs}/copyright @ONLY)
configure_file(${CMAKE_CURRENT_LIST_DIR}/deb/changelog.in ${deb_docs}/changelog @ONLY)
execute_process(COMMAND gzip -9nc ${deb_docs}/changelog
  OUTPUT_FILE ${deb_docs}/changelog.Debian.gz RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "cannot compress ${deb_docs}/changelog")
endif()
foreach(component runtime dev)
  if(component STREQUAL "runtime")
    set(package devicetools)
  else()
    set(package devicetools-dev)
  endif()
  install(FILES ${deb_docs}/copyright ${deb_docs}/changelog.Debian.gz
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package} COMPONENT ${component})
endforeach()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME devicetools)
set(CPACK_PACKAGE_VENDOR "${DEVICETOOLS_PACKAGE_CONTACT}")
set(CPACK_PACKAGE_CONTACT "${DEVICETOOLS_PACKAGE_CONTACT}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL runtime dev)
set(CPACK_DEBIAN_PACKAGE_RELEASE ${DEVICETOOLS_PACKAGE_RELEASE})
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${deb_arch})
set(CPACK_DEBIAN_PACKAGE_SOURCE devicetools)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/packages)

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME devicetools)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION utils)
# Depends comes from the libraries the programs link (dpkg-shlibdeps).
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SHLIBDEPS ON)
set(CPACK_COMPONENT_RUNTIME_DESCRIPTION
"updater, folder lister and X server launch guard for small devices
The programs of the device tools: updater applies a signed update archive
to an installed application with a backup and rollback, and shows its
progress in a small window; dirscribe writes a directory as an OBEX
folder-listing document; launchguard, installed set-user-ID root, decides
who may start the X server and then executes it. qar, qbdiff and mkupdate
make, inspect and sign the update archives and their binary patches.")

set(CPACK_DEBIAN_DEV_PACKAGE_NAME devicetools-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_COMPONENT_DEV_DESCRIPTION
"static libraries and headers of the device tools
The libraries of the device tools for programs that link them: padset
reads and sets the pad formats, crop rectangles and frame intervals of
V4L2 sub-devices and applies one-line pipeline setups, on the media graph
library mediagraph; libdirscribe writes a directory as an OBEX
folder-listing document. With the headers and padset's pkg-config file.")

# dpkg-shlibdeps looks for the libraries of the packages' architecture
# (the armhf ones through multiarch in a cross build) and reads them with
# that architecture's objdump.
set(deb_shlibdeps_env ${CMAKE_CURRENT_BINARY_DIR}/deb/cpack-env.cmake)
file(WRITE ${deb_shlibdeps_env} "set(ENV{DEB_HOST_ARCH} ${deb_arch})\n")
set(CPACK_PROJECT_CONFIG_FILE ${deb_shlibdeps_env})

include(CPack)
