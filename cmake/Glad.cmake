# The OpenGL and WGL loader, generated at build time by Debian's glad 2 from its
# packaged registry (--reproducible never fetches anything). Its per-function
# pointers are writable variables: the guest-memory guard swaps some of them.
function(wm_setup_glad)
  find_program(WM_GLAD NAMES glad REQUIRED)
  set(out ${CMAKE_BINARY_DIR}/gen/glad)
  set(gl_ext GL_ARB_ES2_compatibility,GL_ARB_buffer_storage,GL_ARB_texture_filter_anisotropic,GL_EXT_texture_compression_s3tc,GL_EXT_texture_filter_anisotropic,GL_EXT_texture_sRGB,GL_GREMEDY_frame_terminator,GL_KHR_debug)
  set(wgl_ext WGL_ARB_create_context,WGL_ARB_create_context_profile,WGL_ARB_extensions_string,WGL_ARB_pixel_format,WGL_EXT_extensions_string,WGL_EXT_swap_control)
  set(files ${out}/src/gl.c ${out}/src/wgl.c ${out}/include/glad/gl.h ${out}/include/glad/wgl.h
    ${out}/include/KHR/khrplatform.h)
  add_custom_command(OUTPUT ${files}
    COMMAND ${CMAKE_COMMAND} -E rm -rf ${out}
    COMMAND ${WM_GLAD} --quiet --api gl:core=4.6,wgl=1.0 --extensions ${gl_ext},${wgl_ext}
            --out-path ${out} --reproducible c
    COMMENT "OpenGL loader (glad)")
  add_library(wm_glad STATIC ${out}/src/gl.c ${out}/src/wgl.c)
  target_include_directories(wm_glad SYSTEM PUBLIC ${out}/include)
  target_compile_options(wm_glad PRIVATE -w)
  target_link_libraries(wm_glad PUBLIC opengl32 gdi32)
endfunction()
