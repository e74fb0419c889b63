# The platform-free NV2A units under the sanitizers, with stand-ins for the
# Windows-only parts they call.
set(nv2a_src ${CMAKE_SOURCE_DIR}/src/nv2a)
set(nv2a_tests ${CMAKE_SOURCE_DIR}/tests/nv2a)
add_executable(nv2a_native_tests
  ${nv2a_src}/compat/fast-hash.cpp
  ${nv2a_src}/ptimer.cpp
  ${nv2a_src}/pramdac.cpp
  ${nv2a_src}/pgraph/profile.cpp
  ${nv2a_tests}/fast_hash_test.cpp
  ${nv2a_tests}/ptimer_test.cpp
  ${nv2a_tests}/profile_test.cpp
  ${nv2a_tests}/native_fakes.cpp
  ${CMAKE_SOURCE_DIR}/third_party/nv2a_vsh_cpu/nv2a_vsh_cpu.cpp
  ${CMAKE_SOURCE_DIR}/third_party/nv2a_vsh_cpu/nv2a_vsh_emulator.cpp
  ${nv2a_tests}/vsh_test.cpp)
target_include_directories(nv2a_native_tests PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/third_party ${nv2a_tests})
target_link_libraries(nv2a_native_tests PRIVATE gtest_main)
add_test(NAME nv2a_native_tests COMMAND nv2a_native_tests --gtest_color=no)

# The command fetcher and PGRAPH, driven by hand on a device of the test's own.
add_executable(gpu_native_tests
  ${nv2a_src}/pfifo.cpp
  ${nv2a_src}/user.cpp
  ${nv2a_src}/pcrtc.cpp
  ${nv2a_src}/pgraph/pgraph.cpp
  ${nv2a_src}/pgraph/vertex.cpp
  ${nv2a_src}/pgraph/profile.cpp
  ${nv2a_src}/pgraph/texture.cpp
  ${nv2a_src}/pgraph/swizzle.cpp
  ${nv2a_src}/pgraph/s3tc.cpp
  ${nv2a_tests}/texture_test.cpp
  ${CMAKE_SOURCE_DIR}/third_party/nv2a_vsh_cpu/nv2a_vsh_cpu.cpp
  ${CMAKE_SOURCE_DIR}/third_party/nv2a_vsh_cpu/nv2a_vsh_emulator.cpp
  ${nv2a_tests}/pusher_test.cpp
  ${nv2a_tests}/pgraph_test.cpp
  ${nv2a_tests}/kelvin_test.cpp
  ${nv2a_tests}/vertex_test.cpp
  ${nv2a_tests}/scene_test.cpp
  ${nv2a_tests}/recording_renderer.cpp
  ${nv2a_tests}/native_fakes.cpp
  ${nv2a_tests}/gpu_native_fakes.cpp)
target_include_directories(gpu_native_tests PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/third_party ${nv2a_tests}
  ${CMAKE_SOURCE_DIR}/tests/titles)
target_compile_definitions(gpu_native_tests PRIVATE WM_SCENE_TRACE="${CMAKE_SOURCE_DIR}/tests/titles/kelvin_scene.trace")
target_link_libraries(gpu_native_tests PRIVATE gtest_main)
# As under Wine: what uses up process-wide log limits runs in a process of its own.
add_test(NAME gpu_native_tests COMMAND gpu_native_tests --gtest_color=no --gtest_filter=-Pusher.Garbage*)
add_test(NAME gpu_native_garbage COMMAND gpu_native_tests --gtest_color=no --gtest_filter=Pusher.Garbage*)
add_test(NAME gpu_native_unhandled_limit COMMAND gpu_native_tests --gtest_color=no --gtest_filter=UnhandledTrace.*)
set_tests_properties(gpu_native_unhandled_limit PROPERTIES ENVIRONMENT "WM_UNHANDLED_LIMIT=1")

# The GLSL generators, shader-state capture and the renderer's cache
# container; the corpus also goes through glslangValidator.
find_program(WM_GLSLANG_VALIDATOR glslangValidator REQUIRED)
add_executable(glsl_native_tests
  ${nv2a_src}/pgraph/glsl/common.cpp
  ${nv2a_src}/pgraph/glsl/shaders.cpp
  ${nv2a_src}/pgraph/glsl/vsh.cpp
  ${nv2a_src}/pgraph/glsl/vsh_ff.cpp
  ${nv2a_src}/pgraph/glsl/vsh_prog.cpp
  ${nv2a_src}/pgraph/glsl/geom.cpp
  ${nv2a_src}/pgraph/glsl/psh.cpp
  ${nv2a_src}/pgraph/gl/lru.cpp
  ${nv2a_src}/pfifo.cpp
  ${nv2a_src}/user.cpp
  ${nv2a_src}/pcrtc.cpp
  ${nv2a_src}/pgraph/pgraph.cpp
  ${nv2a_src}/pgraph/vertex.cpp
  ${nv2a_src}/pgraph/profile.cpp
  ${nv2a_src}/pgraph/texture.cpp
  ${nv2a_src}/pgraph/swizzle.cpp
  ${nv2a_src}/pgraph/s3tc.cpp
  ${CMAKE_SOURCE_DIR}/third_party/nv2a_vsh_cpu/nv2a_vsh_cpu.cpp
  ${CMAKE_SOURCE_DIR}/third_party/nv2a_vsh_cpu/nv2a_vsh_emulator.cpp
  ${nv2a_tests}/gpu_native_fakes.cpp
  ${nv2a_tests}/shader_corpus.cpp
  ${nv2a_tests}/glsl_corpus_test.cpp
  ${nv2a_tests}/glsl_text_test.cpp
  ${nv2a_tests}/glsl_gen_test.cpp
  ${nv2a_tests}/glsl_uniform_test.cpp
  ${nv2a_tests}/shader_state_test.cpp
  ${nv2a_tests}/lru_test.cpp
  ${nv2a_tests}/native_fakes.cpp
  ${nv2a_tests}/glsl_native_fakes.cpp)
target_include_directories(glsl_native_tests PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/third_party ${nv2a_tests})
target_compile_definitions(glsl_native_tests PRIVATE WM_GLSLANG="${WM_GLSLANG_VALIDATOR}")
target_link_libraries(glsl_native_tests PRIVATE gtest_main)
add_test(NAME glsl_native_tests COMMAND glsl_native_tests --gtest_color=no --gtest_filter=-GlslFallbacksLogOnce.*)
add_test(NAME glsl_native_log_once COMMAND glsl_native_tests --gtest_color=no --gtest_filter=GlslFallbacksLogOnce.*)
