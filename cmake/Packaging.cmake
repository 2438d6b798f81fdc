# Linux desktop integration of the installed layout, and its Debian package,
# which the build makes in package/ (or `cpack -G DEB` in the build folder).
if(NOT CMAKE_SYSTEM_NAME STREQUAL "Linux")
  return()
endif()

# The menu entries (the engine; the dictionary, which is the server role) and
# the tolvaro:// handler, with the application icon, in the freedesktop places
# under the prefix. The entries are written at install time because their
# Exec= names the installed executable, and the prefix is only known then.
set(TOLVARO_DESKTOP_TEMPLATES
  ${CMAKE_CURRENT_LIST_DIR}/linux/tolvaro.desktop.in
  ${CMAKE_CURRENT_LIST_DIR}/linux/tolvaro-sozluk.desktop.in
  ${CMAKE_CURRENT_LIST_DIR}/linux/tolvaro-protocol.desktop.in)
install(FILES ${CMAKE_SOURCE_DIR}/assets/logo.png
        DESTINATION share/icons/hicolor/256x256/apps RENAME tolvaro.png)
install(CODE "set(TOLVARO_DESKTOP_TEMPLATES [==[${TOLVARO_DESKTOP_TEMPLATES}]==])
set(TOLVARO_DESKTOP_WORK [==[${CMAKE_BINARY_DIR}/packaging]==])")
install(SCRIPT ${CMAKE_CURRENT_LIST_DIR}/linux/InstallDesktopEntry.cmake)

# A release sets its own contact; the default's domain is reserved as one
# that never resolves.
set(TOLVARO_PACKAGE_CONTACT "Tolvaro <packages@tolvaro.invalid>"
    CACHE STRING "Maintainer field of the Debian package")
# Build folders made before keep the earlier default, a host that is no domain.
if(TOLVARO_PACKAGE_CONTACT STREQUAL "Tolvaro <tolvaro@localhost>")
  set_property(CACHE TOLVARO_PACKAGE_CONTACT PROPERTY VALUE "Tolvaro <packages@tolvaro.invalid>")
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tolvaro)
set(CPACK_PACKAGE_VENDOR Tolvaro)
set(CPACK_PACKAGE_CONTACT "${TOLVARO_PACKAGE_CONTACT}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Ekrandaki altyazılardan kelime öğrenme aracı")
set(CPACK_PACKAGE_DESCRIPTION
    "Ekrandaki altyazıları okur, Türkçeye çevirir ve her kelime için bir kart\ngösterir; kelimeler kişisel sözlüğe kaydedilir ve tarayıcıda tekrar edilir.")
# The bin/, lib/ and resource folders stay together, as app_root() expects.
set(CPACK_PACKAGING_INSTALL_PREFIX /opt/tolvaro)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION education)
# Dependencies from the shared libraries the programs link. dpkg-shlibdeps
# finds the bundled ONNX Runtime through the executable's $ORIGIN/../lib
# RUNPATH inside the package tree and counts it as the package's own; a
# private search folder (-l) would have to be the staging folder's absolute
# path, which is only known while CPack runs.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The OCR cascade runs the tesseract program; libcurl checks every HTTPS
# peer against the system's certificates; the server opens the browser with
# xdg-open, and a desktop without it still works through the menu entries.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "tesseract-ocr, ca-certificates")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS xdg-utils)
# No maintainer scripts: desktop-file-utils watches /usr/share/applications
# (a dpkg file trigger), so installing or removing the entries updates the
# desktop database wherever that database is kept.
configure_file(${CMAKE_CURRENT_LIST_DIR}/linux/changelog ${CMAKE_BINARY_DIR}/packaging/changelog @ONLY)
set(CPACK_TOLVARO_CHANGELOG ${CMAKE_BINARY_DIR}/packaging/changelog)
set(CPACK_TOLVARO_COPYRIGHT ${CMAKE_CURRENT_LIST_DIR}/linux/copyright)
set(CPACK_TOLVARO_LINTIAN_OVERRIDES ${CMAKE_CURRENT_LIST_DIR}/linux/lintian-overrides)
set(CPACK_TOLVARO_ORT_NOTICES ${ORT_PACKAGE}/ThirdPartyNotices.txt)
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/linux/PackageLayout.cmake)
include(CPack)

# The build makes the package too (`package/` in the build folder), again
# only when something that goes into it changed.
option(TOLVARO_BUILD_DEB "Make the Debian package as part of the build" ON)
find_program(TOLVARO_DPKG dpkg)
if(TOLVARO_CORE_ONLY OR NOT TOLVARO_BUILD_DEB OR NOT TOLVARO_DPKG)
  return()
endif()
execute_process(COMMAND ${TOLVARO_DPKG} --print-architecture
                OUTPUT_VARIABLE TOLVARO_DEB_ARCH OUTPUT_STRIP_TRAILING_WHITESPACE)
set(TOLVARO_DEB_DIR ${CMAKE_BINARY_DIR}/package)
set(TOLVARO_DEB ${TOLVARO_DEB_DIR}/${CPACK_PACKAGE_NAME}_${PROJECT_VERSION}_${TOLVARO_DEB_ARCH}.deb)
file(GLOB_RECURSE TOLVARO_DEB_INPUTS CONFIGURE_DEPENDS
     ${CMAKE_SOURCE_DIR}/web-app/* ${CMAKE_SOURCE_DIR}/shared/* ${CMAKE_SOURCE_DIR}/assets/*
     ${CMAKE_CURRENT_LIST_DIR}/linux/*)
foreach(f IN LISTS TOLVARO_MODEL_FILES)
  list(APPEND TOLVARO_DEB_INPUTS ${OCR_MODELS_PACKAGE}/${f})
endforeach()
add_custom_command(
  OUTPUT ${TOLVARO_DEB}
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${TOLVARO_DEB_DIR}
  COMMAND ${CMAKE_CPACK_COMMAND} -G DEB --config ${CMAKE_BINARY_DIR}/CPackConfig.cmake -B ${TOLVARO_DEB_DIR}
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${TOLVARO_DEB_DIR}/_CPack_Packages
  DEPENDS tolvaro ${TOLVARO_WEBAPP_OUTPUTS} ${TOLVARO_DEB_INPUTS} ${TOLVARO_STAGE_DIR}/lib/libonnxruntime.so.1
          ${CMAKE_BINARY_DIR}/CPackConfig.cmake ${CMAKE_BINARY_DIR}/packaging/changelog
  COMMENT "Making the Debian package"
  VERBATIM)
add_custom_target(tolvaro_deb ALL DEPENDS ${TOLVARO_DEB})
