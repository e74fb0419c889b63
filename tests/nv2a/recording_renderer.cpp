/*
 * Turns renderer callbacks into lines of text that a test can compare, with no graphics device
 * involved. Callbacks format through rec or rec_display, which both end in vrec; under g_rec_mutex
 * it appends to the list in memory and, while a trace file is open, may write the line there too.
 * Draw and state contents are reduced to digests, so a change in a large array still shows in a
 * short line. The pending-work callbacks only raise atomic counters. A static object registers the
 * callback table during static initialisation.
 */
#include "recording_renderer.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <mutex>

#include "nv2a/nv2a_int.h"
#include "nv2a/pgraph/vertex.h"

static std::mutex g_rec_mutex;
static std::vector<std::string> g_rec_lines;
static FILE* g_rec_file;
static std::atomic<long> g_pending_calls, g_reports_calls;
static std::atomic<int> g_surfaces;
static std::atomic<unsigned> g_draws_since_clear;
void (*volatile g_rec_surface_update_hook)(NV2AState* d);
bool g_rec_file_display_ops = true;

static void vrec(bool to_file, const char* fmt, va_list ap)
{
    // A longer line is cut to 319 characters, in memory and in the file alike, so text beyond that
    // takes no part in comparisons.
    char line[320];
    vsnprintf(line, sizeof line, fmt, ap);
    // Formatting is done before the lock is taken; the list and the file are then updated under
    // one lock, so both keep the same order of lines across threads.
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

// Also restarts the draw count that get_report answers with; the call counters, the surface
// numbers and the trace file are left alone.
void rec_clear()
{
    std::lock_guard<std::mutex> lock(g_rec_mutex);
    g_rec_lines.clear();
    g_draws_since_clear = 0;
}

// FNV-1a over bytes: a short, stable digest for trace lines.
static uint32_t digest(const void* p, size_t n, uint32_t h = 2166136261u)
{
    // Passing an earlier result as h chains several blocks into one digest. With n at 0 nothing is
    // read and h comes back unchanged, so empty data prints as 811c9dc5.
    const uint8_t* b = (const uint8_t*)p;
    for (size_t i = 0; i < n; i++) h = (h ^ b[i]) * 16777619u;
    return h;
}

// What a draw has collected: its ranges (the first three and the last), its
// indices, inline words and immediate vertices, each with a digest.
static std::string draw_summary(const PGRAPHState& pg)
{
    char buf[200];
    std::string s;
    snprintf(buf, sizeof buf, "ranges %u", pg.draw_arrays_length);
    s += buf;
    for (uint32_t i = 0; i < pg.draw_arrays_length; i++) {
        // With six ranges this prints 0, 1 and 2, then "..", then jumps to range 5. With exactly
        // four, range 3 is already the last and nothing is skipped.
        if (i == 3 && pg.draw_arrays_length > 4) {
            s += " ..";
            i = pg.draw_arrays_length - 1;
        }
        snprintf(buf, sizeof buf, " %d+%d", pg.draw_arrays_start[i], pg.draw_arrays_count[i]);
        s += buf;
    }
    uint16_t populated = 0;
    uint32_t immediate = 2166136261u;
    for (int i = 0; i < NV2A_VERTEXSHADER_ATTRIBUTES; i++) {
        const VertexAttribute& a = pg.vertex_attributes[i];
        if (!a.inline_buffer_populated) continue;
        // Bit i marks attribute i, so attributes 0 and 3 give 0009. The digest alone would not
        // tell which attributes supplied the data.
        populated |= (uint16_t)(1u << i);
        // Each vertex takes 16 bytes per attribute; chaining in index order makes the one digest
        // cover all the populated buffers.
        immediate = digest(a.inline_buffer, pg.inline_buffer_length * 16, immediate);
    }
    snprintf(buf, sizeof buf, " elements %u/%08x inline %u/%08x immediate %u/%04x/%08x", pg.inline_elements_length,
             digest(pg.inline_elements, pg.inline_elements_length * 4), pg.inline_array_length,
             digest(pg.inline_array, pg.inline_array_length * 4), pg.inline_buffer_length, populated, immediate);
    return s + buf;
}

// The 3D state a draw would read: the state registers, the transform
// constants and program, the light context, and the vertex input.
static std::string state_summary(const PGRAPHState& pg)
{
    uint32_t lights = digest(pg.ltctxa, sizeof pg.ltctxa);
    lights = digest(pg.ltctxb, sizeof pg.ltctxb, lights);
    lights = digest(pg.ltc1, sizeof pg.ltc1, lights);
    lights = digest(pg.light_infinite_half_vector, sizeof pg.light_infinite_half_vector, lights);
    lights = digest(pg.light_infinite_direction, sizeof pg.light_infinite_direction, lights);
    lights = digest(pg.light_local_position, sizeof pg.light_local_position, lights);
    lights = digest(pg.light_local_attenuation, sizeof pg.light_local_attenuation, lights);
    lights = digest(&pg.specular_power, sizeof pg.specular_power, lights);
    uint32_t attrs = 2166136261u;
    for (const VertexAttribute& a : pg.vertex_attributes) {
        // The chosen fields are copied into a plain array so that padding and the inline_buffer
        // pointer, which differ between runs, stay out of the digest.
        uint32_t f[5] = {a.format, a.count, a.stride, (uint32_t)a.offset, a.dma_select};
        attrs = digest(f, sizeof f, attrs);
        attrs = digest(a.inline_value, sizeof a.inline_value, attrs);
    }
    char buf[160];
    snprintf(buf, sizeof buf, "  state regs %08x consts %08x prog %08x lights %08x attrs %08x surface %ux%u fmt %u/%u",
             digest(&pg.regs_[0xF00], (NV2A_PGRAPH_REGS - 0xF00) * 4), digest(pg.vsh_constants, sizeof pg.vsh_constants),
             digest(pg.program_data, sizeof pg.program_data), lights, attrs, pg.surface_shape.clip_width,
             pg.surface_shape.clip_height, pg.surface_shape.color_format, pg.surface_shape.zeta_format);
    return buf;
}

void rec_trace_to(const char* path)
{
    std::lock_guard<std::mutex> lock(g_rec_mutex);
    // The old file is closed under the lock, so no line can be half written to it. Opening with
    // "w" empties an existing file, and if it can't be opened, recording goes on in memory only.
    if (g_rec_file) fclose(g_rec_file);
    g_rec_file = path ? fopen(path, "w") : nullptr;
}

long rec_process_pending_calls() { return g_pending_calls.load(); }
long rec_process_pending_reports_calls() { return g_reports_calls.load(); }

static void rec_early_context_init() { rec("early_context_init"); }
static void rec_init(NV2AState*, Error**) { rec("init"); }
static void rec_clear_report_value(NV2AState*)
{
    rec("clear_report_value");
    // Only this callback and rec_clear reset the count; clear_surface does not.
    g_draws_since_clear = 0;
}
static void rec_clear_surface(NV2AState*, uint32_t p) { rec("clear_surface %08x", p); }
static void rec_draw_begin(NV2AState* d) { rec("draw_begin prim %u", d->pgraph.primitive_mode); }
static void rec_draw_end(NV2AState* d)
{
    // Counted at the end of a draw, so a report requested between begin and end does not include
    // that draw.
    g_draws_since_clear++;
    rec("draw_end prim %u %s", d->pgraph.primitive_mode, draw_summary(d->pgraph).c_str());
    rec("%s", state_summary(d->pgraph).c_str());
}
static void rec_flip_stall(NV2AState* d) { rec("flip_stall surface %08x", d->pgraph.regs_[NV_PGRAPH_SURFACE]); }
static void rec_flush_draw(NV2AState* d) { rec("flush_draw %s", draw_summary(d->pgraph).c_str()); }
// Answers at once: the count is the number of draws since the last clear.
static void rec_get_report(NV2AState* d, uint32_t p)
{
    rec("get_report %08x", p);
    // The report is written inside the callback itself, so nothing is left queued for
    // process_pending_reports to finish.
    pgraph_write_zpass_pixel_cnt_report(d, p, g_draws_since_clear);
}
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
    // The pointer is read once into a local, so the null test and the call see the same value even
    // if a test resets it meanwhile. rec has released the mutex by now, so the hook may call
    // rec_ops or rec_clear.
    if (auto hook = g_rec_surface_update_hook) hook(d);
}
static int rec_get_framebuffer_surface(NV2AState*)
{
    // Numbers start at 101 and rise with each call, so successive hand-offs can be told apart in
    // the trace.
    int s = 100 + ++g_surfaces;
    rec_display("get_framebuffer_surface -> %d", s);
    return s;
}
static void rec_release_framebuffer_surface(NV2AState*) { rec_display("release_framebuffer_surface"); }

// The callbacks are matched by position, so their order must follow the operations struct; a null
// entry marks an operation this renderer does not provide.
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

// The constructor passes the address of the table, which has static storage and is defined above,
// so it is ready by then and stays valid for the whole process.
static struct RecordingRegistration {
    RecordingRegistration() { pgraph_renderer_register(&g_recording_renderer); }
} s_recording_registration;
