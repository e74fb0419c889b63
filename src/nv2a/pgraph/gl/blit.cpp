// The 2D image blit, done on the processor in guest RAM: a copy or a blend of
// a rectangle between two surfaces of the 2D surfaces object, with the
// renderer's surfaces over either side brought in line first.
#include <atomic>
#include <cstdio>
#include <cstring>

#include "log.h"
#include "nv2a/pgraph/gl/renderer.h"
#include "nv2a/pgraph/profile.h"

enum { NV09F_SET_OPERATION_BLEND_AND = 2, NV09F_SET_OPERATION_SRCCOPY = 3 };
// Full weight for the source in a blend, and the divisor that takes the weight out again. The beta
// value must not be above it once shifted down by 16, since kBetaOne - b is unsigned.
constexpr uint32_t kBetaOne = 0x7F80;
constexpr int kBlitLogLimit = 16;

static std::atomic<int> g_blit_logged;

// All uses share one counter, so the limit holds for the messages of this kind together.
#define BLIT_LOG(...)                                                             \
    do {                                                                          \
        if (nv2a_take_log_slot(g_blit_logged, kBlitLogLimit)) logf(__VA_ARGS__); \
    } while (0)

// Bytes per pixel of a 2D surface colour format, or 0.
static unsigned blit_bpp(uint32_t format)
{
    switch (format) {
    case 1:
        return 1;
    case 4:
        return 2;
    case 6:
    case 7:
    case 10:
    case 11:
        return 4;
    default:
        return 0;
    }
}

// Works row by row from the top, moving each side on by its own pitch. Any operation but a plain
// copy is treated as the blend, so the caller has to rule out others first. beta is read for the
// blend alone.
void pgraph_gl_perform_blit(int operation, const uint8_t* source, uint8_t* dest, size_t width, size_t height,
                            size_t width_bytes, size_t source_pitch, size_t dest_pitch, const BetaState* beta)
{
    if (operation == NV09F_SET_OPERATION_SRCCOPY) {
        for (size_t y = 0; y < height; y++) {
            // memmove, because both rectangles may lie in the same surface and their rows may
            // overlap.
            memmove(dest, source, width_bytes);
            source += source_pitch;
            dest += dest_pitch;
        }
        return;
    }
    uint32_t b = beta->beta >> 16;
    // Whole 4-byte pixels only, so a blend of a narrower format stays inside
    // the rectangle.
    size_t quads = width_bytes / 4;
    for (size_t y = 0; y < height; y++) {
        for (size_t x = 0; x < quads; x++) {
            for (int ch = 0; ch < 3; ch++) {
                uint32_t s = source[x * 4 + ch], t = dest[x * 4 + ch];
                // With b = 0x3FC0, half of kBetaOne, a source of 200 over 100 gives 150. The
                // fourth byte of the pixel is left as it was in the destination.
                dest[x * 4 + ch] = (uint8_t)((s * b + t * (kBetaOne - b)) / kBetaOne);
            }
        }
        source += source_pitch;
        dest += dest_pitch;
    }
}

// Both ranges are half open: a surface that ends exactly at addr does not overlap, and an empty
// range overlaps nothing.
static bool overlaps(const SurfaceBinding* s, hwaddr addr, hwaddr len)
{
    return len && s->vram_addr < addr + len && addr < s->vram_addr + s->size;
}

// Settles the rectangle and its limits first, then brings the renderer's surfaces in line, and
// only then writes pixels. After the surface update, each reason to drop the blit is tested before
// a surface flag or a byte of guest RAM is changed here.
void pgraph_gl_image_blit(NV2AState* d)
{
    PGRAPHState* pg = &d->pgraph;
    PGRAPHGLState* r = pg->gl_renderer_state;
    const ContextSurfaces2DState* cs = &pg->context_surfaces_2d;
    const ImageBlitState* ib = &pg->image_blit;
    int64_t t0 = g_ps_enabled ? ps_now() : 0;

    pgraph_gl_surface_update(d, false, true, true);
    // Offsets, pitches and format come from the bound surfaces object, so they mean nothing for a
    // blit that names another one.
    if (cs->object_instance != ib->context_surfaces) {
        BLIT_LOG("nv2a: guest blit names surfaces object %llx but %llx is bound; dropped",
                 (unsigned long long)ib->context_surfaces, (unsigned long long)cs->object_instance);
        return;
    }
    unsigned bpp = blit_bpp(cs->color_format);
    // Has to end here, as bpp divides the pitch below.
    if (!bpp) {
        fprintf(stderr, "Unknown blit surface format: 0x%x\n", cs->color_format);
        return;
    }
    if (ib->operation != NV09F_SET_OPERATION_SRCCOPY && ib->operation != NV09F_SET_OPERATION_BLEND_AND) {
        fprintf(stderr, "Unknown blit operation: 0x%x\n", ib->operation);
        return;
    }
    hwaddr source_len, dest_len;
    uint8_t* source = (uint8_t*)nv_dma_map(d, cs->dma_image_source, &source_len);
    uint8_t* dest = (uint8_t*)nv_dma_map(d, cs->dma_image_dest, &dest_len);
    if (cs->source_offset >= source_len || cs->dest_offset >= dest_len) {
        BLIT_LOG("nv2a: guest blit offsets %llx, %llx outside their DMA objects (%llx, %llx); dropped",
                 (unsigned long long)cs->source_offset, (unsigned long long)cs->dest_offset,
                 (unsigned long long)source_len, (unsigned long long)dest_len);
        return;
    }
    source += cs->source_offset;
    dest += cs->dest_offset;
    hwaddr source_addr = (hwaddr)(source - d->vram_ptr);
    hwaddr dest_addr = (hwaddr)(dest - d->vram_ptr);
    hwaddr ram = d->vram->size;

    // A row is held to the smaller pitch so that it cannot run into the next one: 640 pixels of 4
    // bytes with a pitch of 2048 become 512 pixels.
    size_t min_pitch = cs->source_pitch < cs->dest_pitch ? cs->source_pitch : cs->dest_pitch;
    size_t row_pixels = ib->width < min_pitch / bpp ? ib->width : min_pitch / bpp;
    size_t row_bytes = row_pixels * bpp;
    hwaddr place = (hwaddr)ib->out_x * bpp + (hwaddr)ib->out_y * cs->dest_pitch;
    // Bytes from the first pixel to the end of the last row, without the gap after it: 64x4 pixels
    // of 4 bytes at pitch 1024 take 256 + 3 * 1024 = 3328.
    hwaddr dest_size = (hwaddr)ib->width * bpp + (hwaddr)(ib->height - 1) * cs->dest_pitch;
    hwaddr clipped = nv_clip_gpu_tile_blit(d, dest_addr + place, dest_size);
    size_t rows = ib->height, leftover = 0;
    // If those 3328 bytes are cut to 2148, 2 full rows and 100 bytes remain. A cut at 2560 leaves
    // 512 bytes, held to the 256 of a row because the rest is gap.
    if (clipped < dest_size && cs->dest_pitch) {
        rows = (size_t)(clipped / cs->dest_pitch);
        // The partial row past the cut is still a row of the rectangle.
        leftover = (size_t)(clipped % cs->dest_pitch);
        if (leftover > row_bytes) leftover = row_bytes;
    }
    size_t all_rows = rows + (leftover ? 1 : 0);
    if (!all_rows) return;

    // Both rectangles must lie in guest RAM.
    hwaddr src_start = source_addr + (hwaddr)ib->in_y * cs->source_pitch + (hwaddr)ib->in_x * bpp;
    // The last row counts as a full one when there are full rows, so the range may come out a
    // little long but never short.
    hwaddr src_end = src_start + (hwaddr)(all_rows - 1) * cs->source_pitch + (rows ? row_bytes : leftover);
    hwaddr dst_start = dest_addr + place;
    hwaddr dst_end = dst_start + (hwaddr)(all_rows - 1) * cs->dest_pitch + (rows ? row_bytes : leftover);
    if (src_end > ram || dst_end > ram) {
        BLIT_LOG("nv2a: guest blit %ux%u from %llx to %llx runs past guest RAM; dropped", ib->width, ib->height,
                 (unsigned long long)src_start, (unsigned long long)dst_start);
        return;
    }

    // What the GPU drew under the source must be in guest RAM before it is read.
    for (SurfaceBinding* s = r->surfaces.first; s; s = s->next)
        if (overlaps(s, src_start, src_end - src_start)) pgraph_gl_surface_download_if_dirty(d, s);
    // A surface under the destination keeps its drawing unless a plain copy
    // replaces all of it; either way it is uploaded again before its next use.
    bool touched = false;
    for (SurfaceBinding* s = r->surfaces.first; s; s = s->next) {
        if (!overlaps(s, dst_start, dst_end - dst_start)) continue;
        // The partial row is not counted in rows, so a surface it only partly covers is not taken
        // as replaced.
        bool replaced = ib->operation == NV09F_SET_OPERATION_SRCCOPY && s->vram_addr == dst_start &&
                        s->pitch == cs->dest_pitch && rows >= s->height && row_pixels >= s->width;
        if (replaced) {
            // With the flags cleared, the old drawing is not downloaded over the pixels about to
            // be copied.
            s->draw_dirty = false;
            s->download_pending = false;
        } else {
            pgraph_gl_surface_download_if_dirty(d, s);
        }
        s->upload_pending = true;
        touched = true;
    }
    if (touched) pg->draw_time++;

    const uint8_t* source_row = source + (size_t)ib->in_y * cs->source_pitch + (size_t)ib->in_x * bpp;
    uint8_t* dest_row = dest + place;
    if (rows)
        pgraph_gl_perform_blit(ib->operation, source_row, dest_row, row_pixels, rows, row_bytes, cs->source_pitch,
                               cs->dest_pitch, &pg->beta);
    if (leftover)
        pgraph_gl_perform_blit(ib->operation, source_row + rows * cs->source_pitch, dest_row + rows * cs->dest_pitch,
                               leftover / bpp, 1, leftover, cs->source_pitch, cs->dest_pitch, &pg->beta);
    // These two formats get a fixed fourth byte after a copy and after a blend alike. Both have
    // 4-byte pixels, and in the partial row only whole pixels are filled: 102 bytes make 25.
    if (cs->color_format == 6 || cs->color_format == 7) {
        uint8_t alpha = cs->color_format == 6 ? 0 : 0xFF;
        for (size_t y = 0; y < all_rows; y++) {
            size_t n = y < rows ? row_pixels : leftover / 4;
            for (size_t x = 0; x < n; x++) dest_row[y * cs->dest_pitch + x * 4 + 3] = alpha;
        }
    }
    // The marked span runs over the gaps between rows too.
    memory_region_set_client_dirty(d->vram, dest_addr + place, clipped, DIRTY_MEMORY_VGA);
    memory_region_set_client_dirty(d->vram, dest_addr + place, clipped, DIRTY_MEMORY_NV2A_TEX);

    // Blits dropped on the way are not counted.
    if (g_ps_enabled) {
        g_ps_ticks[PS_BLIT] += ps_now() - t0;
        g_ps_calls[PS_BLIT]++;
    }
}
