# Runs at install time, when the prefix is known (`cmake --install --prefix`,
# or the package's prefix under CPack): the desktop entries name the installed
# executable. Expects TOLVARO_DESKTOP_TEMPLATES (the `.desktop.in` files) and
# TOLVARO_DESKTOP_WORK.

# One Exec= argument that every reader splits back into `arg`: double quotes
# when a reserved character occurs, with the quoting backslash itself escaped
# (string values are unescaped before the command line is split).
function(tolvaro_desktop_exec_arg out arg)
  # Exec= cannot name a program path with "=" or a control character.
  set(unnamable "=")
  foreach(code RANGE 1 31)
    string(ASCII ${code} c)
    list(APPEND unnamable "${c}")
  endforeach()
  string(ASCII 127 c)
  list(APPEND unnamable "${c}")
  foreach(c IN LISTS unnamable)
    string(FIND "${arg}" "${c}" at)
    if(NOT at EQUAL -1)
      message(FATAL_ERROR "A desktop entry cannot name the program path \"${arg}\"")
    endif()
  endforeach()
  set(needs_quotes FALSE)
  string(FIND "${arg}" ";" semicolon)
  string(FIND "${arg}" "\\" backslash)
  if(NOT semicolon EQUAL -1 OR NOT backslash EQUAL -1)
    set(needs_quotes TRUE)
  endif()
  foreach(c IN ITEMS " " "\"" "'" ">" "<" "~" "|" "&" "$" "*" "?" "#" "(" ")" "`")
    string(FIND "${arg}" "${c}" at)
    if(NOT at EQUAL -1)
      set(needs_quotes TRUE)
    endif()
  endforeach()
  string(REPLACE "%" "%%" value "${arg}")
  if(needs_quotes)
    string(REPLACE "\\" "\\\\\\\\" value "${value}")
    foreach(c IN ITEMS "\"" "`" "$")
      string(REPLACE "${c}" "\\\\${c}" value "${value}")
    endforeach()
    set(value "\"${value}\"")
  endif()
  set(${out} "${value}" PARENT_SCOPE)
endfunction()

tolvaro_desktop_exec_arg(TOLVARO_DESKTOP_EXEC "${CMAKE_INSTALL_PREFIX}/bin/tolvaro")
# A folder per destination, so installs to several places never share a file.
string(MD5 destination_key "$ENV{DESTDIR}|${CMAKE_INSTALL_PREFIX}")
set(entries)
foreach(template IN LISTS TOLVARO_DESKTOP_TEMPLATES)
  get_filename_component(name "${template}" NAME)
  string(REGEX REPLACE "[.]in$" "" name "${name}")
  set(entry "${TOLVARO_DESKTOP_WORK}/${destination_key}/${name}")
  configure_file("${template}" "${entry}" @ONLY)
  list(APPEND entries "${entry}")
endforeach()
file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/share/applications" TYPE FILE FILES ${entries})
file(REMOVE_RECURSE "${TOLVARO_DESKTOP_WORK}/${destination_key}")
