# Run by CPack once the files are staged, before the package is made
# (CPACK_PRE_BUILD_SCRIPTS). Desktops look for entries and icons below
# /usr/share, and Debian for a package's documents there, not below the /opt
# prefix: the staged share/ moves there, and the documents are added.
set(stage "${CPACK_TEMPORARY_DIRECTORY}")
if(NOT IS_DIRECTORY "${stage}${CPACK_PACKAGING_INSTALL_PREFIX}/share")
  message(FATAL_ERROR "Nothing staged under ${stage}${CPACK_PACKAGING_INSTALL_PREFIX}/share")
endif()
file(MAKE_DIRECTORY "${stage}/usr")
file(RENAME "${stage}${CPACK_PACKAGING_INSTALL_PREFIX}/share" "${stage}/usr/share")

set(doc "${stage}/usr/share/doc/${CPACK_PACKAGE_NAME}")
file(MAKE_DIRECTORY "${doc}" "${stage}/usr/share/lintian/overrides")
file(COPY_FILE "${CPACK_TOLVARO_COPYRIGHT}" "${doc}/copyright")
file(COPY_FILE "${CPACK_TOLVARO_LINTIAN_OVERRIDES}" "${stage}/usr/share/lintian/overrides/${CPACK_PACKAGE_NAME}")

# Policy: documents compressed at the highest level, without a name or a
# time in the header, so the package is the same from one build to the next.
# A native package's changelog is changelog.gz.
function(tolvaro_gzip from to)
  execute_process(COMMAND gzip -9 -n -c "${from}" OUTPUT_FILE "${to}" RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "gzip ${from}: ${failed}")
  endif()
endfunction()
tolvaro_gzip("${CPACK_TOLVARO_CHANGELOG}" "${doc}/changelog.gz")
tolvaro_gzip("${CPACK_TOLVARO_ORT_NOTICES}" "${doc}/onnxruntime-ThirdPartyNotices.txt.gz")
