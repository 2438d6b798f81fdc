# Deployment settings supplied with the build. SUPABASE_URL and
# SUPABASE_ANON_KEY can also be overridden at run time by the environment
# variable of the same name; ALLOWED_WEB_ORIGINS is fixed by the build.
set(ALLOWED_WEB_ORIGINS "http://localhost:5000;http://127.0.0.1:5000"
    CACHE STRING "Web-app origins allowed to call the local HTTP API")
set(SUPABASE_URL "" CACHE STRING "Backend base URL")
set(SUPABASE_ANON_KEY "" CACHE STRING "Backend public (anon) key")

option(TOLVARO_WARNINGS_AS_ERRORS "Treat compiler warnings as errors" OFF)

function(tolvaro_target_defaults target)
  # Designated initializers leave defaulted members out on purpose.
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wno-missing-field-initializers)
  if(TOLVARO_WARNINGS_AS_ERRORS)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()
