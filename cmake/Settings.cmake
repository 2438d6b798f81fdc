# Deployment settings supplied with the build. Each can be overridden at run
# time by the environment variable of the same name (see runtime settings).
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
