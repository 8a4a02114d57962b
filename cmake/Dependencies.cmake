# Every package the set-up script installs is required: a missing one stops the
# configure with the Debian package that provides it, instead of dropping a
# target and its tests without a word.

# kx507_require_package(NAME DEBIAN_PACKAGE [find_package arguments...])
macro(kx507_require_package name debian)
  find_package(${name} ${ARGN})
  if(NOT ${name}_FOUND)
    message(FATAL_ERROR "${name} not found: install the Debian package ${debian} "
                        "(scripts/deps.sh installs everything the build needs)")
  endif()
endmacro()

# kx507_require_pkgconfig(PREFIX MODULE DEBIAN_PACKAGE): an imported target
# PkgConfig::PREFIX for a library that ships no CMake package.
macro(kx507_require_pkgconfig prefix module debian)
  kx507_require_package(PkgConfig pkg-config)
  pkg_check_modules(${prefix} QUIET IMPORTED_TARGET ${module})
  if(NOT ${prefix}_FOUND)
    message(FATAL_ERROR "${module} not found by pkg-config: install the Debian package ${debian} "
                        "(scripts/deps.sh installs everything the build needs)")
  endif()
endmacro()
