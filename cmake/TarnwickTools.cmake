# tarnwick_add_tool(NAME SOURCES...) declares one command-line tool: the
# executable NAME (also Tarnwick::NAME) linked with the library, with a run
# path that finds a shared library under its own prefix. TarnwickInstall.cmake
# installs every tool declared so, in the Tools component, with its man page
# man/NAME.1 where there is one.

function(tarnwick_add_tool name)
  add_executable(${name} ${ARGN})
  add_executable(Tarnwick::${name} ALIAS ${name})
  target_link_libraries(${name}
    PRIVATE Tarnwick::network tarnwick_source_tree tarnwick_warnings)

  # An installed tool finds a shared library under its own prefix, wherever
  # that is moved to; a library in the system's own directories needs no run
  # path.
  get_target_property(network_type tarnwick_network TYPE)
  if(network_type STREQUAL "SHARED_LIBRARY"
     AND NOT CMAKE_INSTALL_FULL_LIBDIR IN_LIST
         CMAKE_CXX_IMPLICIT_LINK_DIRECTORIES)
    file(RELATIVE_PATH bin_to_lib
      ${CMAKE_INSTALL_FULL_BINDIR} ${CMAKE_INSTALL_FULL_LIBDIR})
    set_target_properties(${name} PROPERTIES
      INSTALL_RPATH "$ORIGIN/${bin_to_lib}")
  endif()

  set_property(GLOBAL APPEND PROPERTY TARNWICK_TOOLS ${name})
endfunction()
