// The runtime's start-up with the NV2A device and the recording renderer, for
// the end-to-end GPU titles: the renderer's operations go to
// "render_trace.txt" in the working directory.
#include <windows.h>

#include <cstdio>
#include <cstring>

#include "cpu/patch.h"
#include "kernel/kernel.h"
#include "log.h"
#include "main.h"
#include "nv2a/nv2a.h"
#include "nv2a/nv2a_int.h"
#include "recording_renderer.h"
#include "xbe.h"

// Runs the loaded program on a thread of its own. The thread block is attached first, then the
// entry point is called; a return from it ends this thread, which releases the wait in main.
static DWORD WINAPI entry_thread(void*)
{
    xthread_attach(xthread_create_block(0));
    logf("calling XBE entry point %08x", g_xbe.entry);
    ((void (*)())(uintptr_t)g_xbe.entry)();
    logf("XBE entry point returned");
    return 0;
}

int main(int argc, char** argv)
{
    char exe_dir[MAX_PATH];
    DWORD n = GetModuleFileNameA(nullptr, exe_dir, sizeof exe_dir);
    // GetModuleFileNameA returns the buffer size when it had to cut the path, so a full buffer
    // counts as failure just as zero does.
    if (n == 0 || n >= sizeof exe_dir) return 1;
    if (char* slash = strrchr(exe_dir, '\\')) *slash = 0;
    snprintf(g_game_dir, sizeof g_game_dir, "%s\\game", exe_dir);
    snprintf(g_save_dir, sizeof g_save_dir, "%s\\save", exe_dir);
    StartupOptions opt;
    const char* bad = nullptr;
    if (cmdline_parse(argc, argv, &opt, nullptr, &bad) != CMDLINE_OK) return 1;

    // The 32 spare bytes take the 16-character suffix and its terminator even after the longest
    // directory.
    char log_path[MAX_PATH + 32];
    snprintf(log_path, sizeof log_path, "%s\\windlemarsh.log", exe_dir);
    log_init(log_path);
    rec_trace_to("render_trace.txt");
    ke_init();
    mm_init();
    misc_init();

    g_config.display.renderer = CONFIG_DISPLAY_RENDERER_NULL;
    nv2a_context_init();
    nv2a_host_init((uint8_t*)(uintptr_t)kGuestRamBase, kGuestLowWindowSize);

    char xbe_path[600];
    snprintf(xbe_path, sizeof xbe_path, "%s\\default.xbe", g_game_dir);
    if (!xbe_load(xbe_path)) fatal("failed to load %s", xbe_path);
    xbe_resolve_kernel_imports();
    patch_fs_accesses();
    patch_timing();

    HANDLE entry = CreateThread(nullptr, 0x100000, entry_thread, nullptr, STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
    if (!entry) fatal("cannot create the entry thread: %lu", GetLastError());
    WaitForSingleObject(entry, INFINITE);
    // TerminateProcess runs no exit handlers and flushes no C streams, so whatever is still
    // buffered has to be written out first.
    fflush(nullptr);
    TerminateProcess(GetCurrentProcess(), 0);
    return 0;
}
