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
#
# ZQ_TEST_BATCH (a count; 0, the default, is off) compiles the test programs'
#   files that many at a time, each batch one unit that includes them. A test
#   file costs the compiler mostly the headers it parses (GoogleTest, the
#   standard library, ours) and the inline functions and templates it
#   generates again; in a batch that is done once for all its files, which
#   halves the sanitizer trees' test compiles. Editing one file recompiles
#   its whole batch, so a developer's tree keeps one unit per file; CI's
#   sanitizer trees batch (scripts/test.sh).

set(ZQ_TEST_COMPILE_OPTIONS "" CACHE STRING "Compile options for the test programs' own units")
set(ZQ_TEST_BATCH 0 CACHE STRING "Test files compiled together in one unit (0: one unit per file)")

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

# zq_test_batches(<name> <out-var> <source>...)
#   Writes the batch units of one test program into <build folder>/batches/
#   and sets <out-var> to them: the sources in sorted order, cut into the
#   fewest runs of at most ZQ_TEST_BATCH files, of lengths that differ by one
#   at most (no batch of one or two left over at the end). The batches are
#   the same on every configure, and a file added or removed changes only
#   the batches of its own folder. A batch names its files relative to
#   itself: the compiler cache keys a unit by its text, and a checkout's path
#   in it would make every clone elsewhere miss. A batch file is written only
#   when its text changes (no rebuild on a mere configure); those a shorter
#   list no longer needs are removed.
function(zq_test_batches name out_var)
  set(_dir ${CMAKE_CURRENT_BINARY_DIR}/batches)
  set(_srcs ${ARGN})
  list(SORT _srcs)
  list(LENGTH _srcs _count)
  math(EXPR _batch_count "(${_count} + ${ZQ_TEST_BATCH} - 1) / ${ZQ_TEST_BATCH}")
  set(_batches)
  set(_start 0)
  foreach(_index RANGE 1 ${_batch_count})
    math(EXPR _end "${_count} * ${_index} / ${_batch_count}")
    set(_text "// Written by CMake (ZQ_TEST_BATCH): test files compiled as one unit.\n")
    math(EXPR _last "${_end} - 1")
    foreach(_i RANGE ${_start} ${_last})
      list(GET _srcs ${_i} _src)
      file(RELATIVE_PATH _rel ${_dir} ${_src})
      string(APPEND _text "#include \"${_rel}\"\n")
    endforeach()
    set(_batch ${_dir}/${name}_${_index}.cpp)
    file(CONFIGURE OUTPUT ${_batch} CONTENT "${_text}" @ONLY)
    list(APPEND _batches ${_batch})
    set(_start ${_end})
  endforeach()
  file(GLOB _old ${_dir}/${name}_*.cpp)
  list(REMOVE_ITEM _old ${_batches})
  if(_old)
    file(REMOVE ${_old})
  endif()
  set(${out_var} ${_batches} PARENT_SCOPE)
endfunction()

function(zq_tests folder)
  cmake_parse_arguments(ZQ "" "" "DEPS;SYSTEM_LIBS" ${ARGN})
  file(GLOB _srcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/${folder}/*.cpp)
  if(NOT _srcs)
    return()
  endif()
  if(ZQ_TEST_BATCH GREATER 0)
    zq_test_batches(test_${folder} _srcs ${_srcs})
  endif()
  add_executable(test_${folder} ${_srcs})
  target_compile_options(test_${folder} PRIVATE ${ZQ_TEST_COMPILE_OPTIONS})
  if(ZQ_TEST_BATCH GREATER 0)
    # GCC warns of a class whose base lives in an anonymous namespace (a
    # test fixture, under its TEST_F) only outside the main file, the case
    # of a header shared between units; in a batch every test file is such
    # a file, and still the only unit that sees its fixtures.
    target_compile_options(test_${folder} PRIVATE -Wno-subobject-linkage)
  endif()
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
