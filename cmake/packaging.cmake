# Installation and packaging. The install prefix is the extension directory
# itself: the daemon, config.json and the piper/ skeleton sit at its top, as
# the daemon expects to find them (TTS_EXTENSION_DIR, or the directory of the
# executable). `cpack -G TGZ` packs the same tree into one archive whose top
# directory is the extension directory.

if(CMAKE_INSTALL_PREFIX_INITIALIZED_TO_DEFAULT)
  set(CMAKE_INSTALL_PREFIX /opt/vellaro CACHE PATH "Extension directory to install into" FORCE)
endif()

install(TARGETS vellaro-ttsd RUNTIME DESTINATION .)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/extension/config.json DESTINATION .)
# The skeleton only: the engine, its libraries and the voices are added on
# the device (piper is not built here).
install(DIRECTORY ${CMAKE_SOURCE_DIR}/packaging/extension/piper DESTINATION .)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/vellaro-ttsd.service DESTINATION packaging)
install(FILES ${CMAKE_SOURCE_DIR}/docs/integrators.md ${CMAKE_SOURCE_DIR}/docs/cache.md
              ${CMAKE_SOURCE_DIR}/docs/benchmarks.md ${CMAKE_SOURCE_DIR}/docs/streamed-timeline.svg
        DESTINATION docs)

set(CPACK_GENERATOR TGZ)
set(CPACK_PACKAGE_NAME vellaro)
set(CPACK_PACKAGE_VENDOR Vellaro)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Vellaro text-to-speech daemon")
string(TOLOWER "${CMAKE_SYSTEM_NAME}-${CMAKE_SYSTEM_PROCESSOR}" VELLARO_PACKAGE_SYSTEM)
set(CPACK_PACKAGE_FILE_NAME "vellaro-${PROJECT_VERSION}-${VELLARO_PACKAGE_SYSTEM}")
set(CPACK_STRIP_FILES ON)
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
include(CPack)
