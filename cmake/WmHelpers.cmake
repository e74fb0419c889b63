# Build helpers shared by the runtime, its tests and its benchmarks.

# The runtime image: fixed base 0x10000, `.axbe` first at 0x11000 holding the
# title region, no ASLR, large-address-aware. The linker script is derived from
# the installed ld at configure time so a binutils update keeps working.
function(wm_setup_image_link)
  find_program(WM_LD NAMES i686-w64-mingw32-ld REQUIRED)
  find_package(Python3 REQUIRED COMPONENTS Interpreter)
  set(script ${CMAKE_BINARY_DIR}/axbe.ld)
  execute_process(
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tools/gen_ldscript.py ${WM_LD} ${script}
    RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "could not derive the linker script from ${WM_LD}")
  endif()
  set(WM_LDSCRIPT ${script} PARENT_SCOPE)
  set(WM_LDSCRIPT ${script} CACHE INTERNAL "")
endfunction()

function(wm_image_target tgt)
  target_link_options(${tgt} PRIVATE
    -Wl,-T,${WM_LDSCRIPT} -Wl,--image-base=0x10000 -Wl,--large-address-aware
    -Wl,--disable-dynamicbase -Wl,--disable-reloc-section -Wl,-S -Wl,-u,_xbe_region)
  set_property(TARGET ${tgt} APPEND PROPERTY LINK_DEPENDS ${WM_LDSCRIPT})
endfunction()

function(wm_setup_deps)
  if(NOT EXISTS ${WM_DEPS}/lib/libsamplerate.a OR NOT EXISTS ${WM_DEPS}/lib/libgtest.a)
    message(FATAL_ERROR "dependencies missing in ${WM_DEPS}: run tools/setup.sh")
  endif()
  add_library(wm_samplerate STATIC IMPORTED GLOBAL)
  set_target_properties(wm_samplerate PROPERTIES
    IMPORTED_LOCATION ${WM_DEPS}/lib/libsamplerate.a
    INTERFACE_INCLUDE_DIRECTORIES ${WM_DEPS}/include)
  add_library(wm_gtest STATIC IMPORTED GLOBAL)
  set_target_properties(wm_gtest PROPERTIES
    IMPORTED_LOCATION ${WM_DEPS}/lib/libgtest.a
    INTERFACE_INCLUDE_DIRECTORIES ${WM_DEPS}/include)
  add_library(wm_gtest_main STATIC IMPORTED GLOBAL)
  set_target_properties(wm_gtest_main PROPERTIES
    IMPORTED_LOCATION ${WM_DEPS}/lib/libgtest_main.a
    INTERFACE_LINK_LIBRARIES wm_gtest)
  # xxHash is header-only here; copy the one header so the Linux include tree
  # never reaches the Windows compiler.
  configure_file(/usr/include/xxhash.h ${CMAKE_BINARY_DIR}/deps-include/xxhash.h COPYONLY)
  add_library(wm_xxhash INTERFACE)
  target_include_directories(wm_xxhash INTERFACE ${CMAKE_BINARY_DIR}/deps-include)
endfunction()

# Tests run under Wine with a prefix and an Xvfb display that a ctest fixture
# makes once per run (tools/harness.sh).
function(wm_setup_harness)
  set(h ${CMAKE_BINARY_DIR}/harness)
  set(WM_HARNESS ${h} CACHE INTERNAL "")
  set(WM_WINE_RUN ${CMAKE_SOURCE_DIR}/tools/wine-run CACHE INTERNAL "")
  set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_SOURCE_DIR}/tools/wine-run;${h} PARENT_SCOPE)
  add_test(NAME harness_start COMMAND ${CMAKE_SOURCE_DIR}/tools/harness.sh start ${h})
  add_test(NAME harness_stop COMMAND ${CMAKE_SOURCE_DIR}/tools/harness.sh stop ${h})
  set_tests_properties(harness_start PROPERTIES FIXTURES_SETUP wine TIMEOUT 180)
  set_tests_properties(harness_stop PROPERTIES FIXTURES_CLEANUP wine TIMEOUT 60)
endfunction()

# wm_add_gtest(name SOURCES ... [LIBS ...] [IMAGE] [TIMEOUT s])
# IMAGE links the test with the runtime image layout (for code that must run in
# the title region or touch the header page).
function(wm_add_gtest name)
  cmake_parse_arguments(A "IMAGE" "TIMEOUT" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_LIBS} wm_gtest_main)
  if(A_IMAGE)
    wm_image_target(${name})
  endif()
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 300)
  endif()
  add_test(NAME ${name} COMMAND ${name} --gtest_color=no)
  set_tests_properties(${name} PROPERTIES FIXTURES_REQUIRED wine TIMEOUT ${A_TIMEOUT}
    ENVIRONMENT "WM_RUN_TIMEOUT=${A_TIMEOUT}")
endfunction()

# wm_add_bench(name SOURCES ... [LIBS ...] [IMAGE]): a benchmark program and a
# `run_<name>` target that runs it under Wine; `benchmarks` runs them all.
function(wm_add_bench name)
  cmake_parse_arguments(A "IMAGE" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_LIBS})
  if(A_IMAGE)
    wm_image_target(${name})
  endif()
  add_custom_target(run_${name}
    COMMAND ${CMAKE_SOURCE_DIR}/tools/harness.sh start ${WM_HARNESS}
    COMMAND ${WM_WINE_RUN} ${WM_HARNESS} $<TARGET_FILE:${name}>
    DEPENDS ${name} USES_TERMINAL)
  if(NOT TARGET benchmarks)
    add_custom_target(benchmarks)
  endif()
  add_dependencies(benchmarks run_${name})
endfunction()
