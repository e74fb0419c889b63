/* What the rendering titles share, over gpu_title.h: a push buffer written
 * method by method and sent with one put, a Kelvin object with DMA objects
 * over all of guest RAM and over a small report page, surfaces set up in
 * guest memory, a pass-through vertex program (position and diffuse colour),
 * vertices sent inline, and a semaphore after which the title reads what the
 * GPU drew (the read brings the drawing back into guest RAM).
 * The title defines GPU_TITLE before including this. */
#ifndef GPU_RENDER_H
#define GPU_RENDER_H

#include "gpu_title.h"

KIMPORT(MmAllocateContiguousMemory);

#define PUSH_DMA 0x18000
#define RAM_DMA 0x18010
#define PAGE_DMA 0x18020
#define KELVIN_OBJ 0x18100
#define BLIT_OBJ 0x18110
#define SURF2D_OBJ 0x18120
#define BETA_OBJ 0x18130
#define KELVIN_HANDLE 0xB0000097u
#define RAM_HANDLE 0xB0000002u
#define PAGE_HANDLE 0xB000003Du
#define BLIT_HANDLE 0xB000009Fu
#define SURF2D_HANDLE 0xB0000062u
#define BETA_HANDLE 0xB0000012u

#define PUSH_BYTES 0x40000u
#define SEMAPHORE_OFFSET 0x10
#define REPORT_OFFSET 0x40

/* Surface formats of SET_SURFACE_FORMAT. */
#define COLOR_A8R8G8B8 8
#define COLOR_R5G6B5 3
#define ZETA_Z24S8 2
#define ZETA_Z16 1
#define TYPE_LINEAR 1
#define TYPE_SWIZZLE 2

/* Primitives of SET_BEGIN_END. */
#define PRIM_END 0
#define PRIM_TRIANGLES 5
#define PRIM_TRIANGLE_STRIP 6
#define PRIM_QUADS 8

static volatile u32* pb;
static u32 pb_put;       /* bytes written so far */
static volatile u32* page; /* the report and semaphore page */
static u32 page_phys;
static u32 sem_value;

static u32 fbits(float f)
{
    union {
        float f;
        u32 u;
    } v;
    v.f = f;
    return v.u;
}

static void emit_n(u32 subch, u32 method, u32 n, const u32* words)
{
    pb[pb_put / 4] = (n << 18) | (subch << 13) | method;
    for (u32 i = 0; i < n; i++) pb[pb_put / 4 + 1 + i] = words[i];
    pb_put += 4 * (n + 1);
}

static void emit(u32 method, u32 value) { emit_n(0, method, 1, &value); }

/* Non-increasing: every word to the same method. */
static void emit_same(u32 method, u32 n, const u32* words)
{
    pb[pb_put / 4] = 0x40000000u | (n << 18) | method;
    for (u32 i = 0; i < n; i++) pb[pb_put / 4 + 1 + i] = words[i];
    pb_put += 4 * (n + 1);
}

static __attribute__((unused)) void kick(void) { USER(0x40) = pb_put; }

/* A semaphore release after everything so far. */
static void release(void)
{
    sem_value++;
    emit(0x1D6C, SEMAPHORE_OFFSET);
    emit(0x1D70, sem_value);
}

/* Waits until the last release is seen. */
static int released(void)
{
    u64 t0 = KeQueryPerformanceCounter();
    while (!timed_out(t0))
        if (page[SEMAPHORE_OFFSET / 4] == sem_value) return 1;
    return 0;
}

/* Sends everything so far and waits until the GPU has done it. */
static __attribute__((unused)) int finish(void)
{
    release();
    USER(0x40) = pb_put;
    return released();
}

static u32 alloc(u32 bytes)
{
    u32 p = MmAllocateContiguousMemory(bytes);
    if (p) memset((void*)p, 0, bytes);
    return p;
}

static u32 phys(u32 host) { return host - 0x80000000u; }

static void render_setup(void)
{
    u32 pb_host = MmAllocateContiguousMemory(PUSH_BYTES);
    u32 page_host = alloc(0x1000);
    check(pb_host != 0 && page_host != 0, 1);
    pb = (volatile u32*)pb_host;
    page = (volatile u32*)page_host;
    page_phys = phys(page_host);
    dma_object(PUSH_DMA, phys(pb_host), PUSH_BYTES - 1);
    dma_object(RAM_DMA, 0, 0x07FFFFFF);
    dma_object(PAGE_DMA, page_phys, 0xFFF);
    INST(KELVIN_OBJ) = 0x97;
    INST(BLIT_OBJ) = 0x9F;
    INST(SURF2D_OBJ) = 0x62;
    INST(BETA_OBJ) = 0x12;
    ramht_put(KELVIN_HANDLE, KELVIN_OBJ);
    ramht_put(RAM_HANDLE, RAM_DMA);
    ramht_put(PAGE_HANDLE, PAGE_DMA);
    ramht_put(BLIT_HANDLE, BLIT_OBJ);
    ramht_put(SURF2D_HANDLE, SURF2D_OBJ);
    ramht_put(BETA_HANDLE, BETA_OBJ);
    channel_start(PUSH_DMA);

    emit(0x0000, KELVIN_HANDLE);
    emit(0x0194, RAM_HANDLE); /* colour */
    emit(0x0198, RAM_HANDLE); /* zeta */
    emit(0x019C, RAM_HANDLE); /* vertex A */
    emit(0x01A0, RAM_HANDLE); /* vertex B */
    emit(0x01A4, PAGE_HANDLE); /* semaphore */
    emit(0x01A8, PAGE_HANDLE); /* report */
}

static u32 log2u(u32 v)
{
    u32 n = 0;
    while ((1u << n) < v) n++;
    return n;
}

/* Surfaces at physical addresses; pitches in bytes; zeta 0 for none. */
static void surfaces(u32 color, u32 zeta, u32 w, u32 h, u32 pitch, u32 zpitch, u32 color_fmt, u32 zeta_fmt, u32 type,
                     u32 aa)
{
    emit(0x0200, (w << 16) | 0);
    emit(0x0204, (h << 16) | 0);
    emit(0x0208, color_fmt | (zeta_fmt << 4) | (type << 8) | (aa << 12) | (log2u(w) << 16) | (log2u(h) << 24));
    emit(0x020C, pitch | (zpitch << 16));
    emit(0x0210, color);
    emit(0x0214, zeta);
}

/* Clears the rectangle (inclusive corners) with a colour and depth value. */
static __attribute__((unused)) void clear(u32 what, u32 color, u32 zeta, u32 x0, u32 y0, u32 x1, u32 y1)
{
    emit(0x1D8C, zeta);
    emit(0x1D90, color);
    emit(0x1D98, (x1 << 16) | x0);
    emit(0x1D9C, (y1 << 16) | y0);
    emit(0x1D94, what);
}

/* A vertex-program slot: MOV of input `v` to output `o` (0 oPos, 3 oD0). */
static void mov_slot(u32* w, u32 v, u32 o, int final)
{
    w[0] = 0;
    w[1] = (1u << 21) | (v << 9) | 0x1B; /* MAC MOV, input v, A swizzle xyzw */
    /* A from an input; B and C from R0 (unused), swizzles xyzw */
    w[2] = (2u << 26) | (0x1Bu << 17) | (1u << 11) | (0x1Bu << 2);
    w[3] = (1u << 28) | (0xFu << 12) | (1u << 11) | (o << 3) | (final ? 1u : 0u); /* all of output o */
}

/* The pass-through program: oPos = v0 (screen space), oD0 = v3. */
static __attribute__((unused)) void load_pass_through_program(void)
{
    u32 words[8];
    mov_slot(words, 0, 0, 0);
    mov_slot(words + 4, 3, 3, 1);
    emit(0x1E9C, 0); /* load at slot 0 */
    emit_n(0, 0x0B00, 8, words);
    emit(0x1EA0, 0); /* start at slot 0 */
    emit(0x1E94, 2); /* program execution */
}

/* Raster state for flat, unblended drawing into every channel. */
static void plain_state(void)
{
    emit(0x0304, 0); /* blend off */
    emit(0x0308, 0); /* cull off */
    emit(0x0300, 0); /* alpha test off */
    emit(0x030C, 0); /* depth test off */
    emit(0x032C, 0); /* stencil test off */
    emit(0x0310, 0); /* dither off */
    emit(0x0358, 0x01010101); /* colour mask */
    emit(0x035C, 1); /* depth mask */
    emit(0x037C, 0x1D01); /* smooth shade */
    emit(0x02B4, 0);                  /* window clip inclusive, */
    emit(0x02C0, 0x0FFF0000);         /* window 0 over everything */
    emit(0x02E0, 0x0FFF0000);
    emit(0x0394, fbits(0.0f));        /* depth range: the 24-bit one */
    emit(0x0398, fbits(16777215.0f));
    /* One combiner stage that passes the diffuse colour through. */
    emit(0x1E60, 1);          /* combiner control: one stage */
    emit(0x0260, 0);          /* stage 0 alpha inputs: zero */
    emit(0x0AC0, 0);          /* stage 0 colour inputs: zero */
    emit(0x0288, 0x00000004); /* final combiner: D = diffuse (register 4) */
    emit(0x028C, 0x00001400); /* G = diffuse alpha */
    emit(0x1E70, 0);          /* no texture stages */
}

/* Vertices of four floats x, y, z, w then a D3D colour, sent inline. */
struct Vertex {
    float x, y, z, w;
    u32 color;
};

static __attribute__((unused)) void vertex_formats(void)
{
    for (u32 slot = 0; slot < 16; slot++) {
        u32 fmt = 2; /* floats, no components: not fetched */
        if (slot == 0) fmt = 2 | (4 << 4) | (20 << 8);
        if (slot == 3) fmt = 0 | (4 << 4) | (20 << 8); /* four D3D bytes */
        emit(0x1760 + slot * 4, fmt);
    }
}

static __attribute__((unused)) void draw_inline(u32 prim, const struct Vertex* v, u32 n)
{
    emit(0x17FC, prim);
    u32 words[5 * 16];
    for (u32 i = 0; i < n; i++) {
        words[i * 5 + 0] = fbits(v[i].x);
        words[i * 5 + 1] = fbits(v[i].y);
        words[i * 5 + 2] = fbits(v[i].z);
        words[i * 5 + 3] = fbits(v[i].w);
        words[i * 5 + 4] = v[i].color;
    }
    emit_same(0x1818, n * 5, words);
    emit(0x17FC, PRIM_END);
}

#endif
