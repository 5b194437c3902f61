# Install rules: the library, its public headers, the tools and their man
# pages, the CMake package (Tarnwick::network), the pkg-config file
# (tarnwick-network) and the Python binding, in four components, one Debian
# package each:
#   Library      the shared library (its SONAME-named files)
#   Tools        every tool declared with tarnwick_add_tool, and its man page
#   Development  headers (C++ and C), the link name and the static library,
#                the CMake package, the pkg-config file, the format documents
#                and the C# binding's source
#   Python       the Python binding, the package tarnwick, and its README

include(CMakePackageConfigHelpers)

set(TARNWICK_INSTALL_CMAKEDIR "${CMAKE_INSTALL_LIBDIR}/cmake/Tarnwick"
  CACHE STRING "Where the CMake package goes, relative to the prefix")
# Where Debian's python3 finds modules of any version, under /usr; under
# another prefix a user puts this directory on PYTHONPATH.
set(TARNWICK_INSTALL_PYTHONDIR "lib/python3/dist-packages"
  CACHE STRING "Where the Python package tarnwick goes, relative to the prefix")

if(NOT TARGET tarnwick_zstd)
  message(FATAL_ERROR
    "TARNWICK_INSTALL needs the zstd that Tarnwick finds itself; "
    "a Tarnwick::zstd defined by the parent project cannot be installed")
endif()

install(TARGETS tarnwick_network tarnwick_zstd
  EXPORT TarnwickTargets
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT Library
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT Library
    NAMELINK_COMPONENT Development
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT Development)
install(DIRECTORY include/network
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT Development)
if(TARGET tarnwick_network_static)
  install(TARGETS tarnwick_network_static
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT Development)
endif()

if(TARNWICK_DEBIAN_LAYOUT)
  find_program(TARNWICK_GZIP gzip REQUIRED)
endif()
# The build's date, or SOURCE_DATE_EPOCH's for a reproducible build.
string(TIMESTAMP TARNWICK_MAN_DATE "%Y-%m-%d" UTC)
get_property(_tarnwick_tools GLOBAL PROPERTY TARNWICK_TOOLS)
foreach(_tarnwick_tool IN LISTS _tarnwick_tools)
  install(TARGETS ${_tarnwick_tool}
    EXPORT TarnwickTargets
    RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT Tools)
  set(_tarnwick_page man/${_tarnwick_tool}.1)
  if(NOT EXISTS ${PROJECT_SOURCE_DIR}/${_tarnwick_page})
    continue()
  endif()
  configure_file(${_tarnwick_page} ${PROJECT_BINARY_DIR}/${_tarnwick_page} @ONLY)
  if(TARNWICK_DEBIAN_LAYOUT)
    # gzip -n: no name or time stamp inside, so the page is reproducible.
    execute_process(
      COMMAND ${TARNWICK_GZIP} -9 -n -c ${PROJECT_BINARY_DIR}/${_tarnwick_page}
      OUTPUT_FILE ${PROJECT_BINARY_DIR}/${_tarnwick_page}.gz
      COMMAND_ERROR_IS_FATAL ANY)
    string(APPEND _tarnwick_page .gz)
  endif()
  install(FILES ${PROJECT_BINARY_DIR}/${_tarnwick_page}
    DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT Tools)
endforeach()

# The README and, in docs/ beside it as in the tree, the documents it links
# to, so that its links work where it is installed.
install(FILES README.md
  DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/tarnwick COMPONENT Development)
install(FILES docs/state_sample_log_format.md
    docs/dictionary_file_format.md
    docs/state_packet_format.md
    docs/state_stream_format.md
    docs/evaluation_report.md
    docs/stream_example_protocol.md
  DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/tarnwick/docs
  COMPONENT Development)

# The C# binding, as source for an engine project to compile in, beside its
# README; the native library it loads is the one installed above.
install(FILES bindings/csharp/Tarnwick.cs bindings/csharp/README.md
  DESTINATION ${CMAKE_INSTALL_DATADIR}/tarnwick/csharp COMPONENT Development)
# The Python binding, the package tarnwick, where python3 imports it from
# (no bytecode: Python writes its own cache), and its README beside the C#
# one. It loads the Library component's shared library.
install(FILES bindings/python/tarnwick/__init__.py
  DESTINATION ${TARNWICK_INSTALL_PYTHONDIR}/tarnwick COMPONENT Python)
install(FILES bindings/python/README.md
  DESTINATION ${CMAKE_INSTALL_DATADIR}/tarnwick/python COMPONENT Python)
# Debian carries the licence in each package's copyright file instead.
if(NOT TARNWICK_DEBIAN_LAYOUT)
  install(FILES LICENSE CHANGELOG.md
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/tarnwick COMPONENT Development)
endif()

# CMake package: relocatable, found as <prefix>/lib/cmake/Tarnwick.
install(EXPORT TarnwickTargets
  NAMESPACE Tarnwick::
  DESTINATION ${TARNWICK_INSTALL_CMAKEDIR}
  COMPONENT Development)
# The C++ runtime that a static library needs from whoever links it: a C++
# project's linker adds it, a C project's (the C API's users) does not. The
# compiler's own implicit libraries, less those every C program links.
set(TARNWICK_CXX_RUNTIME ${CMAKE_CXX_IMPLICIT_LINK_LIBRARIES})
list(REMOVE_ITEM TARNWICK_CXX_RUNTIME c gcc gcc_s)
list(REMOVE_DUPLICATES TARNWICK_CXX_RUNTIME)
get_target_property(_tarnwick_network_type tarnwick_network TYPE)
configure_package_config_file(packaging/TarnwickConfig.cmake.in
  ${PROJECT_BINARY_DIR}/packaging/TarnwickConfig.cmake
  INSTALL_DESTINATION ${TARNWICK_INSTALL_CMAKEDIR})
# Before 1.0 a minor release may break the API as well.
if(PROJECT_VERSION_MAJOR EQUAL 0)
  set(_tarnwick_compatibility SameMinorVersion)
else()
  set(_tarnwick_compatibility SameMajorVersion)
endif()
write_basic_package_version_file(
  ${PROJECT_BINARY_DIR}/packaging/TarnwickConfigVersion.cmake
  COMPATIBILITY ${_tarnwick_compatibility})
install(FILES
    ${PROJECT_BINARY_DIR}/packaging/TarnwickConfig.cmake
    ${PROJECT_BINARY_DIR}/packaging/TarnwickConfigVersion.cmake
  DESTINATION ${TARNWICK_INSTALL_CMAKEDIR}
  COMPONENT Development)

# pkg-config file. A static library's users link zstd and the C++ runtime
# themselves, so there they are public requirements; a shared library
# carries its own links to both (the static one beside it needs them with
# --static).
list(TRANSFORM TARNWICK_CXX_RUNTIME PREPEND -l OUTPUT_VARIABLE _tarnwick_runtime_flags)
list(JOIN _tarnwick_runtime_flags " " _tarnwick_runtime_flags)
if(_tarnwick_network_type STREQUAL "STATIC_LIBRARY")
  set(TARNWICK_PC_ZSTD_FIELD Requires)
  set(TARNWICK_PC_LIBS " ${_tarnwick_runtime_flags}")
  set(TARNWICK_PC_LIBS_PRIVATE "")
else()
  set(TARNWICK_PC_ZSTD_FIELD Requires.private)
  set(TARNWICK_PC_LIBS "")
  set(TARNWICK_PC_LIBS_PRIVATE "Libs.private: ${_tarnwick_runtime_flags}")
endif()
foreach(_tarnwick_dir LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${_tarnwick_dir}}")
    set(TARNWICK_PC_${_tarnwick_dir} "${CMAKE_INSTALL_${_tarnwick_dir}}")
  else()
    set(TARNWICK_PC_${_tarnwick_dir} "\${prefix}/${CMAKE_INSTALL_${_tarnwick_dir}}")
  endif()
endforeach()
# The prefix is known only when installing (cmake --install --prefix, cpack),
# so the file is completed then.
set(TARNWICK_PC_PREFIX "@TARNWICK_PC_PREFIX@")
configure_file(packaging/tarnwick-network.pc.in
  ${PROJECT_BINARY_DIR}/packaging/tarnwick-network.pc.in @ONLY)
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  set(_tarnwick_pc_destination "${CMAKE_INSTALL_LIBDIR}/pkgconfig")
else()
  set(_tarnwick_pc_destination "\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/pkgconfig")
endif()
install(CODE "
  set(TARNWICK_PC_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
  configure_file(\"${PROJECT_BINARY_DIR}/packaging/tarnwick-network.pc.in\"
    \"${PROJECT_BINARY_DIR}/packaging/install/tarnwick-network.pc\" @ONLY)
  file(INSTALL DESTINATION \"${_tarnwick_pc_destination}\" TYPE FILE
    FILES \"${PROJECT_BINARY_DIR}/packaging/install/tarnwick-network.pc\")
  " COMPONENT Development)

if(PROJECT_IS_TOP_LEVEL)
  include(cmake/TarnwickPackaging.cmake)
endif()
