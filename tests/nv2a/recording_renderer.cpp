#include "recording_renderer.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <mutex>

#include "nv2a/nv2a_int.h"

static std::mutex g_rec_mutex;
static std::vector<std::string> g_rec_lines;
static FILE* g_rec_file;
static std::atomic<long> g_pending_calls, g_reports_calls;
static std::atomic<int> g_surfaces;
void (*volatile g_rec_surface_update_hook)(NV2AState* d);
bool g_rec_file_display_ops = true;

static void vrec(bool to_file, const char* fmt, va_list ap)
{
    char line[256];
    vsnprintf(line, sizeof line, fmt, ap);
    std::lock_guard<std::mutex> lock(g_rec_mutex);
    g_rec_lines.push_back(line);
    if (g_rec_file && to_file) {
        fprintf(g_rec_file, "%s\n", line);
        fflush(g_rec_file);
    }
}

static void rec(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
static void rec(const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vrec(true, fmt, ap);
    va_end(ap);
}

// The window loop's display hand-off, which comes at the window's own pace.
static void rec_display(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
static void rec_display(const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vrec(g_rec_file_display_ops, fmt, ap);
    va_end(ap);
}

std::vector<std::string> rec_ops()
{
    std::lock_guard<std::mutex> lock(g_rec_mutex);
    return g_rec_lines;
}

void rec_clear()
{
    std::lock_guard<std::mutex> lock(g_rec_mutex);
    g_rec_lines.clear();
}

void rec_trace_to(const char* path)
{
    std::lock_guard<std::mutex> lock(g_rec_mutex);
    if (g_rec_file) fclose(g_rec_file);
    g_rec_file = path ? fopen(path, "w") : nullptr;
}

long rec_process_pending_calls() { return g_pending_calls.load(); }
long rec_process_pending_reports_calls() { return g_reports_calls.load(); }

static void rec_early_context_init() { rec("early_context_init"); }
static void rec_init(NV2AState*, Error**) { rec("init"); }
static void rec_clear_report_value(NV2AState*) { rec("clear_report_value"); }
static void rec_clear_surface(NV2AState*, uint32_t p) { rec("clear_surface %08x", p); }
static void rec_draw_begin(NV2AState* d) { rec("draw_begin prim %u", d->pgraph.primitive_mode); }
static void rec_draw_end(NV2AState* d) { rec("draw_end prim %u", d->pgraph.primitive_mode); }
static void rec_flip_stall(NV2AState* d) { rec("flip_stall surface %08x", d->pgraph.regs_[NV_PGRAPH_SURFACE]); }
static void rec_flush_draw(NV2AState*) { rec("flush_draw"); }
static void rec_get_report(NV2AState*, uint32_t p) { rec("get_report %08x", p); }
static void rec_image_blit(NV2AState* d)
{
    const ImageBlitState& b = d->pgraph.image_blit;
    rec("image_blit op %u surfaces %05llx in %u,%u out %u,%u size %ux%u", b.operation,
        (unsigned long long)b.context_surfaces, b.in_x, b.in_y, b.out_x, b.out_y, b.width, b.height);
}
static void rec_process_pending(NV2AState*) { g_pending_calls++; }
static void rec_process_pending_reports(NV2AState*) { g_reports_calls++; }
static void rec_surface_update(NV2AState* d, bool upload, bool color, bool zeta)
{
    rec("surface_update %d %d %d", upload, color, zeta);
    if (auto hook = g_rec_surface_update_hook) hook(d);
}
static int rec_get_framebuffer_surface(NV2AState*)
{
    int s = 100 + ++g_surfaces;
    rec_display("get_framebuffer_surface -> %d", s);
    return s;
}
static void rec_release_framebuffer_surface(NV2AState*) { rec_display("release_framebuffer_surface"); }

const PGRAPHRenderer g_recording_renderer = {
    CONFIG_DISPLAY_RENDERER_NULL,
    "Recording",
    {
        rec_early_context_init,
        rec_init,
        nullptr,  // finalize
        rec_clear_report_value,
        rec_clear_surface,
        rec_draw_begin,
        rec_draw_end,
        rec_flip_stall,
        rec_flush_draw,
        rec_get_report,
        rec_image_blit,
        nullptr,  // pre_savevm_trigger
        nullptr,  // pre_savevm_wait
        nullptr,  // pre_shutdown_trigger
        nullptr,  // pre_shutdown_wait
        rec_process_pending,
        rec_process_pending_reports,
        nullptr,  // surface_flush
        rec_surface_update,
        nullptr,  // set_surface_scale_factor
        nullptr,  // get_surface_scale_factor
        rec_get_framebuffer_surface,
        rec_release_framebuffer_surface,
        nullptr,  // get_gpu_properties
    },
};

static struct RecordingRegistration {
    RecordingRegistration() { pgraph_renderer_register(&g_recording_renderer); }
} s_recording_registration;
