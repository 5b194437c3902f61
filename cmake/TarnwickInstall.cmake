# Install rules: the library, its public headers, the tools and their man
# pages, the CMake package (Tarnwick::network) and the pkg-config file
# (tarnwick-network). Components: Runtime (shared library, tools, man pages)
# and Development (headers, static library or link name, package files).

include(CMakePackageConfigHelpers)

set(TARNWICK_INSTALL_CMAKEDIR "${CMAKE_INSTALL_LIBDIR}/cmake/Tarnwick"
  CACHE STRING "Where the CMake package goes, relative to the prefix")

if(NOT TARGET tarnwick_zstd)
  message(FATAL_ERROR
    "TARNWICK_INSTALL needs the zstd that Tarnwick finds itself; "
    "a tarnwick::zstd defined by the parent project cannot be installed")
endif()

install(TARGETS tarnwick_network tarnwick_zstd
  EXPORT TarnwickTargets
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT Runtime
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT Runtime
    NAMELINK_COMPONENT Development
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT Development
  FILE_SET HEADERS DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
    COMPONENT Development)

# The build's date, or SOURCE_DATE_EPOCH's for a reproducible build.
string(TIMESTAMP TARNWICK_MAN_DATE "%Y-%m-%d" UTC)
foreach(_tarnwick_tool IN ITEMS tarnwick-compile-dictionary tarnwick-recover-log)
  if(TARGET ${_tarnwick_tool})
    install(TARGETS ${_tarnwick_tool}
      EXPORT TarnwickTargets
      RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT Runtime)
    configure_file(man/${_tarnwick_tool}.1
      ${PROJECT_BINARY_DIR}/man/${_tarnwick_tool}.1 @ONLY)
    install(FILES ${PROJECT_BINARY_DIR}/man/${_tarnwick_tool}.1
      DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT Runtime)
  endif()
endforeach()

install(FILES README.md docs/state_sample_log_format.md
    docs/dictionary_file_format.md
  DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/tarnwick COMPONENT Development)

# CMake package: relocatable, found as <prefix>/lib/cmake/Tarnwick.
install(EXPORT TarnwickTargets
  NAMESPACE Tarnwick::
  DESTINATION ${TARNWICK_INSTALL_CMAKEDIR}
  COMPONENT Development)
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

# pkg-config file. A static library's users link zstd themselves, so there it
# is a public requirement; a shared library carries its own link to zstd.
get_target_property(_tarnwick_network_type tarnwick_network TYPE)
if(_tarnwick_network_type STREQUAL "STATIC_LIBRARY")
  set(TARNWICK_PC_ZSTD_FIELD Requires)
else()
  set(TARNWICK_PC_ZSTD_FIELD Requires.private)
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
