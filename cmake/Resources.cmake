# Stage the application root's resource folders beside bin/ in the build tree,
# and install them the same way, so app_root() finds them from the executable.
set(TOLVARO_RESOURCE_DIRS web-app shared assets)
add_custom_target(tolvaro_resources ALL
  COMMENT "Staging resource folders")
foreach(dir IN LISTS TOLVARO_RESOURCE_DIRS)
  add_custom_command(TARGET tolvaro_resources POST_BUILD
    COMMAND ${CMAKE_COMMAND} -E copy_directory
            ${CMAKE_SOURCE_DIR}/${dir} ${TOLVARO_STAGE_DIR}/${dir})
  install(DIRECTORY ${CMAKE_SOURCE_DIR}/${dir} DESTINATION .)
endforeach()

# PP-OCR models and character list, from the npm package (the engine's only).
if(TOLVARO_CORE_ONLY)
  return()
endif()
set(TOLVARO_MODEL_FILES ch_PP-OCRv4_det_infer.onnx ch_PP-OCRv4_rec_infer.onnx ppocr_keys_v1.txt)
foreach(f IN LISTS TOLVARO_MODEL_FILES)
  add_custom_command(TARGET tolvaro_resources POST_BUILD
    COMMAND ${CMAKE_COMMAND} -E copy_if_different
            ${OCR_MODELS_PACKAGE}/${f} ${TOLVARO_STAGE_DIR}/models/ppocr/${f})
  install(FILES ${OCR_MODELS_PACKAGE}/${f} DESTINATION models/ppocr)
endforeach()
