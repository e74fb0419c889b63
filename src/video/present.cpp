// The one visible window: its messages, mouse capture for the title's mouse
// look, full-screen switching, and the present loop that draws the NV2A's
// display surface letterboxed through the DAC palette.
#include "video/present.h"

#include <glad/wgl.h>
#include <windows.h>
#include <dwmapi.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "hle/input.h"
#include "log.h"
#include "main.h"
#include "nv2a/compat/glo_wgl.h"
#include "nv2a/nv2a.h"
#include "nv2a/pgraph/gl/renderer.h"
#include "nv2a/pgraph/pgraph.h"

#ifndef CREATE_WAITABLE_TIMER_HIGH_RESOLUTION
#define CREATE_WAITABLE_TIMER_HIGH_RESOLUTION 0x2
#endif

// Guest memory is reached at its own address in this process: 128 MiB from 0x80000000.
constexpr uint32_t kGuestRam = 0x80000000;
constexpr uint32_t kGuestRamSize = 0x8000000;
constexpr uint32_t kRawFallbackMs = 75;
constexpr int kHideCursorMax = 64;
constexpr int kShaderLogMax = 2048;
// Bit 30 of a key message tells that the key was already down, bit 29 that Alt is held.
constexpr LPARAM kKeyRepeat = 1 << 30;
constexpr LPARAM kKeyAltDown = 1 << 29;

static HWND g_hwnd;
static HDC g_hdc;
static HGLRC g_glrc;
static GLuint g_prog, g_vao;
static GLint g_loc_scale, g_loc_tex, g_loc_palette;
static bool g_fullscreen;
static WINDOWPLACEMENT g_prev_placement = {sizeof(WINDOWPLACEMENT)};
static bool g_quit;

// Whether registration for raw input succeeded; g_raw_active tells whether the present capture
// still relies on it.
static bool g_raw_mouse;
static bool g_mouse_captured;
static bool g_raw_active;
static bool g_raw_seen;
// Set when a mouse message shows the cursor away from the centre during a capture, proof that the
// mouse moves even if no raw packet arrives.
static bool g_legacy_moved;
static bool g_mouse_tracking;
static bool g_capture_suspended;
static POINT g_mouse_restore;
static RECT g_mouse_clip;
static DWORD g_capture_started;
// How many hide calls the capture made, so that release can undo exactly that number.
static int g_cursor_hide_calls;

// Black frames drawn in a row at the current size.
static int g_black_frames;
static int g_black_w, g_black_h;

static int g_shot_counter;
static DWORD g_last_shot;
static bool g_shot_armed;

// Pacing when the compositor does not wait for the display.
static HANDLE g_pace_timer;
// Performance-counter time at which the next frame is due.
static int64_t g_pace_next;
static int64_t g_qpc_freq;
static int g_refresh_hz = 60;

// Builds the quad from the vertex number alone, with no vertex buffer: 0 to 3 give (-1,-1),
// (1,-1), (-1,1) and (1,1). The texture coordinates come from the unscaled corner, so u_scale
// shrinks the picture instead of cropping it.
static const char kPresentVs[] = R"(#version 330 core
uniform vec2 u_scale;
out vec2 v_tc;
void main()
{
    vec2 p = vec2(float(gl_VertexID & 1) * 2.0 - 1.0, float(gl_VertexID >> 1) * 2.0 - 1.0);
    v_tc = p * 0.5 + 0.5;
    gl_Position = vec4(p * u_scale, 0.0, 1.0);
}
)";

// Each colour channel is its own index into the palette and takes its own byte of the entry found:
// red bits 0-7, green 8-15, blue 16-23. A green of 1.0 reads bits 8-15 of entry 255.
static const char kPresentFs[] = R"(#version 400 core
uniform sampler2D u_tex;
uniform uint u_palette[256];
in vec2 v_tc;
out vec4 o_colour;
void main()
{
    vec4 c = texture(u_tex, v_tc);
    vec3 o;
    for (int ch = 0; ch < 3; ch++) {
        uint entry = u_palette[uint(clamp(c[ch], 0.0, 1.0) * 255.0)];
        o[ch] = float((entry >> uint(8 * ch)) & 0xFFu) / 255.0;
    }
    o_colour = vec4(o, 1.0);
}
)";

// Shrinks one axis and leaves the other full. A 1920x1080 client with a 4:3 picture has w = 1.78,
// so x becomes 0.75 and the picture is 1440 wide. A zero height counts as a square window, and an
// aspect of zero or less as 4:3.
VideoScale video_letterbox_scale(int client_width, int client_height, float aspect)
{
    float w = client_height ? (float)client_width / (float)client_height : 1.0f;
    float a = aspect > 0 ? aspect : 4.0f / 3.0f;
    if (w > a) return {a / w, 1.0f};
    return {1.0f, w / a};
}

bool video_capture_wanted(const CaptureView& v)
{
    // An empty client rectangle is refused, since there would be nothing to confine the cursor to.
    return !v.suspended && v.foreground && !v.minimised && v.wanted && v.right > v.left && v.bottom > v.top;
}

RawMouseKind video_raw_mouse_kind(bool absolute, long dx, long dy)
{
    if (absolute) return RAW_MOUSE_ABSOLUTE;
    return dx || dy ? RAW_MOUSE_MOTION : RAW_MOUSE_IGNORED;
}

bool video_raw_fallback_due(bool raw_active, bool raw_seen, bool cursor_moved, uint32_t ms_since_capture)
{
    // Silence alone proves nothing, as the mouse may be at rest; the cursor must have moved while
    // no raw motion came.
    return raw_active && !raw_seen && cursor_moved && ms_since_capture >= kRawFallbackMs;
}

// ShowCursor keeps a display count and hides the cursor below zero. From a count of 0 one call is
// enough; from 2 it takes three. The result must go back to video_show_cursor to restore the
// count.
int video_hide_cursor(ShowCursorFn show)
{
    int calls = 0;
    // The bound only guards against a cursor function that never goes negative.
    while (calls < kHideCursorMax) {
        calls++;
        if (show(FALSE) < 0) break;
    }
    return calls;
}

void video_show_cursor(int calls, ShowCursorFn show)
{
    for (int i = 0; i < calls; i++) show(TRUE);
}

// Bitmap rows are padded to a multiple of four bytes: a width of 3 needs 9 bytes and takes 12.
size_t video_bmp_row_size(int width) { return ((size_t)width * 3 + 3) & ~(size_t)3; }

// Copying by memcpy allows header fields at unaligned offsets such as 2 and 10; the bytes land in
// host order, little-endian on Windows as the format wants.
static void put16(uint8_t* p, uint16_t v) { memcpy(p, &v, 2); }
static void put32(uint8_t* p, uint32_t v) { memcpy(p, &v, 4); }

// Takes tightly packed 24-bit rows in blue, green, red order, bottom row first. The positive
// height in the header declares that same order, so the rows are written without flipping.
bool video_write_bmp(const char* path, const uint8_t* rows, int width, int height)
{
    size_t row = video_bmp_row_size(width);
    uint32_t image = (uint32_t)(row * (size_t)height);
    uint8_t h[54] = {'B', 'M'};
    put32(h + 2, 54 + image);
    put32(h + 10, 54);
    put32(h + 14, 40);
    put32(h + 18, (uint32_t)width);
    put32(h + 22, (uint32_t)height);
    put16(h + 26, 1);
    put16(h + 28, 24);
    put32(h + 34, image);
    FILE* f = fopen(path, "wb");
    if (!f) return false;
    fwrite(h, 1, sizeof h, f);
    // Only the first width * 3 bytes are overwritten for each row, so the padding stays zero.
    std::vector<uint8_t> line(row, 0);
    for (int y = 0; y < height; y++) {
        memcpy(line.data(), rows + (size_t)y * width * 3, (size_t)width * 3);
        fwrite(line.data(), 1, row, f);
    }
    fclose(f);
    return true;
}

void* video_window() { return g_hwnd; }
bool video_is_fullscreen() { return g_fullscreen; }

static void release_mouse(bool restore_position)
{
    // Makes a second release harmless; without it the cursor could be moved again by a later call.
    if (!g_mouse_captured) return;
    g_mouse_captured = false;
    hle_input_mouse_capture(false);
    ClipCursor(nullptr);
    video_show_cursor(g_cursor_hide_calls, ShowCursor);
    g_cursor_hide_calls = 0;
    // Asked for only while the window is still in front; otherwise the jump would disturb the user
    // in another window.
    if (restore_position) SetCursorPos(g_mouse_restore.x, g_mouse_restore.y);
    logf("mouse capture: released");
}

// ClipCursor and SetCursorPos work in screen coordinates, so both corners are converted.
static RECT client_on_screen()
{
    RECT r;
    GetClientRect(g_hwnd, &r);
    POINT tl = {r.left, r.top}, br = {r.right, r.bottom};
    ClientToScreen(g_hwnd, &tl);
    ClientToScreen(g_hwnd, &br);
    return {tl.x, tl.y, br.x, br.y};
}

static POINT centre_of(const RECT& r) { return {(r.left + r.right) / 2, (r.top + r.bottom) / 2}; }

// Runs once per loop pass and brings the capture in line with the window and the title: it
// releases, acquires or re-clips, and then feeds motion from the cursor if raw input is not in
// use.
static void update_mouse_capture()
{
    bool foreground = GetForegroundWindow() == g_hwnd;
    RECT rect = client_on_screen();
    CaptureView v = {g_capture_suspended, foreground, IsIconic(g_hwnd) != 0, false,
                     rect.left, rect.top, rect.right, rect.bottom};
    // Ask the title last: it takes its own lock.
    if (!v.suspended && v.foreground && !v.minimised) v.wanted = hle_input_wants_mouse_capture();
    if (!video_capture_wanted(v)) {
        release_mouse(foreground);
        return;
    }
    if (g_mouse_captured) {
        // The window was moved or resized during the capture, so the old clip no longer fits.
        if (!EqualRect(&rect, &g_mouse_clip)) {
            ClipCursor(&rect);
            g_mouse_clip = rect;
        }
    } else {
        // The position is saved before clipping, which may itself push the cursor into the window.
        // If the clip fails nothing has been changed yet, and the next pass tries again.
        GetCursorPos(&g_mouse_restore);
        if (!ClipCursor(&rect)) return;
        g_mouse_clip = rect;
        g_mouse_captured = true;
        g_legacy_moved = false;
        g_raw_seen = false;
        // Each capture starts with raw input again if it was registered, even when the previous
        // one fell back to the cursor.
        g_raw_active = g_raw_mouse;
        g_capture_started = GetTickCount();
        g_cursor_hide_calls = video_hide_cursor(ShowCursor);
        POINT c = centre_of(rect);
        // Centring now keeps the first fallback reading below from reporting the distance the
        // cursor happened to be from the centre.
        SetCursorPos(c.x, c.y);
        hle_input_set_mouse_client(true);
        hle_input_mouse_capture(true);
        logf("mouse capture: acquired (%s)", g_raw_active ? "raw input" : "cursor fallback");
    }
    // The unsigned tick difference stays right when the tick count wraps.
    if (video_raw_fallback_due(g_raw_active, g_raw_seen, g_legacy_moved, GetTickCount() - g_capture_started)) {
        g_raw_active = false;
        logf("mouse input: no relative raw packets; using cursor fallback");
    }
    // Motion is the cursor's distance from the centre: with the centre at (960, 540), a cursor at
    // (965, 538) reports (5, -2). Putting it back each pass keeps it from running into the edge of
    // the clip.
    if (!g_raw_active) {
        POINT p, c = centre_of(rect);
        if (GetCursorPos(&p)) {
            if (p.x != c.x || p.y != c.y) hle_input_mouse_motion(p.x - c.x, p.y - c.y);
            SetCursorPos(c.x, c.y);
        }
    }
}

static void toggle_fullscreen()
{
    LONG style = GetWindowLongA(g_hwnd, GWL_STYLE);
    if (!g_fullscreen) {
        MONITORINFO mi = {sizeof mi};
        HMONITOR mon = MonitorFromWindow(g_hwnd, MONITOR_DEFAULTTOPRIMARY);
        // The placement must be saved before the style and size change, as it is what the way back
        // restores. A failure here leaves the window as it was.
        if (!GetWindowPlacement(g_hwnd, &g_prev_placement) || !GetMonitorInfoA(mon, &mi)) return;
        SetWindowLongA(g_hwnd, GWL_STYLE, style & ~WS_OVERLAPPEDWINDOW);
        const RECT& m = mi.rcMonitor;
        SetWindowPos(g_hwnd, HWND_TOP, m.left, m.top, m.right - m.left, m.bottom - m.top,
                     SWP_NOOWNERZORDER | SWP_FRAMECHANGED);
        g_fullscreen = true;
    } else {
        SetWindowLongA(g_hwnd, GWL_STYLE, style | WS_OVERLAPPEDWINDOW);
        SetWindowPlacement(g_hwnd, &g_prev_placement);
        // Moves and resizes nothing; it makes Windows recompute the frame for the style just put
        // back.
        SetWindowPos(g_hwnd, nullptr, 0, 0, 0, 0,
                     SWP_NOMOVE | SWP_NOSIZE | SWP_NOZORDER | SWP_NOOWNERZORDER | SWP_FRAMECHANGED);
        g_fullscreen = false;
    }
}

static void raw_input(LPARAM lparam)
{
    RAWINPUT ri;
    UINT size = sizeof ri;
    // An error comes back as -1 in an unsigned result. A packet larger than the buffer ends here
    // too.
    if (GetRawInputData((HRAWINPUT)lparam, RID_INPUT, &ri, &size, sizeof(RAWINPUTHEADER)) == (UINT)-1) return;
    if (ri.header.dwType != RIM_TYPEMOUSE) return;
    const RAWMOUSE& m = ri.data.mouse;
    switch (video_raw_mouse_kind(m.usFlags & MOUSE_MOVE_ABSOLUTE, m.lLastX, m.lLastY)) {
    case RAW_MOUSE_ABSOLUTE:
        // An absolute device reports positions, which would be wrong as motion, so the rest of
        // this capture reads the cursor.
        g_raw_active = false;
        logf("mouse input: absolute device; using cursor fallback");
        break;
    case RAW_MOUSE_MOTION:
        g_raw_seen = true;
        hle_input_mouse_motion(m.lLastX, m.lLastY);
        break;
    case RAW_MOUSE_IGNORED:
        break;
    }
}

static LRESULT CALLBACK wndproc(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam)
{
    switch (msg) {
    case WM_ACTIVATE: {
        bool active = LOWORD(wparam) != WA_INACTIVE;
        hle_input_set_focus(active);
        if (!active) {
            hle_input_set_mouse_client(false);
            // Another window is taking over, so the cursor is left where it is.
            release_mouse(false);
        }
        // The default handling gives the window the keyboard focus.
        DefWindowProcA(hwnd, msg, wparam, lparam);
        return 0;
    }
    case WM_CLOSE:
        // Returning without the default handling keeps the window from being destroyed here; the
        // loop sees g_quit and ends.
        release_mouse(false);
        g_quit = true;
        return 0;
    case WM_SETCURSOR:
        if (g_mouse_captured && LOWORD(lparam) == HTCLIENT) {
            // Without this the default handling would set the class arrow again over the client
            // area.
            SetCursor(nullptr);
            return TRUE;
        }
        break;
    case WM_INPUT:
        if (g_mouse_captured && g_raw_active) raw_input(lparam);
        // Raw input goes on to the default procedure, which does the clean-up Windows requires for
        // it.
        break;
    case WM_KEYDOWN:
        // The repeat test makes a held key toggle once.
        if (wparam == VK_F11 && !(lparam & kKeyRepeat)) {
            toggle_fullscreen();
            return 0;
        }
        break;
    case WM_SYSKEYDOWN:
        if (wparam == VK_RETURN && (lparam & kKeyAltDown) && !(lparam & kKeyRepeat)) {
            toggle_fullscreen();
            return 0;
        }
        break;
    case WM_SYSCHAR:
        // Swallows the character that Alt+Enter also produces, which the default procedure would
        // answer with a beep.
        if (wparam == '\r') return 0;
        break;
    case WM_MOUSEMOVE: {
        if (g_mouse_captured) {
            RECT r;
            GetClientRect(hwnd, &r);
            // The casts keep the sign: client coordinates can be negative.
            int x = (short)LOWORD(lparam), y = (short)HIWORD(lparam);
            // The warp to the centre also causes a move message, so a position at the centre is
            // not counted as movement by the user.
            if (x != r.right / 2 || y != r.bottom / 2) g_legacy_moved = true;
        }
        hle_input_set_mouse_client(true);
        if (!g_mouse_tracking) {
            // Leave tracking ends when its message is delivered, so it is requested again on the
            // first move after that.
            TRACKMOUSEEVENT t = {sizeof t, TME_LEAVE, hwnd, 0};
            g_mouse_tracking = TrackMouseEvent(&t) != 0;
        }
        break;
    }
    case WM_LBUTTONDOWN:
    case WM_RBUTTONDOWN:
    case WM_MBUTTONDOWN:
        hle_input_set_mouse_client(true);
        break;
    case WM_ENTERSIZEMOVE:
    case WM_ENTERMENULOOP:
        // Dragging, resizing and menus need a free cursor, and Windows runs its own message loop
        // meanwhile. The main loop captures again once the flag is cleared.
        g_capture_suspended = true;
        release_mouse(false);
        break;
    case WM_EXITSIZEMOVE:
    case WM_EXITMENULOOP:
        g_capture_suspended = false;
        break;
    case WM_MOUSELEAVE:
        g_mouse_tracking = false;
        hle_input_set_mouse_client(false);
        break;
    default:
        break;
    }
    return DefWindowProcA(hwnd, msg, wparam, lparam);
}

static GLuint compile(GLenum type, const char* src)
{
    GLuint s = glCreateShader(type);
    glShaderSource(s, 1, &src, nullptr);
    glCompileShader(s);
    GLint ok = 0;
    glGetShaderiv(s, GL_COMPILE_STATUS, &ok);
    if (!ok) {
        char log[kShaderLogMax] = "";
        glGetShaderInfoLog(s, sizeof log, nullptr, log);
        fatal("present shader compile failed: %s", log);
    }
    return s;
}

static void build_present_program()
{
    GLuint vs = compile(GL_VERTEX_SHADER, kPresentVs);
    GLuint fs = compile(GL_FRAGMENT_SHADER, kPresentFs);
    g_prog = glCreateProgram();
    glAttachShader(g_prog, vs);
    glAttachShader(g_prog, fs);
    glLinkProgram(g_prog);
    GLint linked = 0;
    glGetProgramiv(g_prog, GL_LINK_STATUS, &linked);
    if (!linked) {
        char log[kShaderLogMax] = "";
        glGetProgramInfoLog(g_prog, sizeof log, nullptr, log);
        fatal("present program link failed: %s", log);
    }
    // The shaders are still attached, so OpenGL only marks them and frees them with the program.
    glDeleteShader(vs);
    glDeleteShader(fs);
    g_loc_scale = glGetUniformLocation(g_prog, "u_scale");
    g_loc_tex = glGetUniformLocation(g_prog, "u_tex");
    g_loc_palette = glGetUniformLocation(g_prog, "u_palette");
    // The quad has no attributes, but a core profile still needs a vertex array bound to draw.
    glGenVertexArrays(1, &g_vao);
}

static int refresh_rate()
{
    DEVMODEA dm = {};
    dm.dmSize = sizeof dm;
    // A frequency of 0 or 1 means the hardware default, not a rate. The result is a divisor in the
    // pacing, so it must not be zero.
    if (EnumDisplaySettingsA(nullptr, ENUM_CURRENT_SETTINGS, &dm) && dm.dmDisplayFrequency > 1)
        return (int)dm.dmDisplayFrequency;
    return 60;
}

static int64_t qpc_now()
{
    LARGE_INTEGER c;
    QueryPerformanceCounter(&c);
    return c.QuadPart;
}

void video_init()
{
    HINSTANCE inst = GetModuleHandleA(nullptr);
    WNDCLASSA wc = {};
    // With its own device context the window keeps one DC for life, which g_hdc and the GL context
    // rely on.
    wc.style = CS_HREDRAW | CS_VREDRAW | CS_OWNDC;
    wc.lpfnWndProc = wndproc;
    wc.hInstance = inst;
    wc.hCursor = LoadCursorA(nullptr, (LPCSTR)IDC_ARROW);
    wc.hbrBackground = (HBRUSH)GetStockObject(BLACK_BRUSH);
    wc.lpszClassName = "WindlemarshWindow";
    RegisterClassA(&wc);

    RECT r = {0, 0, g_video.window_width, g_video.window_height};
    // The configured size is that of the client area; this grows it by the frame.
    AdjustWindowRect(&r, WS_OVERLAPPEDWINDOW, FALSE);
    g_hwnd = CreateWindowExA(0, wc.lpszClassName, "Windle Marsh", WS_OVERLAPPEDWINDOW, CW_USEDEFAULT, CW_USEDEFAULT,
                             r.right - r.left, r.bottom - r.top, nullptr, nullptr, inst, nullptr);
    if (!g_hwnd) fatal("cannot create the window (%lu)", GetLastError());
    g_hdc = GetDC(g_hwnd);

    // Flags of 0 leave ordinary mouse messages on, which the fallback test needs to notice cursor
    // movement.
    RAWINPUTDEVICE rid = {1, 2, 0, g_hwnd};
    g_raw_mouse = RegisterRawInputDevices(&rid, 1, sizeof rid) != 0;
    logf("mouse input: %s", g_raw_mouse ? "raw relative motion" : "cursor fallback");

    nv2a_host_context_init();
    if (glo_loaded()) {
        g_glrc = (HGLRC)glo_create_window_context(g_hdc);
        if (!g_glrc) fatal("cannot create window GL context");
        wglMakeCurrent(g_hdc, g_glrc);
        // Swaps do not wait for the display here; swap_and_pace does the waiting.
        if (wglSwapIntervalEXT) wglSwapIntervalEXT(0);
        build_present_program();
    } else {
        logf("window: no OpenGL; the window stays black");
    }

    QueryPerformanceFrequency((LARGE_INTEGER*)&g_qpc_freq);
    g_refresh_hz = refresh_rate();
    g_pace_timer = CreateWaitableTimerExW(nullptr, nullptr, CREATE_WAITABLE_TIMER_HIGH_RESOLUTION, TIMER_ALL_ACCESS);
    // The high-resolution kind is refused by older Windows versions, so an ordinary timer takes
    // its place.
    if (!g_pace_timer) g_pace_timer = CreateWaitableTimerW(nullptr, FALSE, nullptr);

    ShowWindow(g_hwnd, SW_SHOW);
    if (g_video.fullscreen) toggle_fullscreen();

    nv2a_host_init((uint8_t*)(uintptr_t)kGuestRam, kGuestRamSize);
}

// Draws the frame into the back buffer; false when it is the black frame that
// both buffers already hold (nothing to show, the same size, no screenshot
// due), which needs no drawing and no swap.
static bool present_frame(int width, int height, bool must_draw)
{
    bool ready = nv2a_renderer_ready();
    int tex = ready ? nv2a_get_framebuffer_surface() : 0;
    // Two black frames are needed because each swap shows only one of the two buffers. After a
    // picture or a size change, the first two black frames are drawn and the third is skipped.
    bool same_black = !tex && !must_draw && g_black_frames >= 2 && width == g_black_w && height == g_black_h;
    if (!same_black) {
        glBindFramebuffer(GL_FRAMEBUFFER, 0);
        glViewport(0, 0, width, height);
        glClearColor(0, 0, 0, 1);
        glClear(GL_COLOR_BUFFER_BIT);
    }
    if (tex) {
        // The surface is drawn by another GL context, so its fence is waited for before the
        // texture is sampled.
        nv2a_gl_wait_display_fence();
        VideoScale s = video_letterbox_scale(width, height, g_video.aspect);
        glUseProgram(g_prog);
        glBindVertexArray(g_vao);
        glActiveTexture(GL_TEXTURE0);
        glBindTexture(GL_TEXTURE_2D, (GLuint)tex);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
        glUniform1i(g_loc_tex, 0);
        glUniform2f(g_loc_scale, s.x, s.y);
        GLuint pal[256];
        const uint8_t* dac = nv2a_get_dac_palette();
        for (int i = 0; i < 256; i++) {
            const uint8_t* e = dac ? dac + i * 3 : nullptr;
            // Red goes in the low byte, as the shader expects: bytes 10, 20, 30 in hex pack to
            // 0x302010. Without a palette, entry i repeats i in all three bytes, which leaves
            // colours unchanged.
            pal[i] = e ? e[0] | e[1] << 8 | e[2] << 16 : (GLuint)(i | i << 8 | i << 16);
        }
        glUniform1uiv(g_loc_palette, 256, pal);
        glDisable(GL_BLEND);
        glDisable(GL_DEPTH_TEST);
        glDisable(GL_SCISSOR_TEST);
        glDisable(GL_CULL_FACE);
        glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
    }
    // Pairs with the get above whenever the renderer was ready, even if no texture came back.
    if (ready) nv2a_release_framebuffer_surface();
    // The reset comes before the count, so a black frame at a new size counts as the first.
    if (tex || width != g_black_w || height != g_black_h) g_black_frames = 0;
    if (!tex && !same_black) g_black_frames++;
    g_black_w = width;
    g_black_h = height;
    return !same_black;
}

static bool screenshot_due()
{
    if (!g_video.shot_every_ms) return false;
    DWORD now = GetTickCount();
    // The first call only starts the interval, so no picture is taken at start-up.
    if (!g_shot_armed) {
        g_shot_armed = true;
        g_last_shot = now;
        return false;
    }
    if (now - g_last_shot < (DWORD)g_video.shot_every_ms) return false;
    g_last_shot = now;
    return true;
}

static void save_screenshot(int width, int height)
{
    // A minimised window has an empty client area and nothing to read.
    if (width <= 0 || height <= 0) return;
    CreateDirectoryA("shots", nullptr);
    std::vector<uint8_t> rows((size_t)width * height * 3);
    // Removes OpenGL's default four-byte row padding, which would not fit the buffer or the packed
    // rows video_write_bmp takes.
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    // The frame must still be in the back buffer; after a swap its contents are undefined.
    glReadBuffer(GL_BACK);
    glReadPixels(0, 0, width, height, GL_BGR, GL_UNSIGNED_BYTE, rows.data());
    char name[64];
    snprintf(name, sizeof name, "shots/shot_%04d.bmp", g_shot_counter++);
    if (video_write_bmp(name, rows.data(), width, height)) logf("screenshot %s", name);
}

// Holds the loop to the display rate when nothing else does: under Wine the
// compositor's flush returns at once and the swap interval is ignored.
static void pace_to_display()
{
    int64_t period = g_qpc_freq / g_refresh_hz;
    int64_t now = qpc_now();
    g_pace_next += period;
    // Starts afresh on the first call and after a stall of more than a period, instead of rushing
    // out frames to catch up.
    if (g_pace_next < now - period || g_pace_next > now + 2 * period) g_pace_next = now + period;
    // In units of 100 ns, the timer's own; dividing by 10000 gives milliseconds for Sleep.
    int64_t wait = (g_pace_next - now) * 10000000 / g_qpc_freq;
    if (wait <= 0) return;
    if (!g_pace_timer) {
        Sleep((DWORD)(wait / 10000));
        return;
    }
    LARGE_INTEGER due;
    // A negative due time means relative to now.
    due.QuadPart = -wait;
    SetWaitableTimer(g_pace_timer, &due, 0, nullptr, nullptr, FALSE);
    WaitForSingleObject(g_pace_timer, INFINITE);
}

static void swap_and_pace(bool swap)
{
    if (swap) SwapBuffers(g_hdc);
    if (!g_video.vsync) {
        Sleep(1);
        return;
    }
    int64_t t0 = qpc_now();
    // A skipped frame gives the compositor nothing new to wait for, so it goes straight to the
    // timer.
    HRESULT hr = swap ? DwmFlush() : E_FAIL;
    int64_t took = qpc_now() - t0;
    // A flush that waited for the display paces the loop by itself; a quarter
    // of a period is far below any real wait.
    if (SUCCEEDED(hr) && took * g_refresh_hz * 4 >= g_qpc_freq) return;
    pace_to_display();
}

bool video_loop_once()
{
    MSG msg;
    while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
        TranslateMessage(&msg);
        DispatchMessageA(&msg);
    }
    if (g_quit) return false;
    update_mouse_capture();
    RECT rc;
    GetClientRect(g_hwnd, &rc);
    bool drew = false;
    if (g_glrc) {
        // Asked before drawing, because a due screenshot forces a black frame to be redrawn rather
        // than skipped.
        bool shot = screenshot_due();
        drew = present_frame(rc.right, rc.bottom, shot);
        if (shot) save_screenshot(rc.right, rc.bottom);
    }
    swap_and_pace(drew);
    return !g_quit;
}

void video_main_loop()
{
    while (video_loop_once()) {
    }
    logf("window closed - exiting");
    release_mouse(false);
    // Device threads are still running: end the process here, without static
    // destructors pulling state out from under them.
    log_run_exit_hooks();
    // TerminateProcess skips the C library's own shutdown, so buffered output is flushed by hand.
    fflush(nullptr);
    TerminateProcess(GetCurrentProcess(), 0);
    for (;;) Sleep(INFINITE);
}
