// OpenGL contexts through WGL. Every context lives on a hidden window of its
// own and shares objects with the share root; the first creation loads the
// OpenGL entry points and installs what wraps them.
#include "nv2a/compat/glo_wgl.h"

#include <glad/wgl.h>
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "debug.h"
#include "log.h"
#include "nv2a/compat/gl_guest_guard.h"

// The OpenGL call profiler and the driver diagnostic hook wrap what the guard
// left in the table, in this order. Both do nothing unless asked for; until
// the profiler exists it is this empty stand-in.
static void nv2a_gl_call_profile_install() {}

// Owns all three handles; glo_context_destroy gives them back in reverse order of creation.
struct GloContext {
    HWND hwnd;
    HDC hdc;
    HGLRC hglrc;
};

// Set once, by the first successful creation. Later creations read its hglrc, so it has to outlive
// them.
static GloContext* g_share_root;
// Chosen once in load_wgl and reused for every window, so that all contexts have the same pixel
// format and can share objects.
static int g_pixel_format;
static PIXELFORMATDESCRIPTOR g_pfd;
static bool g_wgl_loaded;
static bool g_class_registered;
static HMODULE g_opengl32;

static const char kHiddenClass[] = "WindlemarshGlo";

// Name and value pairs, ended by the single 0.
static const int kContextAttribs[] = {
    WGL_CONTEXT_MAJOR_VERSION_ARB, 4, WGL_CONTEXT_MINOR_VERSION_ARB, 3, WGL_CONTEXT_PROFILE_MASK_ARB,
    WGL_CONTEXT_CORE_PROFILE_BIT_ARB, 0,
};

static PIXELFORMATDESCRIPTOR requested_format()
{
    PIXELFORMATDESCRIPTOR pfd = {};
    pfd.nSize = sizeof pfd;
    pfd.nVersion = 1;
    pfd.dwFlags = PFD_DRAW_TO_WINDOW | PFD_SUPPORT_OPENGL | PFD_DOUBLEBUFFER;
    pfd.iPixelType = PFD_TYPE_RGBA;
    pfd.cColorBits = 32;
    pfd.cDepthBits = 24;
    pfd.cStencilBits = 8;
    pfd.iLayerType = PFD_MAIN_PLANE;
    return pfd;
}

// wglGetProcAddress answers for extensions and newer functions, and only while a context is
// current. The OpenGL 1.1 functions are plain exports of opengl32.dll, hence the second lookup.
// The library stays loaded because the returned pointers lead into it.
static GLADapiproc glo_get_proc(const char* name)
{
    PROC p = wglGetProcAddress(name);
    intptr_t v = (intptr_t)p;
    // Some drivers answer "not found" with small values rather than null.
    if (v == 0 || v == 1 || v == 2 || v == 3 || v == -1) {
        if (!g_opengl32) g_opengl32 = LoadLibraryA("opengl32.dll");
        p = g_opengl32 ? GetProcAddress(g_opengl32, name) : nullptr;
    }
    return (GLADapiproc)(void*)p;
}

static HWND make_hidden_window()
{
    HINSTANCE inst = GetModuleHandleA(nullptr);
    if (!g_class_registered) {
        WNDCLASSA wc = {};
        // A private device context per window keeps its pixel format for as long as the window
        // lives.
        wc.style = CS_OWNDC;
        wc.lpfnWndProc = DefWindowProcA;
        wc.hInstance = inst;
        wc.lpszClassName = kHiddenClass;
        RegisterClassA(&wc);
        g_class_registered = true;
    }
    return CreateWindowExA(0, kHiddenClass, "glo", WS_OVERLAPPEDWINDOW, 0, 0, 16, 16, nullptr, nullptr, inst, nullptr);
}

// Asking for a core context takes an extension function that can only be looked up with some
// context current, so a legacy one is made first. It gets a throwaway window, because the pixel
// format of a window can be set only once.
static void load_wgl()
{
    if (g_wgl_loaded) return;
    HWND hwnd = make_hidden_window();
    HDC hdc = GetDC(hwnd);
    PIXELFORMATDESCRIPTOR pfd = requested_format();
    int format = ChoosePixelFormat(hdc, &pfd);
    SetPixelFormat(hdc, format, &pfd);
    HGLRC legacy = wglCreateContext(hdc);
    wglMakeCurrent(hdc, legacy);
    // A failure is only printed here; create_core_context then finds its function pointer null and
    // returns null.
    if (!gladLoadWGL(hdc, glo_get_proc)) fprintf(stderr, "glo: failed to load WGL\n");
    g_pixel_format = format;
    g_pfd = pfd;
    wglMakeCurrent(nullptr, nullptr);
    wglDeleteContext(legacy);
    ReleaseDC(hwnd, hdc);
    DestroyWindow(hwnd);
    g_wgl_loaded = true;
}

// A 4.3 core context on hdc sharing with the share root, or null.
static HGLRC create_core_context(HDC hdc)
{
    // Without the WGL extensions there is no way to ask for a core context.
    if (!wglCreateContextAttribsARB) {
        SetLastError(ERROR_PROC_NOT_FOUND);
        return nullptr;
    }
    return wglCreateContextAttribsARB(hdc, g_share_root ? g_share_root->hglrc : nullptr, kContextAttribs);
}

// The first success becomes the share root and goes on to load OpenGL; later calls return before
// that part. A failure undoes the window and device context, leaving g_share_root as it was, so
// another call can try again.
GloContext* glo_context_try_create()
{
    load_wgl();
    GloContext* c = (GloContext*)calloc(1, sizeof *c);
    if (!c) abort();
    c->hwnd = make_hidden_window();
    c->hdc = GetDC(c->hwnd);
    SetPixelFormat(c->hdc, g_pixel_format, &g_pfd);
    c->hglrc = create_core_context(c->hdc);
    if (!c->hglrc) {
        fprintf(stderr, "glo: wglCreateContextAttribsARB failed (%lu)\n", GetLastError());
        ReleaseDC(c->hwnd, c->hdc);
        DestroyWindow(c->hwnd);
        free(c);
        return nullptr;
    }
    if (g_share_root) return c;

    g_share_root = c;
    // The context must be current before gladLoadGL, whose lookups depend on it.
    wglMakeCurrent(c->hdc, c->hglrc);
    if (!gladLoadGL(glo_get_proc)) {
        fprintf(stderr, "glo: failed to load OpenGL\n");
        abort();
    }
    nv2a_log("OpenGL: %s / %s / %s", (const char*)glGetString(GL_VENDOR), (const char*)glGetString(GL_RENDERER),
             (const char*)glGetString(GL_VERSION));
    nv2a_gl_install_guest_guard();
    nv2a_gl_call_profile_install();
    debug_hook_gect();
    return c;
}

GloContext* glo_context_create()
{
    GloContext* c = glo_context_try_create();
    if (!c) abort();
    return c;
}

bool glo_loaded() { return g_share_root != nullptr; }

void* glo_create_window_context(void* hdc_)
{
    load_wgl();
    HDC hdc = (HDC)hdc_;
    // The same format as the hidden windows, which sharing with the root relies on.
    SetPixelFormat(hdc, g_pixel_format, &g_pfd);
    return create_core_context(hdc);
}

void glo_set_current(GloContext* context)
{
    if (context)
        wglMakeCurrent(context->hdc, context->hglrc);
    else
        wglMakeCurrent(nullptr, nullptr);
}

// Needs a current context. Core profiles have no single extension string, so the names are fetched
// by index and compared whole, which rules out a match on a mere prefix.
bool glo_check_extension(const char* ext_name)
{
    GLint n = 0;
    glGetIntegerv(GL_NUM_EXTENSIONS, &n);
    for (GLint i = 0; i < n; i++) {
        const char* e = (const char*)glGetStringi(GL_EXTENSIONS, (GLuint)i);
        if (e && strcmp(e, ext_name) == 0) return true;
    }
    return false;
}

void glo_context_destroy(GloContext* context)
{
    if (!context) return;
    wglMakeCurrent(nullptr, nullptr);
    wglDeleteContext(context->hglrc);
    ReleaseDC(context->hwnd, context->hdc);
    DestroyWindow(context->hwnd);
    free(context);
}

// Swaps pairs from the outside in through one spare row. With 5 rows, 0 and 4 then 1 and 3 change
// places, and row 2 stays.
void glo_flip_rows(uint8_t* data, unsigned stride, unsigned height)
{
    if (height < 2) return;
    uint8_t* row = (uint8_t*)malloc(stride);
    if (!row) abort();
    for (unsigned i = 0; i < height / 2; i++) {
        // The cast makes the product size_t wide, so large images do not overflow 32 bits.
        uint8_t* a = data + (size_t)i * stride;
        uint8_t* b = data + (size_t)(height - 1 - i) * stride;
        memcpy(row, a, stride);
        memcpy(a, b, stride);
        memcpy(b, row, stride);
    }
    free(row);
}

void glo_readpixels(GLenum gl_format, GLenum gl_type, unsigned bytes_per_pixel, unsigned stride, unsigned width,
                    unsigned height, bool vflip, void* data)
{
    // OpenGL takes the row length in pixels: a stride of 2560 at 4 bytes each gives 640. The
    // stride must be a multiple of the pixel size, since the division drops any remainder. The
    // guard's wrapper reads these values too, so they are set before the read.
    glPixelStorei(GL_PACK_ROW_LENGTH, (GLint)(stride / bytes_per_pixel));
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glReadPixels(0, 0, (GLsizei)width, (GLsizei)height, gl_format, gl_type, data);
    // Back to the default, so later reads do not inherit this stride.
    glPixelStorei(GL_PACK_ROW_LENGTH, 0);
    if (vflip) glo_flip_rows((uint8_t*)data, stride, height);
}
