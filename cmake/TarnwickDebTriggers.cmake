# Run by cpack once the packages are built (CPACK_POST_BUILD_SCRIPTS).
#
# For a shared library under /usr/lib, CPack writes postinst and postrm
# scripts that run ldconfig; a package with maintainer scripts stays known to
# dpkg in the "config-files" state after dpkg -r. Debian's own packages
# activate the ldconfig trigger instead and need no scripts, so dpkg -r leaves
# nothing behind: each .deb is rebuilt that way.

find_program(TARNWICK_DPKG_DEB dpkg-deb)
if(NOT TARNWICK_DPKG_DEB)
  message(STATUS "No dpkg-deb: the package keeps CPack's ldconfig scripts")
  return()
endif()

foreach(package IN LISTS CPACK_PACKAGE_FILES)
  if(NOT package MATCHES "\\.deb$")
    continue()
  endif()
  set(tree "${CPACK_TOPLEVEL_DIRECTORY}/ldconfig-trigger")
  file(REMOVE_RECURSE "${tree}")
  execute_process(
    COMMAND ${TARNWICK_DPKG_DEB} --raw-extract "${package}" "${tree}"
    COMMAND_ERROR_IS_FATAL ANY)
  if(EXISTS "${tree}/DEBIAN/postinst" OR EXISTS "${tree}/DEBIAN/postrm")
    file(REMOVE "${tree}/DEBIAN/postinst" "${tree}/DEBIAN/postrm")
    file(WRITE "${tree}/DEBIAN/triggers" "activate-noawait ldconfig\n")
    execute_process(
      COMMAND ${TARNWICK_DPKG_DEB} --root-owner-group -Zxz --build "${tree}"
        "${package}"
      OUTPUT_QUIET
      COMMAND_ERROR_IS_FATAL ANY)
    message(STATUS "Rebuilt ${package} with an ldconfig trigger")
  endif()
  file(REMOVE_RECURSE "${tree}")
endforeach()
