// OpenGL contexts through WGL: hidden 16x16 windows carrying OpenGL 4.3 core
// contexts that all share objects with the first one created (the share
// root), the window's own context, and a few small operations.
#pragma once
#include <glad/gl.h>

struct GloContext;

// A new hidden context that shares with the share root. The first successful
// creation loads OpenGL, installs the guard and stays current on the calling
// thread; later ones leave the current context alone. Never returns null: a
// context that cannot be created ends the process.
GloContext* glo_context_create();
// The same, but null (after a line on standard error) when no 4.3 core context
// can be made, so that start-up can go on without OpenGL.
GloContext* glo_context_try_create();
// Whether a first context has loaded OpenGL.
bool glo_loaded();

// A 4.3 core context on the caller's device context (an HDC), sharing with the
// share root; not made current. Null on failure.
void* glo_create_window_context(void* hdc);

// Null releases the calling thread's current context.
void glo_set_current(GloContext* context);
bool glo_check_extension(const char* ext_name);
// Null is ignored. Releases whatever context is current on the calling thread.
void glo_context_destroy(GloContext* context);

// Reads width x height pixels at the origin of the read framebuffer into data,
// rows `stride` bytes apart, flipped top to bottom when vflip is set.
void glo_readpixels(GLenum gl_format, GLenum gl_type, unsigned bytes_per_pixel, unsigned stride, unsigned width,
                    unsigned height, bool vflip, void* data);
// The row swap of glo_readpixels.
void glo_flip_rows(uint8_t* data, unsigned stride, unsigned height);
