# tolvaro_add_gtest(NAME SOURCES a.cpp ... LIBS lib ... [ENV K=V ...]
#                   [TIMEOUT s] [RESOURCE_LOCK name] [RUN_SERIAL] [LABELS l ...])
# One test executable per suite; every case is registered with CTest.
# Suites that bind or connect to the product's fixed loopback ports (5000,
# 51477, 51478) pass RESOURCE_LOCK tolvaro_fixed_ports so CTest never runs two
# of them at once. RUN_SERIAL runs each case with nothing else beside it.
# Programs under test register the URL scheme and keep logs and packs in the
# user's folders: tests get folders of their own in the build tree instead of
# the real home's (a suite may still point them elsewhere).
set(TOLVARO_TEST_HOME ${CMAKE_BINARY_DIR}/test-home)
file(MAKE_DIRECTORY ${TOLVARO_TEST_HOME}/data ${TOLVARO_TEST_HOME}/config)
set(TOLVARO_TEST_XDG_ENV "XDG_DATA_HOME=${TOLVARO_TEST_HOME}/data;XDG_CONFIG_HOME=${TOLVARO_TEST_HOME}/config")
if(CMAKE_CROSSCOMPILING)
  # Windows programs run through the emulator (Wine), which hands them the
  # environment it was started with.
  set(TOLVARO_TEST_RUNNER ${CMAKE_CROSSCOMPILING_EMULATOR})
  set(TOLVARO_TEST_XDG_ENV "")
else()
  set(TOLVARO_TEST_RUNNER "")
endif()

function(tolvaro_add_gtest name)
  cmake_parse_arguments(T "RUN_SERIAL" "TIMEOUT;RESOURCE_LOCK" "SOURCES;LIBS;ENV;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  tolvaro_target_defaults(${name})
  add_dependencies(${name} tolvaro_resources)
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  # gtest_discover_tests splits list-valued PROPERTIES into separate words,
  # which turned ENVIRONMENT into one variable and dropped every property
  # after it (TIMEOUT, RESOURCE_LOCK). The environment therefore goes on the
  # command line through env(1), and only single values stay properties.
  set(runner /usr/bin/env ${TOLVARO_OFFSCREEN_ENV} TOLVARO_NO_AUTOBROWSER=1 ${TOLVARO_TEST_XDG_ENV} ${T_ENV}
      ${TOLVARO_TEST_RUNNER})
  set_target_properties(${name} PROPERTIES CROSSCOMPILING_EMULATOR "${runner}")
  set(props TIMEOUT ${T_TIMEOUT})
  if(T_LABELS)
    list(APPEND props LABELS "${T_LABELS}")
  endif()
  if(T_RESOURCE_LOCK)
    list(APPEND props RESOURCE_LOCK ${T_RESOURCE_LOCK})
  endif()
  if(T_RUN_SERIAL)
    list(APPEND props RUN_SERIAL TRUE)
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES ${props})
endfunction()
