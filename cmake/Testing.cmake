# tolvaro_add_gtest(NAME SOURCES a.cpp ... LIBS lib ... [ENV K=V ...] [TIMEOUT s])
# One test executable per suite; every case is registered with CTest.
function(tolvaro_add_gtest name)
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;LIBS;ENV;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  tolvaro_target_defaults(${name})
  add_dependencies(${name} tolvaro_resources)
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_TIMEOUT 60
    PROPERTIES
      ENVIRONMENT "QT_QPA_PLATFORM=offscreen;TOLVARO_NO_AUTOBROWSER=1;${T_ENV}"
      TIMEOUT ${T_TIMEOUT}
      LABELS "${T_LABELS}")
endfunction()
