# The companion web app's build products, written into the staged web-app/
# next to the copied sources (which hold neither file, so the copy keeps them):
#   vendor/*.js          the npm libraries of the web app, one ES module each
#   vendor/*.wasm        the WebAssembly files those modules load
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
# What the web app takes from npm, each as package|file|name under vendor/|what:
# with no file, the package bundled into one ES module; else that file copied.
set(TOLVARO_WEBAPP_VENDOR
  "@supabase/supabase-js||supabase.js|the backend client library"
  "ts-fsrs||ts-fsrs.js|the review scheduler"
  "papaparse||papaparse.js|the CSV writer"
  "sql.js||sql-wasm.js|the SQLite engine of the Anki export"
  "sql.js|dist/sql-wasm-browser.wasm|sql-wasm.wasm|the SQLite engine's WebAssembly"
  "fflate||fflate.js|the zip writer of the Anki export")
if(TOLVARO_CORE_ONLY)
  # The core build needs no npm; the web app is staged without its libraries.
elseif(EXISTS ${TOLVARO_ESBUILD})
  foreach(item IN LISTS TOLVARO_WEBAPP_VENDOR)
    string(REGEX MATCH "^([^|]+)[|]([^|]*)[|]([^|]+)[|](.*)$" _ "${item}")
    set(package ${CMAKE_MATCH_1})
    set(file ${CMAKE_MATCH_2})
    set(out ${TOLVARO_WEBAPP_STAGE}/vendor/${CMAKE_MATCH_3})
    set(what ${CMAKE_MATCH_4})
    set(package_json ${CMAKE_SOURCE_DIR}/node_modules/${package}/package.json)
    if(NOT EXISTS ${package_json})
      message(WARNING "node_modules/${package} is missing (run: npm ci); the web app is staged without it")
      continue()
    endif()
    if(file)
      add_custom_command(
        OUTPUT ${out}
        COMMAND ${CMAKE_COMMAND} -E copy_if_different ${CMAKE_SOURCE_DIR}/node_modules/${package}/${file} ${out}
        DEPENDS ${CMAKE_SOURCE_DIR}/package-lock.json ${package_json}
        COMMENT "Copying ${what} for the web app")
    else()
      add_custom_command(
        OUTPUT ${out}
        COMMAND ${TOLVARO_ESBUILD} ${package} --bundle --format=esm --platform=browser
                --target=es2020 --minify --legal-comments=eof --log-level=warning --outfile=${out}
        WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
        DEPENDS ${CMAKE_SOURCE_DIR}/package-lock.json ${package_json}
        COMMENT "Bundling ${what} for the web app")
    endif()
    list(APPEND TOLVARO_WEBAPP_OUTPUTS ${out})
    install(FILES ${out} DESTINATION web-app/vendor OPTIONAL)
  endforeach()
else()
  message(WARNING "node_modules is missing (run: npm ci); the web app is staged without its libraries")
endif()

add_custom_target(tolvaro_webapp DEPENDS ${TOLVARO_WEBAPP_OUTPUTS})
add_dependencies(tolvaro_resources tolvaro_webapp)
install(FILES ${TOLVARO_WEBAPP_STAGE}/config.generated.js DESTINATION web-app)
