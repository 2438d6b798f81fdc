# Deployment settings supplied with the build. SUPABASE_URL and
# SUPABASE_ANON_KEY can also be overridden at run time by the environment
# variable of the same name; ALLOWED_WEB_ORIGINS is fixed by the build.
set(ALLOWED_WEB_ORIGINS "http://localhost:5000;http://127.0.0.1:5000"
    CACHE STRING "Web-app origins allowed to call the local HTTP API")
set(SUPABASE_URL "" CACHE STRING "Backend base URL")
set(SUPABASE_ANON_KEY "" CACHE STRING "Backend public (anon) key")

option(TOLVARO_WARNINGS_AS_ERRORS "Treat compiler warnings as errors" OFF)

# A sanitizer for every target of the build ("thread" or "address"); the
# thread-safety leg (tools/test-tsan.sh) builds with "thread".
set(TOLVARO_SANITIZER "" CACHE STRING "Sanitizer for the whole build: thread, address or empty")
if(TOLVARO_SANITIZER)
  if(NOT TOLVARO_SANITIZER MATCHES "^(thread|address)$")
    message(FATAL_ERROR "TOLVARO_SANITIZER must be thread or address, not '${TOLVARO_SANITIZER}'")
  endif()
  add_compile_options(-fsanitize=${TOLVARO_SANITIZER} -fno-omit-frame-pointer)
  add_link_options(-fsanitize=${TOLVARO_SANITIZER})
endif()

function(tolvaro_target_defaults target)
  # Designated initializers leave defaulted members out on purpose.
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wno-missing-field-initializers)
  if(TOLVARO_WARNINGS_AS_ERRORS)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()
