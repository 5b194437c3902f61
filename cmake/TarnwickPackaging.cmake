# cpack -G DEB (or cmake --workflow --preset deb): one Debian package per
# install component, named the Debian way:
#
#   tarnwick-tools             the tools and their man pages
#   libtarnwick-networkSOVER   the shared library, the SONAME in the name
#   libtarnwick-network-dev    headers (C++ and C), link name, static
#                              library, CMake package, pkg-config file, the
#                              C# binding's source; needs libzstd-dev
#   python3-tarnwick           the Python binding (architecture all); needs
#                              python3 and the library package
#
# Configure with the deb preset: a shared library (and the static one beside
# it) under /usr, so that the library goes to Debian's multiarch directory,
# and the Debian layout of man pages and per-package documents.

set(CPACK_PACKAGE_NAME tarnwick)
set(CPACK_PACKAGE_VENDOR Tarnwick)
set(TARNWICK_PACKAGE_MAINTAINER
  "Tarnwick developers <tarnwick-developers@example.org>"
  CACHE STRING "The Maintainer field of the Debian packages: name <address>")
set(CPACK_PACKAGE_CONTACT "${TARNWICK_PACKAGE_MAINTAINER}")
# Each package's own summary is the first line of its description below;
# CPack would put this one in front of each unless it is CPack's default.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${CMAKE_PROJECT_NAME} built using CMake")
set(CPACK_RESOURCE_FILE_README ${PROJECT_SOURCE_DIR}/README.md)
set(CPACK_STRIP_FILES ON)
set(CPACK_SOURCE_IGNORE_FILES "/\\\\.git(/|$)" "/build[^/]*/" "/out/" "/\\\\.cache/")

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL Tools Library Development Python)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# A Depends of "PACKAGE (= VERSION)" on each component named in DEPENDS.
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
# The other run-time libraries (libzstd1, libstdc++6, libc6) come from
# dpkg-shlibdeps, run inside each component's staging tree; it finds our own
# library in the Library component's tree beside it.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS
  "../Library${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}")
# A shlibs file for the library package (the only one with a shared object),
# so that other packages built against it depend on it.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(CPACK_POST_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/TarnwickDebTriggers.cmake)

set(TARNWICK_DEB_LIBRARY_PACKAGE libtarnwick-network${TARNWICK_SOVERSION})
set(TARNWICK_DEB_TOOLS_PACKAGE tarnwick-tools)
set(TARNWICK_DEB_DEVELOPMENT_PACKAGE libtarnwick-network-dev)
set(TARNWICK_DEB_PYTHON_PACKAGE python3-tarnwick)

set(CPACK_DEBIAN_LIBRARY_PACKAGE_NAME ${TARNWICK_DEB_LIBRARY_PACKAGE})
set(CPACK_DEBIAN_LIBRARY_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME ${TARNWICK_DEB_TOOLS_PACKAGE})
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME ${TARNWICK_DEB_DEVELOPMENT_PACKAGE})
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
# The headers, the CMake package and the pkg-config file name zstd's.
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS "libzstd-dev")
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SHLIBDEPS OFF)
# Python source alone: the same for every architecture, and it loads the
# library package's shared object at run time.
set(CPACK_DEBIAN_PYTHON_PACKAGE_NAME ${TARNWICK_DEB_PYTHON_PACKAGE})
set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION python)
set(CPACK_DEBIAN_PYTHON_PACKAGE_ARCHITECTURE all)
set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS "python3")
set(CPACK_DEBIAN_PYTHON_PACKAGE_SHLIBDEPS OFF)

set(_tarnwick_about "Tarnwick records serialized network state samples into
compressed state sample logs, trains zstd dictionaries from them offline and
loads those dictionaries back into every peer, named by a 64-bit id.")
set(CPACK_COMPONENT_TOOLS_DESCRIPTION "tools for state sample logs and zstd dictionaries
${_tarnwick_about}
.
This package holds the command-line tools tarnwick-compile-dictionary,
tarnwick-evaluate-dictionary, tarnwick-recover-log and tarnwick-merge-logs,
and their manual pages.")
set(CPACK_COMPONENT_LIBRARY_DESCRIPTION "state sample logs and zstd dictionaries - shared library
${_tarnwick_about}
.
This package holds the shared library libtarnwick-network.")
set(CPACK_COMPONENT_DEVELOPMENT_DESCRIPTION "state sample logs and zstd dictionaries - development files
${_tarnwick_about}
.
This package holds the C++17 headers under network/ (network/state_samples.h
and the headers it includes, network/state_packets.h,
network/state_streams.h and network/state_stream_server.h), the C API's
header network/tarnwick.h, the static
library, the CMake package (find_package(Tarnwick)), the pkg-config file
(tarnwick-network), the format documents, and the C# binding's source in
/usr/share/tarnwick/csharp.")
set(CPACK_COMPONENT_PYTHON_DESCRIPTION "state packets and state sample logs - Python 3 binding
${_tarnwick_about}
.
This package holds the Python 3 package tarnwick, a binding over the C API
of the shared library with the standard library's ctypes: dictionaries,
plain, delta and stream packets, and state sample logs.")

include(CPack)

cpack_add_component(Library)
cpack_add_component(Tools DEPENDS Library)
cpack_add_component(Development DEPENDS Library)
cpack_add_component(Python DEPENDS Library)

# Debian wants a copyright file and a changelog in every package's own
# documentation directory.
if(TARNWICK_DEBIAN_LAYOUT)
  string(TIMESTAMP TARNWICK_CHANGELOG_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
  configure_file(packaging/debian/changelog.in
    ${PROJECT_BINARY_DIR}/packaging/debian/changelog @ONLY)
  execute_process(
    COMMAND ${TARNWICK_GZIP} -9 -n -c ${PROJECT_BINARY_DIR}/packaging/debian/changelog
    OUTPUT_FILE ${PROJECT_BINARY_DIR}/packaging/debian/changelog.gz
    COMMAND_ERROR_IS_FATAL ANY)
  foreach(_tarnwick_component IN ITEMS Tools Library Development Python)
    string(TOUPPER ${_tarnwick_component} _tarnwick_upper)
    install(FILES packaging/debian/copyright
        ${PROJECT_BINARY_DIR}/packaging/debian/changelog.gz
      DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${TARNWICK_DEB_${_tarnwick_upper}_PACKAGE}
      COMPONENT ${_tarnwick_component})
  endforeach()
endif()
