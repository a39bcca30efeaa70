# Build helpers shared by every folder. Sources are found by glob so that
# adding a .cpp to a module needs no edit of a shared CMake file.

function(tolvane_glob out)
  set(files)
  foreach(pat ${ARGN})
    file(GLOB_RECURSE f CONFIGURE_DEPENDS ${pat})
    list(APPEND files ${f})
  endforeach()
  list(FILTER files EXCLUDE REGEX "_test\\.cpp$")
  set(${out} ${files} PARENT_SCOPE)
endfunction()

# libtolvane_engine.a: engine/, hostmsg/, access/ (whichever exist).
function(tolvane_engine_library)
  set(pats)
  foreach(dir engine hostmsg access)
    if(EXISTS ${CMAKE_SOURCE_DIR}/${dir})
      list(APPEND pats ${CMAKE_SOURCE_DIR}/${dir}/*.cpp)
    endif()
  endforeach()
  if(NOT pats)
    return()
  endif()
  tolvane_glob(src ${pats})
  if(NOT src)
    return()
  endif()
  add_library(tolvane_engine STATIC ${src})
  target_include_directories(tolvane_engine PUBLIC ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR}/generated)
  target_link_libraries(tolvane_engine PUBLIC cxenv1a Threads::Threads)
  set_property(GLOBAL APPEND PROPERTY TOLVANE_TEST_LIBS tolvane_engine)
endfunction()

# One GoogleTest program per folder of tests/ (tests/cxenv1a -> cxenv1a_tests,
# tests/services/smtpd -> services_smtpd_tests); *_test.py files run under CTest
# with the build's bin directory in TOLVANE_BIN.
function(tolvane_add_tests)
  file(GLOB_RECURSE all CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/*_test.cpp)
  set(dirs)
  foreach(f ${all})
    get_filename_component(d ${f} DIRECTORY)
    list(APPEND dirs ${d})
  endforeach()
  list(REMOVE_DUPLICATES dirs)
  get_property(libs GLOBAL PROPERTY TOLVANE_TEST_LIBS)
  # Helper programs that tests start as real processes: tests/engine/x_prog.cpp
  # becomes bin/engine_x_prog, built before the folder's test program.
  file(GLOB_RECURSE progs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/*_prog.cpp)
  set(prog_targets)
  foreach(p ${progs})
    get_filename_component(pd ${p} DIRECTORY)
    get_filename_component(stem ${p} NAME_WE)
    file(RELATIVE_PATH prel ${CMAKE_SOURCE_DIR}/tests ${pd})
    string(REPLACE "/" "_" pname ${prel})
    add_executable(${pname}_${stem} ${p})
    target_include_directories(${pname}_${stem} PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/tests)
    target_link_libraries(${pname}_${stem} PRIVATE ${libs} cxenv1a Threads::Threads)
    list(APPEND prog_targets ${pname}_${stem})
  endforeach()
  foreach(d ${dirs})
    file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR}/tests ${d})
    string(REPLACE "/" "_" name ${rel})
    file(GLOB src CONFIGURE_DEPENDS ${d}/*_test.cpp ${d}/*_fixture.cpp)
    add_executable(${name}_tests ${src})
    target_include_directories(${name}_tests PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/tests)
    target_link_libraries(${name}_tests PRIVATE ${libs} cxenv1a GTest::gtest GTest::gtest_main Threads::Threads)
    # GoogleTest's EXPECT macros end in an if/else of their own, so "if (c) EXPECT_EQ(...);"
    # reads as a dangling else to the compiler although it is not one.
    target_compile_options(${name}_tests PRIVATE -Wno-dangling-else)
    target_compile_definitions(${name}_tests PRIVATE
      TOLVANE_SOURCE_DIR="${CMAKE_SOURCE_DIR}" TOLVANE_BIN_DIR="${CMAKE_BINARY_DIR}/bin")
    if(prog_targets)
      add_dependencies(${name}_tests ${prog_targets})
    endif()
    gtest_discover_tests(${name}_tests
      PROPERTIES ENVIRONMENT "TOLVANE_BIN=${CMAKE_BINARY_DIR}/bin;TOLVANE_SOURCE=${CMAKE_SOURCE_DIR}"
      DISCOVERY_TIMEOUT 60)
  endforeach()
  file(GLOB_RECURSE py CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/*_test.py)
  foreach(f ${py})
    file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR}/tests ${f})
    string(REPLACE "/" "." name ${rel})
    add_test(NAME py.${name} COMMAND python3 ${f})
    set_tests_properties(py.${name} PROPERTIES
      ENVIRONMENT "TOLVANE_BIN=${CMAKE_BINARY_DIR}/bin;TOLVANE_SOURCE=${CMAKE_SOURCE_DIR}")
  endforeach()
  add_test(NAME lint.one_clock COMMAND ${CMAKE_SOURCE_DIR}/scripts/check_clock.sh ${CMAKE_SOURCE_DIR})
  add_test(NAME lint.format COMMAND ${CMAKE_SOURCE_DIR}/scripts/check_format.sh ${CMAKE_SOURCE_DIR})
endfunction()

# A service library (services/NAME/, ldap/): the Internet side starts and
# stops it and it calls back into the Internet side, so the two static
# libraries link each other, and the program links it.
function(tolvane_service_library name)
  tolvane_glob(src ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  add_library(${name} STATIC ${src})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR}/generated)
  target_link_libraries(${name} PUBLIC tolvane_inetconv)
  target_link_libraries(tolvane_inetconv PUBLIC ${name})
  # A service may reach the Internet side through another service (POP3 ->
  # mailbox -> rendering): the cycle is listed often enough for two hops.
  set_property(TARGET tolvane_inetconv PROPERTY LINK_INTERFACE_MULTIPLICITY 3)
  set_property(GLOBAL APPEND PROPERTY TOLVANE_TEST_LIBS ${name})
endfunction()
