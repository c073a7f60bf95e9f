# vca_module(NAME <module> SOURCES ... [LINUX ...] [WINDOWS ...] [DEPS ...])
# Declares the static library vca_<module>. LINUX sources build here; WINDOWS sources (the *_win.cpp
# seam implementations) are compiled only by the mingw-w64 check and by a Windows build.
function(vca_module)
  cmake_parse_arguments(M "" "NAME" "SOURCES;LINUX;WINDOWS;DEPS" ${ARGN})
  set(srcs ${M_SOURCES})
  if(WIN32)
    list(APPEND srcs ${M_WINDOWS})
  else()
    list(APPEND srcs ${M_LINUX})
  endif()
  add_library(vca_${M_NAME} STATIC ${srcs})
  target_include_directories(vca_${M_NAME} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(vca_${M_NAME} PUBLIC ${M_DEPS})
  set_property(GLOBAL APPEND PROPERTY VCA_MODULE_LIBS vca_${M_NAME})
endfunction()

# vca_test(NAME <name> SOURCES ... [DEPS ...] [LABELS ...] [ENV ...] [SERIAL])
# One GoogleTest program whose cases are registered with CTest one by one; SERIAL runs each alone.
function(vca_test)
  cmake_parse_arguments(T "SERIAL" "NAME;TIMEOUT" "SOURCES;DEPS;LABELS;ENV" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  target_include_directories(${T_NAME} PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/tests)
  target_link_libraries(${T_NAME} PRIVATE ${T_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  if(NOT T_LABELS)
    set(T_LABELS unit)
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  gtest_discover_tests(${T_NAME} DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT ${T_TIMEOUT}
    EXTRA_ARGS --gtest_color=no)
  # Lists (several labels, several environment entries) do not survive the discovery script's
  # argument passing, so they are set by a script that CTest includes after the discovered tests.
  set(list_props "LABELS [==[${T_LABELS}]==]")
  if(T_SERIAL)
    string(APPEND list_props " RUN_SERIAL TRUE")
  endif()
  if(T_ENV)
    string(APPEND list_props " ENVIRONMENT [==[${T_ENV}]==]")
  endif()
  set(props_file ${CMAKE_CURRENT_BINARY_DIR}/${T_NAME}_list_properties.cmake)
  file(WRITE ${props_file}
    "foreach(t IN LISTS ${T_NAME}_TESTS)\n  set_tests_properties(\"\${t}\" PROPERTIES ${list_props})\nendforeach()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${props_file})
endfunction()
