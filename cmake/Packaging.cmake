# Linux desktop integration of the installed layout, and its Debian package
# (`cpack -G DEB` in the build folder).
if(NOT CMAKE_SYSTEM_NAME STREQUAL "Linux")
  return()
endif()

# The engine's menu entry and the application icon, in the freedesktop places
# under the prefix. The entry is written at install time because its Exec=
# names the installed executable, and the prefix is only known then.
install(FILES ${CMAKE_SOURCE_DIR}/assets/logo.png
        DESTINATION share/icons/hicolor/256x256/apps RENAME tolvaro.png)
install(CODE "set(TOLVARO_DESKTOP_TEMPLATE [==[${CMAKE_CURRENT_LIST_DIR}/linux/tolvaro.desktop.in]==])
set(TOLVARO_DESKTOP_WORK [==[${CMAKE_BINARY_DIR}/packaging]==])")
install(SCRIPT ${CMAKE_CURRENT_LIST_DIR}/linux/InstallDesktopEntry.cmake)

set(TOLVARO_PACKAGE_CONTACT "Tolvaro <tolvaro@localhost>"
    CACHE STRING "Maintainer field of the Debian package")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tolvaro)
set(CPACK_PACKAGE_VENDOR Tolvaro)
set(CPACK_PACKAGE_CONTACT "${TOLVARO_PACKAGE_CONTACT}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Ekrandaki altyazilardan kelime ogrenme araci")
set(CPACK_PACKAGE_DESCRIPTION
    "Reads the subtitles on the screen, translates them into Turkish and shows a card for every word.")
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
# The OCR cascade runs the tesseract program; the server opens the browser with xdg-open.
set(CPACK_DEBIAN_PACKAGE_DEPENDS tesseract-ocr)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS xdg-utils)
set(CPACK_INSTALL_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/linux/PackageSystemLinks.cmake)
include(CPack)
