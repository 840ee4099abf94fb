# SPDX-License-Identifier: MIT
# Installation and packaging. The install prefix is the extension directory
# itself: the daemon, the client, config.json and the piper/ skeleton sit at
# its top, as the daemon expects to find them (TTS_EXTENSION_DIR, or the
# directory of the executable). Two packages are made of it:
#
#   cpack -G TGZ   the extension directory as one archive, whose top
#                  directory is the extension directory;
#   cpack -G DEB   a Debian package that installs the same directory at
#                  /opt/vellaro, with config.json there a link to the
#                  configuration file /etc/vellaro/config.json (so that an
#                  upgrade keeps the settings), the systemd unit, the manual
#                  pages where man finds them, and the service's system user.
#
# The install rules fall into three components: "extension" (both packages
# and `cmake --install`), "tree" (the archive and `cmake --install` only: the
# plain config.json and the manual pages inside the directory) and "deb"
# (the Debian package only; its absolute paths are never installed by a
# plain `cmake --install`). cmake/package-config.cmake picks them per
# generator.

if(CMAKE_INSTALL_PREFIX_INITIALIZED_TO_DEFAULT)
  set(CMAKE_INSTALL_PREFIX /opt/vellaro CACHE PATH "Extension directory to install into" FORCE)
endif()
set(VELLARO_DEB_PREFIX /opt/vellaro)

set(VELLARO_PACKAGING_DIR ${CMAKE_BINARY_DIR}/packaging)
file(WRITE ${VELLARO_PACKAGING_DIR}/VERSION "${PROJECT_VERSION}\n")
foreach(page vellaro-ttsd.8 vellaro-say.1)
  configure_file(${CMAKE_SOURCE_DIR}/man/${page} ${VELLARO_PACKAGING_DIR}/man/${page} @ONLY)
endforeach()

install(TARGETS vellaro-ttsd vellaro-say RUNTIME DESTINATION . COMPONENT extension)
install(FILES ${CMAKE_SOURCE_DIR}/LICENSE ${VELLARO_PACKAGING_DIR}/VERSION DESTINATION .
        COMPONENT extension)
# The skeleton only: the engine, its libraries and the voices are added on
# the device (piper is not built here).
install(DIRECTORY ${CMAKE_SOURCE_DIR}/packaging/extension/piper DESTINATION . COMPONENT extension)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/vellaro-ttsd.service DESTINATION packaging
        COMPONENT extension)
install(FILES ${CMAKE_SOURCE_DIR}/docs/integrators.md ${CMAKE_SOURCE_DIR}/docs/cache.md
              ${CMAKE_SOURCE_DIR}/docs/benchmarks.md ${CMAKE_SOURCE_DIR}/docs/streamed-timeline.svg
              ${CMAKE_SOURCE_DIR}/docs/streamed-timeline-uneven.svg
              ${CMAKE_SOURCE_DIR}/docs/streamed-timeline-paragraph-uneven.svg
        DESTINATION docs COMPONENT extension)

install(FILES ${CMAKE_SOURCE_DIR}/packaging/extension/config.json DESTINATION . COMPONENT tree)
install(FILES ${VELLARO_PACKAGING_DIR}/man/vellaro-ttsd.8 DESTINATION man/man8 COMPONENT tree)
install(FILES ${VELLARO_PACKAGING_DIR}/man/vellaro-say.1 DESTINATION man/man1 COMPONENT tree)

# The Debian package's own files. Debian wants manual pages and the
# changelog compressed with gzip -9n (no name, no time stamp: the same bytes
# on every build).
find_program(VELLARO_GZIP gzip)
set(VELLARO_DEB_DIR ${VELLARO_PACKAGING_DIR}/deb)
file(MAKE_DIRECTORY ${VELLARO_DEB_DIR})
file(CREATE_LINK /etc/vellaro/config.json ${VELLARO_DEB_DIR}/config.json SYMBOLIC)
file(CREATE_LINK ${VELLARO_DEB_PREFIX}/vellaro-say ${VELLARO_DEB_DIR}/vellaro-say SYMBOLIC)
file(CREATE_LINK ${VELLARO_DEB_PREFIX}/vellaro-ttsd ${VELLARO_DEB_DIR}/vellaro-ttsd SYMBOLIC)
configure_file(${CMAKE_SOURCE_DIR}/packaging/debian/changelog.in ${VELLARO_DEB_DIR}/changelog
               @ONLY)
if(VELLARO_GZIP)
  set(VELLARO_DEB_GZIPPED)
  foreach(file man/vellaro-ttsd.8 man/vellaro-say.1 deb/changelog)
    set(out ${VELLARO_PACKAGING_DIR}/${file}.gz)
    add_custom_command(OUTPUT ${out}
      COMMAND ${VELLARO_GZIP} -9n -c ${VELLARO_PACKAGING_DIR}/${file} > ${out}
      DEPENDS ${VELLARO_PACKAGING_DIR}/${file}
      VERBATIM)
    list(APPEND VELLARO_DEB_GZIPPED ${out})
  endforeach()
  add_custom_target(vellaro-deb-files ALL DEPENDS ${VELLARO_DEB_GZIPPED})
  install(FILES ${CMAKE_SOURCE_DIR}/packaging/extension/config.json DESTINATION /etc/vellaro
          COMPONENT deb EXCLUDE_FROM_ALL)
  install(FILES ${VELLARO_DEB_DIR}/config.json DESTINATION . COMPONENT deb EXCLUDE_FROM_ALL)
  # On PATH, and beside their manual pages: the daemon still finds its
  # extension directory through the link (/proc/self/exe names the target).
  install(FILES ${VELLARO_DEB_DIR}/vellaro-say DESTINATION /usr/bin COMPONENT deb
          EXCLUDE_FROM_ALL)
  install(FILES ${VELLARO_DEB_DIR}/vellaro-ttsd DESTINATION /usr/sbin COMPONENT deb
          EXCLUDE_FROM_ALL)
  install(FILES ${CMAKE_SOURCE_DIR}/packaging/vellaro-ttsd.service
          DESTINATION /lib/systemd/system COMPONENT deb EXCLUDE_FROM_ALL)
  install(FILES ${VELLARO_PACKAGING_DIR}/man/vellaro-ttsd.8.gz DESTINATION /usr/share/man/man8
          COMPONENT deb EXCLUDE_FROM_ALL)
  install(FILES ${VELLARO_PACKAGING_DIR}/man/vellaro-say.1.gz DESTINATION /usr/share/man/man1
          COMPONENT deb EXCLUDE_FROM_ALL)
  install(FILES ${CMAKE_SOURCE_DIR}/packaging/debian/copyright
                ${VELLARO_PACKAGING_DIR}/deb/changelog.gz
          DESTINATION /usr/share/doc/vellaro COMPONENT deb EXCLUDE_FROM_ALL)
  install(FILES ${CMAKE_SOURCE_DIR}/packaging/debian/lintian-overrides
          DESTINATION /usr/share/lintian/overrides RENAME vellaro COMPONENT deb EXCLUDE_FROM_ALL)
endif()

set(CPACK_GENERATOR TGZ)
set(CPACK_PACKAGE_NAME vellaro)
set(CPACK_PACKAGE_VENDOR Vellaro)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "text-to-speech daemon driven by UDP commands")
set(CPACK_PACKAGE_DESCRIPTION
    "A small daemon that speaks texts sent to it as one-line UDP commands, with the piper \
speech engine and ALSA's aplay, and reports the course of each request in status datagrams.")
string(TOLOWER "${CMAKE_SYSTEM_NAME}-${CMAKE_SYSTEM_PROCESSOR}" VELLARO_PACKAGE_SYSTEM)
set(CPACK_PACKAGE_FILE_NAME "vellaro-${PROJECT_VERSION}-${VELLARO_PACKAGE_SYSTEM}")
set(CPACK_STRIP_FILES ON)
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)

# The Debian package: monolithic, for the architecture built (the device
# build makes the arm64 one).
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64)$")
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE arm64)
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64)$")
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE amd64)
endif()
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "The Vellaro developers <vellaro@vellaro.invalid>")
# Its first line is the summary; lines of the body are indented by CPack.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "Vellaro speaks texts that control software on the local network sends it
as one-line UDP datagrams. For each request it runs the piper speech engine
and plays the result with ALSA's aplay, one request at a time, and reports
the request's course to the sender in short status datagrams.

The package installs the daemon and the vellaro-say client in the
extension directory /opt/vellaro, the configuration in /etc/vellaro, a
systemd unit (not enabled) and the service's system user. piper, its
libraries and its voices are added to /opt/vellaro/piper.")
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "alsa-utils, passwd")
# The device build is linked statically and needs no libraries; the host
# build's are found by dpkg-shlibdeps.
if(NOT CMAKE_CROSSCOMPILING)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
endif()
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${CMAKE_SOURCE_DIR}/packaging/debian/conffiles ${CMAKE_SOURCE_DIR}/packaging/debian/postinst
    ${CMAKE_SOURCE_DIR}/packaging/debian/prerm ${CMAKE_SOURCE_DIR}/packaging/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_SOURCE_DIR}/cmake/package-config.cmake)
set(CPACK_VELLARO_DEB_PREFIX ${VELLARO_DEB_PREFIX})
include(CPack)
cpack_add_component(extension)
cpack_add_component(tree)
cpack_add_component(deb)
