# zstd from the system: its CMake package where it ships one (Debian's
# libzstd-dev does), else pkg-config. Either way the target is Tarnwick::zstd,
# the name it also has once installed.
# TARNWICK_ZSTD_PROVIDER records which one was used, so that the installed
# package config looks for zstd the same way. -DCMAKE_DISABLE_FIND_PACKAGE_zstd=ON
# forces the pkg-config path.
if(NOT TARGET Tarnwick::zstd)
  find_package(zstd CONFIG QUIET)
  add_library(tarnwick_zstd INTERFACE)
  if(TARGET zstd::libzstd_shared)
    set(TARNWICK_ZSTD_PROVIDER zstd::libzstd_shared)
  elseif(TARGET zstd::libzstd_static)
    set(TARNWICK_ZSTD_PROVIDER zstd::libzstd_static)
  else()
    find_package(PkgConfig REQUIRED)
    # A prefix of our own keeps the variables pkg-config sets out of the way
    # of a parent project's.
    pkg_check_modules(TARNWICK_ZSTD REQUIRED IMPORTED_TARGET libzstd)
    set(TARNWICK_ZSTD_PROVIDER PkgConfig::TARNWICK_ZSTD)
  endif()
  target_link_libraries(tarnwick_zstd INTERFACE ${TARNWICK_ZSTD_PROVIDER})
  # Exported as Tarnwick::zstd too: a static library's link dependency.
  set_target_properties(tarnwick_zstd PROPERTIES EXPORT_NAME zstd)
  add_library(Tarnwick::zstd ALIAS tarnwick_zstd)
endif()
