// The texture binder on llvmpipe: four stages bound (swizzled A8R8G8B8,
// DXT1, palettised, linear) over write-watched guest RAM, then the cost of
// one draw's binding when nothing changed, the uploads in a steady frame
// (target 0), a frame after the title rewrote one texture's pages with the
// same bytes (a content check, no upload), and the first upload of each
// texture.
#include <windows.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "nv2a/compat/glo_wgl.h"
#include "nv2a/nv2a_int.h"
#include "nv2a/pgraph/gl/renderer.h"
#include "nv2a/pgraph/gl/texture.h"
#include "nv2a/pgraph/profile.h"

static double now_s()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

namespace {

constexpr size_t kRam = 16u << 20;
constexpr hwaddr kDma = 0x1000;

struct Bench {
    NV2AState* d;
    uint8_t* ram;
    // A renderer state with no surfaces, for the binder's surface lookups.
    PGRAPHGLState* r = (PGRAPHGLState*)calloc(1, sizeof(PGRAPHGLState));
    PGRAPHGLTextureState& t = r->textures;

    Bench()
    {
        d = (NV2AState*)calloc(1, sizeof *d);
        if (!d) abort();
        ram = (uint8_t*)VirtualAlloc(nullptr, kRam, MEM_RESERVE | MEM_COMMIT | MEM_WRITE_WATCH, PAGE_READWRITE);
        if (!ram) abort();
        MemoryRegion* tracked = nv2a_vram_region();
        tracked->ptr = ram;
        tracked->size = kRam;
        d->vram = tracked;
        d->vram_ptr = ram;
        d->ramin_ptr = (uint8_t*)calloc(1, 0x10000);
        d->ramin.ptr = d->ramin_ptr;
        d->ramin.size = 0x10000;
        uint32_t dma[3] = {0x3D, (uint32_t)(kRam - 1), 3};
        memcpy(d->ramin_ptr + kDma, dma, sizeof dma);
        pgraph_init(d);
        d->pgraph.gl_renderer_state = r;
        d->pgraph.dma_a = d->pgraph.dma_b = kDma;
        pgraph_gl_textures_init(&t);
        for (size_t i = 0; i < kRam; i += 4) {
            uint32_t v = (uint32_t)(i * 2654435761u);
            memcpy(ram + i, &v, 4);
        }
    }
    void reg(unsigned r, unsigned stage, uint32_t v) { d->pgraph.regs_[r + 4 * stage] = v; }
    void stage(unsigned i, uint32_t fmt, hwaddr offset, uint32_t rect = 0, uint32_t pitch = 0)
    {
        reg(NV_PGRAPH_TEXCTL0_0, i, kPgraphTexCtl0Enable | (0xFFFu << 6) | (1u << 4));
        reg(NV_PGRAPH_TEXFMT0, i, fmt);
        reg(NV_PGRAPH_TEXOFFSET0, i, (uint32_t)offset);
        reg(NV_PGRAPH_TEXPALETTE0, i, 0xF00000);
        reg(NV_PGRAPH_TEXIMAGERECT0, i, rect);
        reg(NV_PGRAPH_TEXCTL1_0, i, pitch << 16);
        reg(NV_PGRAPH_TEXFILTER0, i, (6u << 16) | (2u << 24));
        reg(NV_PGRAPH_TEXADDRESS0, i, 0x010101);
        d->pgraph.texture_dirty[i] = true;
    }
    void frame()
    {
        g_nv2a_kick_epoch.fetch_add(1);
        d->pgraph.frame_time++;
    }
    void bind() { pgraph_gl_textures_bind(d, &t); }
};

uint32_t fmt_word(unsigned format, unsigned lw, unsigned lh, unsigned levels)
{
    return (lh << 24) | (lw << 20) | (levels << 16) | (format << 8) | (2u << 6) | 8;
}

int uploads() { return g_nv2a_stats.frame_working.counters[NV2A_PROF_TEX_UPLOAD]; }

}  // namespace

int main()
{
    glo_context_create();
    Bench b;
    struct Stage {
        const char* what;
        uint32_t fmt, rect, pitch;
        hwaddr offset;
    } stages[4] = {
        {"256x256 A8R8G8B8, 9 levels", fmt_word(0x06, 8, 8, 9), 0, 0, 0x100000},
        {"256x256 DXT1, 9 levels", fmt_word(0x0C, 8, 8, 9), 0, 0, 0x200000},
        {"128x128 palettised", fmt_word(0x0B, 7, 7, 1), 0, 0, 0x300000},
        {"320x240 linear A8R8G8B8", fmt_word(0x12, 0, 0, 1), (320u << 16) | 240, 1280, 0x400000},
    };
    printf("first bind (upload) per stage:\n");
    for (unsigned i = 0; i < 4; i++) {
        b.stage(i, stages[i].fmt, stages[i].offset, stages[i].rect, stages[i].pitch);
        glFinish();
        double t0 = now_s();
        b.bind();
        glFinish();
        printf("  %-28s %8.2f ms\n", stages[i].what, (now_s() - t0) * 1e3);
    }
    b.frame();
    b.bind();

    // Steady frames of 1000 draws each: the first draw of a frame asks the
    // dirty tracker about every texture, the others find nothing changed.
    const int frames = 20, draws = 1000;
    int u0 = uploads();
    uint64_t binds0 = b.t.texture_state_stats.bind_calls, active0 = b.t.texture_state_stats.active_calls;
    double t0 = now_s();
    for (int f = 0; f < frames; f++) {
        b.frame();
        for (int i = 0; i < draws; i++) b.bind();
    }
    double per_draw = (now_s() - t0) / (frames * draws);
    printf("steady: %.3f us per draw for four bound stages, %.2f uploads per frame (target 0), "
           "%.2f binds and %.2f unit selects per draw\n",
           per_draw * 1e6, (double)(uploads() - u0) / frames,
           (double)(b.t.texture_state_stats.bind_calls - binds0) / (frames * draws),
           (double)(b.t.texture_state_stats.active_calls - active0) / (frames * draws));

    // The title writes the same bytes over the A8R8G8B8 texture's pages.
    double check = 0;
    int u1 = uploads();
    for (int f = 0; f < frames; f++) {
        b.frame();
        volatile uint8_t* p = b.ram + stages[0].offset;
        for (size_t off = 0; off < 0x60000; off += 0x1000) p[off] = p[off];
        double t1 = now_s();
        b.bind();
        check += now_s() - t1;
    }
    printf("same bytes rewritten: %.3f ms for the content check of a 349,524-byte texture, %.2f uploads per frame\n",
           check / frames * 1e3, (double)(uploads() - u1) / frames);
    pgraph_gl_textures_finalize(&b.t);
    return 0;
}
