# veltora_library(<name> [DEPS <libs...>] [TEST_DEPS <libs...>] [EXCLUDE <files...>])
#
# One static library per source folder: every *.cpp of the calling folder but
# the *_test.cpp files and the EXCLUDE files (a program's main source). The
# tests of the folder form one GoogleTest program, <name>_tests, whose cases
# CTest discovers when it runs, each labelled <name> (ctest -L <name>).
function(veltora_library name)
  cmake_parse_arguments(ARG "" "" "DEPS;TEST_DEPS;EXCLUDE" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  list(FILTER sources EXCLUDE REGEX "_test\\.cpp$")
  foreach(excluded ${ARG_EXCLUDE})
    list(REMOVE_ITEM sources ${CMAKE_CURRENT_SOURCE_DIR}/${excluded})
  endforeach()
  add_library(${name} STATIC ${sources})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} Threads::Threads)
  veltora_tests(${name} ${name} ${ARG_TEST_DEPS})
endfunction()

# veltora_tests(<name> <libs...>): the *_test.cpp files of the calling folder as
# the program <name>_tests, linked with <libs>; with VELTORA_TESTS_OG its own
# sources are compiled with -Og.
function(veltora_tests name)
  if(NOT VELTORA_TESTS)
    return()
  endif()
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  if(NOT tests)
    return()
  endif()
  add_executable(${name}_tests ${tests})
  if(VELTORA_TESTS_OG)
    # Given after the build type's level, so it wins for the test sources only:
    # they compile three to four times faster, and the libraries they link keep the
    # optimisation (and the sanitizer behaviour) of the build.
    target_compile_options(${name}_tests PRIVATE -Og)
  endif()
  target_link_libraries(${name}_tests PRIVATE ${ARGN} GTest::gtest GTest::gmock GTest::gtest_main)
  veltora_embed_resources(${name}_tests)
  gtest_discover_tests(${name}_tests DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120
    PROPERTIES ENVIRONMENT "VELTORA_TEST_SOURCE_DIR=${PROJECT_SOURCE_DIR}" LABELS ${name})
endfunction()

# veltora_embed_resources(<target>): after linking, puts the resource ZIP into
# the program's unloaded ".zip" section, whose bytes then end the file (the
# reader searches for the archive's end record from the end of the file).
function(veltora_embed_resources target)
  add_dependencies(${target} veltora_resource_zip)
  # A changed archive relinks the program, which embeds the new one.
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${VELTORA_RESOURCE_ZIP})
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_OBJCOPY} --remove-section .zip
            --add-section .zip=${VELTORA_RESOURCE_ZIP}
            --set-section-flags .zip=noload,readonly
            $<TARGET_FILE:${target}>
    COMMAND Python3::Interpreter ${PROJECT_SOURCE_DIR}/tools/section_to_end.py $<TARGET_FILE:${target}> .zip
    VERBATIM)
endfunction()
