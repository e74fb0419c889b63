// The window and its present loop, on the main thread.
#pragma once
#include <cstddef>
#include <cstdint>

// Creates the window, its OpenGL context and present program, then starts the
// NV2A (whose renderer contexts are made first, on this thread).
void video_init();
// Runs the window loop for the rest of the process; closing the window ends
// the process with exit code 0.
[[noreturn]] void video_main_loop();
// One round of the loop: messages, mouse capture, present, screenshot, swap.
// False once the window was closed.
bool video_loop_once();

// The window (an HWND) and its full-screen state.
void* video_window();
bool video_is_fullscreen();

// The picture's scale in the window, bars left and right or top and bottom.
struct VideoScale {
    float x, y;
};
VideoScale video_letterbox_scale(int client_width, int client_height, float aspect);

// What the loop knows when it decides whether to capture the mouse.
struct CaptureView {
    bool suspended;   // a move, size or menu loop runs
    bool foreground;  // the window is the foreground window
    bool minimised;
    bool wanted;      // the title asks for the mouse
    int left, top, right, bottom;  // client rectangle on the screen
};
bool video_capture_wanted(const CaptureView& v);

enum RawMouseKind { RAW_MOUSE_IGNORED, RAW_MOUSE_MOTION, RAW_MOUSE_ABSOLUTE };
RawMouseKind video_raw_mouse_kind(bool absolute, long dx, long dy);
// Raw motion is given up when no relative packet came, the cursor was seen
// away from the centre and 75 ms have passed since the capture began.
bool video_raw_fallback_due(bool raw_active, bool raw_seen, bool cursor_moved, uint32_t ms_since_capture);

// Hides the cursor until its display count is negative; returns the calls
// made, which video_show_cursor undoes one for one. `show` is ShowCursor.
typedef int(__stdcall* ShowCursorFn)(int show);
int video_hide_cursor(ShowCursorFn show);
void video_show_cursor(int calls, ShowCursorFn show);

// 24-bit BMP: each row of 3 x width bytes padded to a multiple of 4.
size_t video_bmp_row_size(int width);
// Writes rows given bottom first, 3 x width bytes each (blue, green, red)
// without padding. False when the file cannot be opened.
bool video_write_bmp(const char* path, const uint8_t* rows, int width, int height);
