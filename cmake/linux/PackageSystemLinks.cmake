# Run by CPack only (CPACK_INSTALL_SCRIPTS): desktops look for entries and
# icons below /usr/share, not below the package's /opt prefix, so the package
# links them there.
foreach(rel IN ITEMS share/applications/tolvaro.desktop share/icons/hicolor/256x256/apps/tolvaro.png)
  set(link "${CPACK_TEMPORARY_DIRECTORY}/usr/${rel}")
  get_filename_component(dir "${link}" DIRECTORY)
  file(MAKE_DIRECTORY "${dir}")
  file(CREATE_LINK "${CPACK_PACKAGING_INSTALL_PREFIX}/${rel}" "${link}" SYMBOLIC)
endforeach()
