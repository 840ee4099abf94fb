# SPDX-License-Identifier: MIT
# Read by cpack for each generator (CPACK_PROJECT_CONFIG_FILE): the archive
# holds the extension directory as `cmake --install` makes it; the Debian
# package the same directory at its place in the system, with the package's
# own files around it (see packaging.cmake).
#
# A package of chosen components is a component install with every component
# in one package; a plain (monolithic) one would take all but "deb".
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_ARCHIVE_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
if(CPACK_GENERATOR STREQUAL "DEB")
  set(CPACK_COMPONENTS_ALL extension deb)
  set(CPACK_PACKAGING_INSTALL_PREFIX ${CPACK_VELLARO_DEB_PREFIX})
  # Absolute destinations (/etc, /lib/systemd, /usr/share) go into the
  # package's tree, never onto the build machine.
  set(CPACK_SET_DESTDIR ON)
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)
else()
  set(CPACK_COMPONENTS_ALL extension tree)
  # What CPACK_INCLUDE_TOPLEVEL_DIRECTORY is to a plain archive.
  set(CPACK_COMPONENT_INCLUDE_TOPLEVEL_DIRECTORY ON)
endif()
