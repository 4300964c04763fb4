# How a library, a platform stand-in and a test suite are declared. Each folder's CMakeLists.txt names its files;
# nothing is globbed, so the moc step follows the list and a new file is one visible line.

# A library of units in the calling folder. Its headers are found by unit name ("Tarnel.IP.h") by whoever links
# it, and only by them: a library cannot include a header of a library it does not link.
# A folder that holds no code yet still gives a target, so dependents link.
function(tarnel_library target)
  cmake_parse_arguments(ARG "" "" "SOURCES;PUBLIC;PRIVATE;INCLUDE_DIRS" ${ARGN})
  set(code ${ARG_SOURCES})
  list(FILTER code INCLUDE REGEX "\\.cpp$")
  if(NOT code)
    add_library(${target} INTERFACE)
    target_link_libraries(${target} INTERFACE ${ARG_PUBLIC})
    return()
  endif()
  add_library(${target} STATIC ${ARG_SOURCES})
  if(NOT ARG_INCLUDE_DIRS)
    set(ARG_INCLUDE_DIRS ${CMAKE_CURRENT_SOURCE_DIR})
  endif()
  target_include_directories(${target} PUBLIC ${ARG_INCLUDE_DIRS} ${PROJECT_BINARY_DIR}/generated)
  target_link_libraries(${target} PUBLIC ${ARG_PUBLIC} PRIVATE ${ARG_PRIVATE})
  set_target_properties(${target} PROPERTIES AUTOMOC ON AUTOUIC ON AUTORCC ON)
  if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/forms)
    set_target_properties(${target} PROPERTIES AUTOUIC_SEARCH_PATHS ${CMAKE_CURRENT_SOURCE_DIR}/forms)
  endif()
endfunction()

# A platform stand-in: its headers are included with the folder's name ("Registry/RegistryStore.h"). Each
# library gets an include root of its own in the build tree, holding links to the headers it lists and nothing
# else, so a header of a stand-in that is not linked (or of the other library in a shared folder) is not found.
function(tarnel_platform_library target)
  cmake_parse_arguments(ARG "" "" "SOURCES;PUBLIC;PRIVATE" ${ARGN})
  get_filename_component(folder ${CMAKE_CURRENT_SOURCE_DIR} NAME)
  set(root ${PROJECT_BINARY_DIR}/include/${target})
  # Rebuilt at each configure, so a header taken off the list is gone from the root too.
  file(REMOVE_RECURSE ${root})
  file(MAKE_DIRECTORY ${root}/${folder})
  set(headers ${ARG_SOURCES})
  list(FILTER headers INCLUDE REGEX "\\.h$")
  foreach(header IN LISTS headers)
    file(CREATE_LINK ${CMAKE_CURRENT_SOURCE_DIR}/${header} ${root}/${folder}/${header} SYMBOLIC)
  endforeach()
  tarnel_library(${target} ${ARGN} INCLUDE_DIRS ${root})
endfunction()

# One GoogleTest program for a tests/ folder, run by CTest test by test.
function(tarnel_test_suite name)
  cmake_parse_arguments(ARG "GUI;SERIAL" "EXECUTOR" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES} ${PROJECT_SOURCE_DIR}/tests/support/TestMain.cpp)
  if(ARG_GUI)
    target_compile_definitions(${name} PRIVATE TARNEL_TEST_GUI)
    target_sources(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests/support/OffscreenDefault.cpp)
  endif()
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} tarnel_testsupport GTest::gmock)
  if(TARNEL_TSAN)
    target_sources(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests/support/TsanClone.cpp)
    target_link_libraries(${name} PRIVATE ${CMAKE_DL_LIBS})
  endif()
  set_target_properties(${name} PROPERTIES AUTOMOC ON RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  # The programs under test are built first: end-to-end suites run them.
  foreach(program dastrel tnl-taskrun quennet morwick)
    if(TARGET ${program})
      add_dependencies(${name} ${program})
    endif()
  endforeach()
  # A wrapper that runs the program (listing and tests alike), e.g. inside the test network.
  if(ARG_EXECUTOR)
    set_target_properties(${name} PROPERTIES CROSSCOMPILING_EMULATOR ${ARG_EXECUTOR})
  endif()
  # SERIAL: the suite stops and starts shared peers, so nothing else may run beside it.
  set(serial FALSE)
  if(ARG_SERIAL)
    set(serial TRUE)
  endif()
  # Labelled with the program's name, so a lane can pick whole suites (scripts/test --tsan).
  math(EXPR timeout "300 * ${TARNEL_TIME_FACTOR}")
  gtest_discover_tests(${name}
    DISCOVERY_TIMEOUT 60
    PROPERTIES ENVIRONMENT "QT_QPA_PLATFORM=offscreen" TIMEOUT ${timeout} RUN_SERIAL ${serial} LABELS ${name})
endfunction()
