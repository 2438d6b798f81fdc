# The DLLs of the Windows libraries (tools/windows-deps.sh) beside the
# programs in bin/, in the build tree and the installed layout alike: Qt's
# modules, its platform and style plugins in the folders Qt looks for next to
# the executable, and ICU with the threads library it uses. Everything else
# is linked statically.
if(NOT TOLVARO_WINDOWS_DEPS)
  message(FATAL_ERROR "TOLVARO_WINDOWS_DEPS is not set (run tools/windows-deps.sh)")
endif()
set(TOLVARO_WINDOWS_DLLS "")
foreach(pattern bin/Qt6Core.dll bin/Qt6Gui.dll bin/Qt6Widgets.dll bin/Qt6Test.dll bin/icu*.dll
    bin/libwinpthread-1.dll)
  file(GLOB found ${TOLVARO_WINDOWS_DEPS}/${pattern})
  list(APPEND TOLVARO_WINDOWS_DLLS ${found})
endforeach()
file(GLOB TOLVARO_WINDOWS_PLATFORMS_PLUGINS ${TOLVARO_WINDOWS_DEPS}/plugins/platforms/*.dll)
file(GLOB TOLVARO_WINDOWS_STYLES_PLUGINS ${TOLVARO_WINDOWS_DEPS}/plugins/styles/*.dll)
if(NOT TOLVARO_WINDOWS_PLATFORMS_PLUGINS)
  message(FATAL_ERROR "no Qt platform plugin under ${TOLVARO_WINDOWS_DEPS}/plugins/platforms")
endif()
file(MAKE_DIRECTORY ${TOLVARO_STAGE_DIR}/bin/platforms ${TOLVARO_STAGE_DIR}/bin/styles)
foreach(dll IN LISTS TOLVARO_WINDOWS_DLLS)
  get_filename_component(name ${dll} NAME)
  file(COPY_FILE ${dll} ${TOLVARO_STAGE_DIR}/bin/${name} ONLY_IF_DIFFERENT)
endforeach()
foreach(kind platforms styles)
  string(TOUPPER ${kind} upper)
  foreach(dll IN LISTS TOLVARO_WINDOWS_${upper}_PLUGINS)
    get_filename_component(name ${dll} NAME)
    file(COPY_FILE ${dll} ${TOLVARO_STAGE_DIR}/bin/${kind}/${name} ONLY_IF_DIFFERENT)
  endforeach()
endforeach()
# The test module stays out of the installed layout.
list(FILTER TOLVARO_WINDOWS_DLLS EXCLUDE REGEX "Qt6Test\\.dll$")
install(FILES ${TOLVARO_WINDOWS_DLLS} DESTINATION bin)
install(FILES ${TOLVARO_WINDOWS_PLATFORMS_PLUGINS} DESTINATION bin/platforms)
install(FILES ${TOLVARO_WINDOWS_STYLES_PLUGINS} DESTINATION bin/styles)
