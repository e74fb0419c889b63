// Start-up: command line, settings and the fixed start-up order.
#pragma once

struct VideoConfig {
    int window_width = 1600;
    int window_height = 900;
    bool fullscreen = false;
    bool vsync = true;
    float aspect = 16.0f / 9.0f;
    bool stretch_ui = false;
    int surface_scale = 3;
    int shot_every_ms = 0;
};
extern VideoConfig g_video;

// Start-up values that only main uses.
struct StartupOptions {
    int dump_after = 0;
    const char* trace_list = nullptr;
    const char* input_script = nullptr;
    bool input_only = false;
    float mouse_sensitivity = 1.0f;
    bool mouse_capture = true;
    int renderer = 1;  // 1 OpenGL, 2 Vulkan
};

// Options that act while the command line is read. A null entry is skipped.
struct CmdlineActions {
    void (*set_refresh_rate)(int hz);
    void (*set_audio_dump)(const char* path);
    void (*start_profiler)(int start, int secs);
    bool (*set_renderer)(int renderer);  // false: refused
};

enum CmdlineResult { CMDLINE_OK, CMDLINE_BAD_RENDERER, CMDLINE_BAD_SENSITIVITY };

// Reads argv[1..argc-1] into g_video, g_game_dir, g_save_dir, the log flags and
// *opt. On an error, *bad_arg is the offending value (for the message).
CmdlineResult cmdline_parse(int argc, char** argv, StartupOptions* opt, const CmdlineActions* act,
                            const char** bad_arg);
