# The companion web app's build products, written into the staged web-app/
# next to the copied sources (which hold neither file, so the copy keeps them):
#   vendor/supabase.js   the backend client library, bundled as one ES module
#   config.generated.js  the backend URL and public key of this build

set(TOLVARO_WEBAPP_STAGE ${TOLVARO_STAGE_DIR}/web-app)

# The values become JavaScript string literals.
function(tolvaro_js_string out value)
  string(REPLACE "\\" "\\\\" value "${value}")
  string(REPLACE "\"" "\\\"" value "${value}")
  string(REPLACE "\n" "\\n" value "${value}")
  string(REPLACE "\r" "\\r" value "${value}")
  string(REPLACE "<" "\\u003c" value "${value}")
  set(${out} "\"${value}\"" PARENT_SCOPE)
endfunction()
tolvaro_js_string(TOLVARO_JS_SUPABASE_URL "${SUPABASE_URL}")
tolvaro_js_string(TOLVARO_JS_SUPABASE_ANON_KEY "${SUPABASE_ANON_KEY}")
set(TOLVARO_WEBAPP_CONFIG_SRC ${CMAKE_BINARY_DIR}/generated/web-app/config.generated.js)
file(CONFIGURE OUTPUT ${TOLVARO_WEBAPP_CONFIG_SRC} CONTENT
"// Written by the build from its deployment settings; not edited by hand.
export const SUPABASE_URL = ${TOLVARO_JS_SUPABASE_URL};
export const SUPABASE_ANON_KEY = ${TOLVARO_JS_SUPABASE_ANON_KEY};
")
add_custom_command(
  OUTPUT ${TOLVARO_WEBAPP_STAGE}/config.generated.js
  COMMAND ${CMAKE_COMMAND} -E copy_if_different ${TOLVARO_WEBAPP_CONFIG_SRC} ${TOLVARO_WEBAPP_STAGE}/config.generated.js
  DEPENDS ${TOLVARO_WEBAPP_CONFIG_SRC}
  COMMENT "Writing the web app's backend settings")
set(TOLVARO_WEBAPP_OUTPUTS ${TOLVARO_WEBAPP_STAGE}/config.generated.js)

set(TOLVARO_ESBUILD ${CMAKE_SOURCE_DIR}/node_modules/.bin/esbuild)
set(TOLVARO_SUPABASE_PACKAGE ${CMAKE_SOURCE_DIR}/node_modules/@supabase/supabase-js/package.json)
if(TOLVARO_CORE_ONLY)
  # The core build needs no npm; the web app is staged without its backend client.
elseif(EXISTS ${TOLVARO_ESBUILD} AND EXISTS ${TOLVARO_SUPABASE_PACKAGE})
  add_custom_command(
    OUTPUT ${TOLVARO_WEBAPP_STAGE}/vendor/supabase.js
    COMMAND ${TOLVARO_ESBUILD} @supabase/supabase-js --bundle --format=esm --platform=browser
            --target=es2020 --minify --legal-comments=eof --log-level=warning
            --outfile=${TOLVARO_WEBAPP_STAGE}/vendor/supabase.js
    WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
    DEPENDS ${CMAKE_SOURCE_DIR}/package-lock.json ${TOLVARO_SUPABASE_PACKAGE}
    COMMENT "Bundling the backend client library for the web app")
  list(APPEND TOLVARO_WEBAPP_OUTPUTS ${TOLVARO_WEBAPP_STAGE}/vendor/supabase.js)
else()
  message(WARNING "node_modules is missing (run: npm ci); the web app is staged without its backend client")
endif()

add_custom_target(tolvaro_webapp DEPENDS ${TOLVARO_WEBAPP_OUTPUTS})
add_dependencies(tolvaro_resources tolvaro_webapp)
install(FILES ${TOLVARO_WEBAPP_STAGE}/config.generated.js DESTINATION web-app)
install(FILES ${TOLVARO_WEBAPP_STAGE}/vendor/supabase.js DESTINATION web-app/vendor OPTIONAL)
