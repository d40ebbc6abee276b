# Helpers shared by every folder's CMakeLists.txt.
#
# zq_library(<folder> [DEPS <lib>...] [SYSTEM_LIBS <lib>...])
#   Builds every .cpp of src/<folder>/ into the static library zq_<folder>.
#   Sources are globbed, so adding a unit needs no edit here.
#
# ZQ_OPTIMISED_FOLDERS (a list) names folders built at -O1 whatever the
#   build type (later options win over the build type's -O0).
#
# zq_tests(<folder> [DEPS <lib>...])
#   Builds every .cpp of tests/<folder>/ into one GoogleTest binary
#   test_<folder>, registered with CTest under the label <folder>.
#
# ZQ_TEST_COMPILE_OPTIONS (a list) is added to the test programs' own units
#   only, after the build type's flags, so a tree can build the code under
#   test optimised and the tests themselves quickly.

set(ZQ_TEST_COMPILE_OPTIONS "" CACHE STRING "Compile options for the test programs' own units")

set(ZQ_SRC_ROOT ${CMAKE_SOURCE_DIR}/src)

function(zq_library folder)
  cmake_parse_arguments(ZQ "" "" "DEPS;SYSTEM_LIBS" ${ARGN})
  file(GLOB _srcs CONFIGURE_DEPENDS ${ZQ_SRC_ROOT}/${folder}/*.cpp)
  # A folder whose first unit has not landed yet is an interface library, so
  # the folders above it can already name it.
  if(_srcs)
    add_library(zq_${folder} STATIC ${_srcs})
    set(_scope PUBLIC)
  else()
    add_library(zq_${folder} INTERFACE)
    set(_scope INTERFACE)
  endif()
  target_include_directories(zq_${folder} ${_scope} ${ZQ_SRC_ROOT})
  # Folders named in ZQ_OPTIMISED_FOLDERS build at -O1 even in a -O0 tree:
  # the sanitizer build's tests spend most of their time in the
  # cryptography, which at -O0 runs several times slower.
  if(_srcs AND folder IN_LIST ZQ_OPTIMISED_FOLDERS)
    target_compile_options(zq_${folder} PRIVATE -O1)
  endif()
  foreach(dep IN LISTS ZQ_DEPS)
    target_link_libraries(zq_${folder} ${_scope} zq_${dep})
  endforeach()
  if(ZQ_SYSTEM_LIBS)
    target_link_libraries(zq_${folder} ${_scope} ${ZQ_SYSTEM_LIBS})
  endif()
endfunction()

function(zq_tests folder)
  cmake_parse_arguments(ZQ "" "" "DEPS;SYSTEM_LIBS" ${ARGN})
  file(GLOB _srcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/${folder}/*.cpp)
  if(NOT _srcs)
    return()
  endif()
  add_executable(test_${folder} ${_srcs})
  target_compile_options(test_${folder} PRIVATE ${ZQ_TEST_COMPILE_OPTIONS})
  target_link_libraries(test_${folder} PRIVATE zq_testcommon GTest::gtest GTest::gmock GTest::gtest_main)
  foreach(dep IN LISTS ZQ_DEPS)
    target_link_libraries(test_${folder} PRIVATE zq_${dep})
  endforeach()
  if(ZQ_SYSTEM_LIBS)
    target_link_libraries(test_${folder} PRIVATE ${ZQ_SYSTEM_LIBS})
  endif()
  gtest_discover_tests(test_${folder}
    DISCOVERY_MODE PRE_TEST
    WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
    PROPERTIES LABELS ${folder})
endfunction()
