/*
 * Reads the command line into the global settings, brings the runtime's subsystems up in a fixed
 * order, then loads and patches the XBE image. The image's entry point runs on a thread of its
 * own, created last because it may use everything set up before it. The main thread stays behind
 * in the video loop. Bad arguments end the program before the log file is opened, so those
 * messages go straight to stderr; later failures go through fatal.
 */
#include "main.h"

#include <windows.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "audio/aci.h"
#include "audio/apu_glue.h"
#include "audio/audio_out.h"
#include "cpu/patch.h"
#include "cpu/mmio.h"
#include "debug.h"
#include "hle/hle.h"
#include "hle/input.h"
#include "kernel/kernel.h"
#include "log.h"
#include "net/nvnet.h"
#include "nv2a/compat/nv2a_compat.h"
#include "nv2a/nv2a.h"
#include "video/present.h"
#include "xbe.h"

VideoConfig g_video;

CmdlineResult cmdline_parse(int argc, char** argv, StartupOptions* opt, const CmdlineActions* act,
                            const char** bad_arg)
{
    for (int i = 1; i < argc; i++) {
        const char* a = argv[i];
        // An option that needs a value but stands last is skipped like any unknown argument.
        const char* v = i + 1 < argc ? argv[i + 1] : nullptr;
        // Matches an option that takes a value and steps over that value. For "--scale 2" at i =
        // 1, v is already "2", i becomes 2, and the loop goes on at 3, so the value is not parsed
        // as an option itself.
        auto take = [&](const char* name) {
            if (strcmp(a, name) != 0 || !v) return false;
            i++;
            return true;
        };
        if (take("--game")) {
            snprintf(g_game_dir, sizeof g_game_dir, "%s", v);
        } else if (take("--save")) {
            snprintf(g_save_dir, sizeof g_save_dir, "%s", v);
        } else if (!strcmp(a, "-vk")) {
            g_log_kernel = true;
        } else if (!strcmp(a, "-vf")) {
            g_log_files = true;
        } else if (take("--scale")) {
            g_video.surface_scale = atoi(v);
        } else if (take("--renderer")) {
            int r = !strcmp(v, "opengl") ? 1 : !strcmp(v, "vulkan") ? 2 : 0;
            bool ok = r != 0;
            // With a callback its answer decides whether the renderer is accepted. Without one,
            // only OpenGL (1) passes, and an unknown name (0) is refused without asking.
            if (ok && act && act->set_renderer) ok = act->set_renderer(r);
            else if (ok) ok = r == 1;
            if (!ok) {
                *bad_arg = v;
                return CMDLINE_BAD_RENDERER;
            }
            opt->renderer = r;
        } else if (!strcmp(a, "--fullscreen")) {
            g_video.fullscreen = true;
        } else if (take("--aspect")) {
            if (!strcmp(v, "4:3")) {
                g_video.aspect = 4.0f / 3.0f;
                g_video.window_width = 1280;
                g_video.window_height = 960;
            } else {
                g_video.aspect = 16.0f / 9.0f;
            }
        } else if (!strcmp(a, "--stretch-ui")) {
            g_video.stretch_ui = true;
        } else if (!strcmp(a, "--novsync")) {
            g_video.vsync = false;
        } else if (take("--hz")) {
            if (act && act->set_refresh_rate) act->set_refresh_rate(atoi(v));
        } else if (take("--dump-after")) {
            opt->dump_after = atoi(v);
        } else if (take("--trace")) {
            // Keeps a pointer into argv, not a copy, so argv must outlive opt.
            opt->trace_list = v;
        } else if (take("--input")) {
            opt->input_script = v;
        } else if (!strcmp(a, "--input-only")) {
            opt->input_only = true;
        } else if (!strcmp(a, "--no-mouse-capture")) {
            opt->mouse_capture = false;
        } else if (take("--mouse-sensitivity")) {
            char* end = nullptr;
            // end shows how much was read: still at v means no number at all, and "1.5x" leaves it
            // at the x, which is refused too.
            float s = strtof(v, &end);
            // NaN fails both comparisons.
            if (end == v || *end || !(s >= 0.05f && s <= 10.0f)) {
                *bad_arg = v;
                return CMDLINE_BAD_SENSITIVITY;
            }
            opt->mouse_sensitivity = s;
        } else if (take("--audio-dump")) {
            if (act && act->set_audio_dump) act->set_audio_dump(v);
        } else if (take("--profile")) {
            // These defaults stand for whatever sscanf does not fill: "5" gives start 5 and 10
            // seconds, "5,20" replaces both.
            int start = 0, secs = 10;
            sscanf(v, "%d,%d", &start, &secs);
            if (act && act->start_profiler) act->start_profiler(start, secs);
        } else if (take("--shot-every")) {
            // Given in seconds, fractions allowed: "0.5" becomes 500 ms.
            g_video.shot_every_ms = (int)(atof(v) * 1000.0);
        }
    }
    return CMDLINE_OK;
}

#ifndef WM_NO_MAIN

static void exe_folder(char* out, size_t size)
{
    char path[MAX_PATH];
    DWORD n = GetModuleFileNameA(nullptr, path, sizeof path);
    // A result equal to the buffer size means the path was cut. It is then treated like a failure,
    // and the folder comes out empty rather than wrong.
    if (n == 0 || n >= sizeof path) path[0] = 0;
    char* slash = strrchr(path, '\\');
    if (slash) *slash = 0;
    snprintf(out, size, "%s", path);
}

static DWORD WINAPI xbox_entry_thread(void*)
{
    xthread_attach(xthread_create_block(0));
    logf("calling XBE entry point %08x", g_xbe.entry);
    ((void (*)())(uintptr_t)g_xbe.entry)();
    // A return ends just this thread; the process lives on in the main thread's video loop.
    logf("XBE entry point returned");
    return 0;
}

int main(int argc, char** argv)
{
    if ((uintptr_t)GetModuleHandleA(nullptr) != kXbeBase) {
        fprintf(stderr, "windlemarsh: loaded at %p instead of 0x10000\n", (void*)GetModuleHandleA(nullptr));
        return 1;
    }
    char exe_dir[512];
    exe_folder(exe_dir, sizeof exe_dir);
    // Defaults beside the executable, set before parsing so that --game and --save can replace
    // them.
    snprintf(g_game_dir, sizeof g_game_dir, "%s\\game", exe_dir);
    snprintf(g_save_dir, sizeof g_save_dir, "%s\\save", exe_dir);

    StartupOptions opt;
    CmdlineActions act = {};
    act.set_renderer = nv2a_config_set_renderer;
    act.set_refresh_rate = nv2a_set_refresh_rate;
    act.set_audio_dump = audio_set_dump;
    act.start_profiler = debug_start_profiler;
    const char* bad = nullptr;
    switch (cmdline_parse(argc, argv, &opt, &act, &bad)) {
    case CMDLINE_BAD_RENDERER:
        fprintf(stderr, "Renderer '%s' is unavailable; use opengl or build with VULKAN=1.\n", bad);
        return 1;
    case CMDLINE_BAD_SENSITIVITY:
        fprintf(stderr, "Mouse sensitivity must be a number from 0.05 to 10.\n");
        return 1;
    case CMDLINE_OK:
        break;
    }

    char log_path[600];
    snprintf(log_path, sizeof log_path, "%s\\windlemarsh.log", exe_dir);
    log_init(log_path);
    setvbuf(stdout, nullptr, _IONBF, 0);
    logf("Windle Marsh native runtime starting. game=%s save=%s", g_game_dir, g_save_dir);

    typedef const char*(__cdecl * wine_get_version_fn)();
    // Wine's ntdll exports this function and the Windows one does not, so a null pointer means a
    // Windows host.
    auto wine_version = (wine_get_version_fn)(void*)GetProcAddress(GetModuleHandleA("ntdll.dll"), "wine_get_version");
    SYSTEM_INFO si;
    GetSystemInfo(&si);
    logf("host: %s%s, %lu logical CPUs", wine_version ? "Wine " : "Windows", wine_version ? wine_version() : "",
         si.dwNumberOfProcessors);

    // The nonzero first argument puts the handler at the front of the vectored handlers, which run
    // before any frame-based handler.
    AddVectoredExceptionHandler(1, crash_handler);
    debug_init(opt.dump_after);

    ke_init();
    mm_init();
    io_init();
    nv2a_config_set_surface_scale(g_video.surface_scale);
    // The factor is the 4:3 width as a share of the chosen one: at 16:9 it is 1.333 / 1.778 =
    // 0.75. At 4:3 the aspect is below 1.5 and no squash is set.
    if (g_video.aspect > 1.5f && !g_video.stretch_ui) nv2a_set_ui_squash((4.0f / 3.0f) / g_video.aspect);
    hle_input_configure_mouse(opt.mouse_sensitivity, opt.mouse_capture);
    video_init();
    // Added before the image is loaded, so a fatal load failure below still runs it.
    log_add_exit_hook(audio_dump_finalize);
    apu_init();
    aci_init();
    nvnet_init();
    misc_init();

    char xbe_path[600];
    snprintf(xbe_path, sizeof xbe_path, "%s\\default.xbe", g_game_dir);
    // The import and patch steps that follow work on the loaded image, so a failed load must stop
    // here.
    if (!xbe_load(xbe_path)) fatal("failed to load %s", xbe_path);
    xbe_resolve_kernel_imports();
    patch_fs_accesses();
    patch_timing();
    hle_install();

    // Optional timing run, made only when the variable is set and not empty. Without a register
    // window at the base address nothing is read.
    if (const char* bench = getenv("XB_MMIO_BENCH"); bench && *bench) {
        constexpr uint32_t kNv2aBase = 0xFD000000;
        uint32_t sum = 0;
        if (!mmio_find_region(kNv2aBase)) {
            logf("mmio bench: no register window at %08x", kNv2aBase);
        } else {
            double us = mmio_time_reads(kNv2aBase, 10000, &sum);
            logf("mmio bench: %.2f us per trapped read (%08x)", us, sum);
        }
    }
    if (opt.trace_list) debug_add_tracepoints(opt.trace_list);
    if (opt.input_script) hle_input_set_script(opt.input_script, opt.input_only);

    // With this flag the 0x100000 bytes (1 MiB) are the stack's reserved size; without it they
    // would be the initial commit. The thread starts at once, so tracepoints and the input script
    // are set beforehand.
    HANDLE entry = CreateThread(nullptr, 0x100000, xbox_entry_thread, nullptr, STACK_SIZE_PARAM_IS_A_RESERVATION,
                                nullptr);
    if (!entry) fatal("cannot create the entry thread: %lu", GetLastError());
    // Gives up the handle only; the thread keeps running.
    CloseHandle(entry);
    video_main_loop();
}

#endif
