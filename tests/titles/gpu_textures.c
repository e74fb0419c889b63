/* Samples a tiny texture of every texture colour format the renderer takes,
 * swizzled and linear, into a linear A8R8G8B8 surface with point sampling
 * and one texel per pixel, reads the surface back (which makes the runtime
 * write it back) and compares every pixel with the texel worked out here
 * from the source bytes: DXT1/3/5 blocks, palette indices (then the palette
 * changed and drawn again), YUY2 and UYVY, R6G5B5, depth formats through
 * their depth comparison, a cube map face by face, a volume slice by slice
 * and a bordered image. Then render to texture: a surface drawn in one pass
 * is sampled in the next, once where the texture's format pairs with the
 * surface's exactly (a copy on the GPU) and once where it does not (drawn
 * into the texture), and again after title code wrote into the surface.
 * expect-exit: 0
 * expect-log: DbgPrint: textures: 63 checks passed$
 * expect-nolog: FAIL
 * expect-nolog: unhandled method
 * expect-nolog: nv2a: guest
 */
#define GPU_TITLE "textures"
#include "gpu_render.h"

#define SURF_W 256
#define SURF_H 64
#define SURF_PITCH (SURF_W * 4)
#define RT_W 16
#define RT_H 8
#define RT_PITCH (RT_W * 4)
#define TEX_BYTES 0x80000
#define TEX_SLOT 0x2000 /* bytes per texture in the texture area */

/* Texture modes of stage 0. */
#define MODE_PROJECT2D 1
#define MODE_PROJECT3D 2
#define MODE_CUBEMAP 3

static volatile u8* surf;
static volatile u8* rt[2];
static volatile u8* tex;
static u32 surf_phys, rt_phys[2], tex_phys;

/* Deterministic texel bytes. */
static u32 rng_state = 19;
static u32 rnd(void)
{
    rng_state = rng_state * 1664525u + 1013904223u;
    return rng_state >> 8;
}

/* The NV2A's swizzled index of (x, y, z) in a w x h x d box: at each power of
   two, x, y and z in turn give their next bit while they have bits left. */
static u32 swz(u32 x, u32 y, u32 z, u32 wd, u32 ht, u32 dp)
{
    u32 index = 0, out = 0;
    for (u32 bit = 1; bit < wd || bit < ht || bit < dp; bit <<= 1) {
        if (bit < wd) index |= (x & bit) ? 1u << out : 0, out++;
        if (bit < ht) index |= (y & bit) ? 1u << out : 0, out++;
        if (bit < dp) index |= (z & bit) ? 1u << out : 0, out++;
    }
    return index;
}

/* ---- What each format's texels mean, as the surface's bytes B, G, R, A. ---- */

struct Ch {
    u8 shift, bits; /* bits 0: the constant k */
    u8 k;
};
#define C(s, b) {s, b, 0}
#define ONE {0, 0, 255}
#define ZERO {0, 0, 0}

enum Kind { PACKED, S3TC, PALETTE, YUY2, UYVY, R6G5B5, DEPTH16, DEPTH24, DEPTH_HALF };

struct Format {
    u32 code;
    u32 bpp; /* bytes per texel in guest RAM */
    int linear;
    enum Kind kind;
    struct Ch r, g, b, a;
};

static const struct Format formats[] = {
    {0x00, 1, 0, PACKED, C(0, 8), C(0, 8), C(0, 8), ONE},          /* Y8 */
    {0x01, 1, 0, PACKED, C(0, 8), C(0, 8), C(0, 8), C(0, 8)},      /* AY8 */
    {0x02, 2, 0, PACKED, C(10, 5), C(5, 5), C(0, 5), C(15, 1)},    /* A1R5G5B5 */
    {0x03, 2, 0, PACKED, C(10, 5), C(5, 5), C(0, 5), ONE},         /* X1R5G5B5 */
    {0x04, 2, 0, PACKED, C(8, 4), C(4, 4), C(0, 4), C(12, 4)},     /* A4R4G4B4 */
    {0x05, 2, 0, PACKED, C(11, 5), C(5, 6), C(0, 5), ONE},         /* R5G6B5 */
    {0x06, 4, 0, PACKED, C(16, 8), C(8, 8), C(0, 8), C(24, 8)},    /* A8R8G8B8 */
    {0x07, 4, 0, PACKED, C(16, 8), C(8, 8), C(0, 8), ONE},         /* X8R8G8B8 */
    {0x0B, 1, 0, PALETTE},                                         /* I8 into A8R8G8B8 */
    {0x0C, 4, 0, S3TC},                                            /* DXT1 */
    {0x0E, 4, 0, S3TC},                                            /* DXT3 */
    {0x0F, 4, 0, S3TC},                                            /* DXT5 */
    {0x10, 2, 1, PACKED, C(10, 5), C(5, 5), C(0, 5), C(15, 1)},    /* A1R5G5B5 */
    {0x11, 2, 1, PACKED, C(11, 5), C(5, 6), C(0, 5), ONE},         /* R5G6B5 */
    {0x12, 4, 1, PACKED, C(16, 8), C(8, 8), C(0, 8), C(24, 8)},    /* A8R8G8B8 */
    {0x13, 1, 1, PACKED, C(0, 8), C(0, 8), C(0, 8), ONE},          /* Y8 */
    {0x17, 2, 1, PACKED, C(0, 8), C(8, 8), C(0, 8), C(8, 8)},      /* G8B8 */
    {0x19, 1, 0, PACKED, ONE, ONE, ONE, C(0, 8)},                  /* A8 */
    {0x1A, 2, 0, PACKED, C(0, 8), C(0, 8), C(0, 8), C(8, 8)},      /* A8Y8 */
    {0x1B, 1, 1, PACKED, C(0, 8), C(0, 8), C(0, 8), C(0, 8)},      /* AY8 */
    {0x1C, 2, 1, PACKED, C(10, 5), C(5, 5), C(0, 5), ONE},         /* X1R5G5B5 */
    {0x1D, 2, 1, PACKED, C(8, 4), C(4, 4), C(0, 4), C(12, 4)},     /* A4R4G4B4 */
    {0x1E, 4, 1, PACKED, C(16, 8), C(8, 8), C(0, 8), ONE},         /* X8R8G8B8 */
    {0x1F, 1, 1, PACKED, ONE, ONE, ONE, C(0, 8)},                  /* A8 */
    {0x20, 2, 1, PACKED, C(0, 8), C(0, 8), C(0, 8), C(8, 8)},      /* A8Y8 */
    {0x24, 2, 1, YUY2},                                            /* Y0 U Y1 V */
    {0x25, 2, 1, UYVY},                                            /* U Y0 V Y1 */
    {0x27, 2, 0, R6G5B5},
    {0x28, 2, 0, PACKED, C(0, 8), C(8, 8), C(0, 8), C(8, 8)},      /* G8B8 */
    {0x29, 2, 0, PACKED, C(8, 8), C(0, 8), C(0, 8), C(8, 8)},      /* R8B8 */
    {0x2C, 2, 0, DEPTH16},                                         /* Y16 fixed */
    {0x2E, 4, 1, DEPTH24},                                         /* X8Y24 fixed */
    {0x2F, 4, 1, DEPTH24},                                         /* X8Y24 float */
    {0x30, 2, 1, DEPTH16},                                         /* Y16 fixed */
    {0x31, 2, 1, DEPTH_HALF},                                      /* Y16 float */
    {0x35, 2, 1, PACKED, C(0, 16), C(0, 16), C(0, 16), ONE},       /* Y16 */
    {0x3A, 4, 0, PACKED, C(0, 8), C(8, 8), C(16, 8), C(24, 8)},    /* A8B8G8R8 */
    {0x3B, 4, 0, PACKED, C(8, 8), C(16, 8), C(24, 8), C(0, 8)},    /* B8G8R8A8 */
    {0x3C, 4, 0, PACKED, C(24, 8), C(16, 8), C(8, 8), C(0, 8)},    /* R8G8B8A8 */
    {0x3F, 4, 1, PACKED, C(0, 8), C(8, 8), C(16, 8), C(24, 8)},    /* A8B8G8R8 */
    {0x40, 4, 1, PACKED, C(8, 8), C(16, 8), C(24, 8), C(0, 8)},    /* B8G8R8A8 */
    {0x41, 4, 1, PACKED, C(24, 8), C(16, 8), C(8, 8), C(0, 8)},    /* R8G8B8A8 */
};
#define FORMAT_COUNT (sizeof formats / sizeof formats[0])

/* A value of `bits` (up to 16) bits as the surface's 8-bit channel: v * 255 / max, rounded. */
static u8 unorm8(u32 v, u32 bits)
{
    u32 max = (1u << bits) - 1;
    return (u8)((v * 255 + max / 2) / max);
}

static u8 channel(u32 v, struct Ch c)
{
    if (!c.bits) return c.k;
    return unorm8((v >> c.shift) & ((1u << c.bits) - 1), c.bits);
}

/* The other 8-bit form OpenGL implementations give a 5- or 6-bit channel:
   its bits repeated (llvmpipe samples that way); exact for other widths. */
static u8 channel_repeated(u32 v, struct Ch c)
{
    if (c.bits != 5 && c.bits != 6) return channel(v, c);
    u32 x = (v >> c.shift) & ((1u << c.bits) - 1);
    return (u8)((x << (8 - c.bits)) | (x >> (2 * c.bits - 8)));
}

static u32 rd(const volatile u8* p, u32 n)
{
    u32 v = 0;
    for (u32 i = 0; i < n; i++) v |= (u32)p[i] << (8 * i);
    return v;
}

/* Pixels as A8R8G8B8 words. */
static u32 argb(u8 r, u8 g, u8 b, u8 a) { return ((u32)a << 24) | ((u32)r << 16) | ((u32)g << 8) | b; }

/* S3TC blocks: 5- and 6-bit endpoints widened as the format helpers do,
   interpolations with truncating division. */
static void colour565(u32 c, u32 rgb[3])
{
    rgb[0] = ((c >> 11) & 31) * 2156535u >> 18;
    rgb[1] = ((c >> 5) & 63) * 4244475u >> 20;
    rgb[2] = (c & 31) * 2156535u >> 18;
}

/* Texel (x, y) of a 4 by 4 block of DXT1 (8 bytes), DXT3 or DXT5 (16). */
static u32 s3tc_texel(u32 format, const volatile u8* block, u32 x, u32 y)
{
    const volatile u8* cb = format == 0x0C ? block : block + 8;
    u32 c0 = rd(cb, 2), c1 = rd(cb + 2, 2), idx = (rd(cb + 4, 4) >> (2 * (4 * y + x))) & 3;
    u32 a[3], b[3], out[3], alpha = 255;
    colour565(c0, a);
    colour565(c1, b);
    for (int k = 0; k < 3; k++) {
        u32 v;
        if (format == 0x0C && c0 <= c1) {
            v = idx == 0 ? a[k] : idx == 1 ? b[k] : idx == 2 ? (a[k] + b[k]) / 2 : 0;
        } else {
            v = idx == 0 ? a[k] : idx == 1 ? b[k] : idx == 2 ? (2 * a[k] + b[k]) / 3 : (a[k] + 2 * b[k]) / 3;
        }
        out[k] = v;
    }
    if (format == 0x0C && c0 <= c1 && idx == 3) alpha = 0;
    if (format == 0x0E) {
        u32 lo = rd(block, 4), hi = rd(block + 4, 4);
        u32 i = 4 * y + x;
        u32 nib = (i < 8 ? lo >> (4 * i) : hi >> (4 * (i - 8))) & 15;
        alpha = nib * 17;
    } else if (format == 0x0F) {
        u32 a0 = block[0], a1 = block[1];
        u32 i = 4 * y + x, bit = 3 * i;
        u32 lo = rd(block + 2, 4), hi = rd(block + 6, 2);
        u32 code = bit < 30 ? (lo >> bit) & 7 : bit == 30 ? ((lo >> 30) | (hi << 2)) & 7 : (hi >> (bit - 32)) & 7;
        if (code == 0) alpha = a0;
        else if (code == 1) alpha = a1;
        else if (a0 > a1) alpha = ((8 - code) * a0 + (code - 1) * a1) / 7;
        else if (code == 6) alpha = 0;
        else if (code == 7) alpha = 255;
        else alpha = ((6 - code) * a0 + (code - 1) * a1) / 5;
    }
    return argb((u8)out[0], (u8)out[1], (u8)out[2], (u8)alpha);
}

static u8 clip8(int v) { return (u8)(v < 0 ? 0 : v > 255 ? 255 : v); }

static u32 yuv_texel(const volatile u8* line, u32 x, int uyvy)
{
    const volatile u8* pair = line + (x & ~1u) * 2;
    int y = uyvy ? pair[(x & 1) ? 3 : 1] : pair[(x & 1) ? 2 : 0];
    int u = uyvy ? pair[0] : pair[1], v = uyvy ? pair[2] : pair[3];
    int c = 298 * (y - 16);
    return argb(clip8((c + 409 * (v - 128) + 128) >> 8), clip8((c - 100 * (u - 128) - 208 * (v - 128) + 128) >> 8),
                clip8((c + 516 * (u - 128) + 128) >> 8), 255);
}

/* A signed byte sampled as a normalised value, into an unsigned channel. */
static u8 snorm8(int b) { return b <= 0 ? 0 : (u8)((b * 255 + 63) / 127); }

static u32 r6g5b5_texel(u32 t)
{
    int r = (int)(((t >> 10) * 1057021u) >> 19);
    int g = (int)(((((t >> 5) & 31) ^ 16) * 2156535u) >> 18) - 128;
    int b = (int)((((t & 31) ^ 16) * 255) / 31) - 128;
    return argb(snorm8((signed char)r), snorm8((signed char)g), snorm8((signed char)b), 255);
}

/* Depth texels go through the stage's depth comparison against a middle
   reference: 1 where the stored depth is below it. */
#define DEPTH16_REF 0x8000u
#define DEPTH24_REF 0x800000u

static u32 half_bits(int above)
{
    /* Half floats of 0.125 .. 0.375 or 0.625 .. 0.875. */
    u32 m = rnd() & 0x3FF;
    return above ? 0x3900u | (m & 0xFF) : 0x3000u | (m & 0x3FF);
}

/* ---- Drawing ---- */

/* One texel per pixel: a w x h quad at (x, y) whose texture coordinates
   run over the texture (in texels for linear formats); (s, t, r, q) per
   corner from the caller. */
static void quad(float x, float y, float wd, float ht, const float st[4][4])
{
    const float px[4] = {x, x + wd, x, x + wd}, py[4] = {y, y, y + ht, y + ht};
    u32 words[32];
    for (int v = 0; v < 4; v++) {
        words[v * 8 + 0] = fbits(px[v]);
        words[v * 8 + 1] = fbits(py[v]);
        words[v * 8 + 2] = fbits(0.0f);
        words[v * 8 + 3] = fbits(1.0f);
        for (int k = 0; k < 4; k++) words[v * 8 + 4 + k] = fbits(st[v][k]);
    }
    emit(0x17FC, PRIM_TRIANGLE_STRIP);
    emit_same(0x1818, 32, words);
    emit(0x17FC, PRIM_END);
}

static void quad_2d(float x, float y, float wd, float ht, float s_max, float t_max, float r)
{
    const float st[4][4] = {{0, 0, r, 1}, {s_max, 0, r, 1}, {0, t_max, r, 1}, {s_max, t_max, r, 1}};
    quad(x, y, wd, ht, st);
}

/* A linear colour surface without zeta. */
static void target(u32 phys, u32 wd, u32 ht, u32 pitch, u32 color_format)
{
    surfaces(phys, 0, wd, ht, pitch, 0, color_format, 0, TYPE_LINEAR, 0);
}

/* The textured state over the plain one: oPos = v0 and oT0 = v9 through
   the vertex program, both four floats inline; stage 0 samples and one
   combiner stage passes its colour and alpha straight out. */
static void textured_state(void)
{
    emit(0x0184, RAM_HANDLE); /* texture DMA contexts A and B */
    emit(0x0188, RAM_HANDLE);
    plain_state();
    u32 words[8];
    mov_slot(words, 0, 0, 0);
    mov_slot(words + 4, 9, 9, 1);
    emit(0x1E9C, 0);
    emit_n(0, 0x0B00, 8, words);
    emit(0x1EA0, 0);
    emit(0x1E94, 2);
    for (u32 slot = 0; slot < 16; slot++) emit(0x1760 + slot * 4, slot == 0 || slot == 9 ? 0x2042 : 0x2);
    emit(0x0AC0, 0x08200000); /* rgb: A = t0, B = 1 */
    emit(0x1E40, 0x000000C0); /* AB into r0 */
    emit(0x0260, 0x18200000); /* alpha: A = t0.a, B = 1 */
    emit(0x0AA0, 0x000000C0);
    emit(0x0288, 0x0000000C); /* final: D = r0 */
    emit(0x028C, 0x00001C00); /* G = r0.a */
    emit(0x1E74, 0);          /* dot mapping, other stage inputs */
    emit(0x1E78, 0);
    for (u32 st = 1; st < 4; st++) emit(0x1B0C + 0x40 * st, 0); /* stages 1-3 off */
}

static u32 fmt_word(u32 code, u32 lw, u32 lh, u32 ld, u32 dim, int cube, int border)
{
    return (ld << 28) | (lh << 24) | (lw << 20) | (1u << 16) | (code << 8) | (dim << 4) | (border ? 0 : 8) |
           (cube ? 4 : 0) | 1;
}

static void stage0(u32 offset, u32 format_word, u32 mode, u32 rect, u32 pitch, u32 palette)
{
    emit(0x1B00, offset);
    emit(0x1B04, format_word);
    emit(0x1B08, 0x00030303);                    /* clamp to edge */
    emit(0x1B0C, 0x40000000u | (0xFFFu << 6));   /* enabled, every level */
    emit(0x1B10, pitch << 16);
    emit(0x1B14, (1u << 24) | (1u << 16));       /* nearest */
    emit(0x1B1C, rect);
    emit(0x1B20, palette);
    emit(0x1E70, mode);
}

/* ---- The checks ---- */

static u32 pixel(const volatile u8* s, u32 pitch, u32 x, u32 y) { return rd(s + y * pitch + x * 4, 4); }


#define TW 8 /* formats test: 8 by 4 texels */
#define TH 4
#define CELL 16

struct Cell {
    u32 x, y, wd, ht, what;
    u32 want[RT_W * RT_H];
    int narrow;            /* 5- or 6-bit channels: `also` holds their other rounding */
    u32 also[RT_W * RT_H];
};
static struct Cell cells[64];
static u32 ncells;

/* Each channel of `got` is that of `a` or of `b`. */
static int either(u32 got, u32 a, u32 b)
{
    for (u32 k = 0; k < 32; k += 8) {
        u32 g = (got >> k) & 0xFF;
        if (g != ((a >> k) & 0xFF) && g != ((b >> k) & 0xFF)) return 0;
    }
    return 1;
}

/* Compares a cell of the surface with its texels; one check. */
static void check_cell(const struct Cell* c)
{
    u32 bad = 0;
    for (u32 y = 0; y < c->ht; y++)
        for (u32 x = 0; x < c->wd; x++) {
            u32 got = pixel(surf, SURF_PITCH, c->x + x, c->y + y), i = y * c->wd + x;
            int ok = c->narrow ? either(got, c->want[i], c->also[i]) : got == c->want[i];
            if (!ok && bad++ < 2)
                DbgPrint("textures: case %x texel (%u, %u): got %08x want %08x\n", c->what, x, y, got, c->want[i]);
        }
    check(bad == 0, c->what);
}

static struct Cell* cell(u32 what, u32 wd, u32 ht)
{
    struct Cell* c = &cells[ncells];
    c->x = (ncells % (SURF_W / CELL)) * CELL;
    c->y = (ncells / (SURF_W / CELL)) * CELL;
    c->wd = wd;
    c->ht = ht;
    c->what = what;
    ncells++;
    return c;
}

static volatile u8* palette;
static u32 palette_phys;

/* Fills one format's 8 by 4 texture in its slot and works out its texels. */
static void format_case(const struct Format* f, u32 slot)
{
    volatile u8* t = tex + slot * TEX_SLOT;
    u32 t_phys = tex_phys + slot * TEX_SLOT;
    struct Cell* c = cell(f->code, TW, TH);
    u32 pitch = f->linear ? TW * f->bpp + 16 : 0; /* linear lines longer than their texels */
    u32 mode = MODE_PROJECT2D;

    if (f->kind == S3TC) {
        u32 block = f->code == 0x0C ? 8 : 16;
        for (u32 i = 0; i < 2 * block; i++) t[i] = (u8)rnd();
        for (u32 y = 0; y < TH; y++)
            for (u32 x = 0; x < TW; x++) c->want[y * TW + x] = s3tc_texel(f->code, t + (x / 4) * block, x % 4, y);
    } else {
        /* The texels in rows, then laid out swizzled or at the pitch. */
        u8 lin[TW * TH * 4];
        for (u32 i = 0; i < TW * TH; i++) {
            u32 v = rnd();
            if (f->kind == DEPTH16) v = (i & 1) ? 0x9000 + (v & 0x3FFF) : (v & 0x6FFF);
            if (f->kind == DEPTH24) v = ((i & 1) ? 0x900000 + (v & 0x3FFFFF) : (v & 0x6FFFFF)) << 8 | (v & 0xFF);
            if (f->kind == DEPTH_HALF) v = half_bits((int)(i & 1));
            for (u32 k = 0; k < f->bpp; k++) lin[i * f->bpp + k] = (u8)(v >> (8 * k));
        }
        for (u32 y = 0; y < TH; y++)
            for (u32 x = 0; x < TW; x++) {
                u32 at = f->linear ? y * pitch + x * f->bpp : swz(x, y, 0, TW, TH, 1) * f->bpp;
                for (u32 k = 0; k < f->bpp; k++) t[at + k] = lin[(y * TW + x) * f->bpp + k];
            }
        for (u32 y = 0; y < TH; y++)
            for (u32 x = 0; x < TW; x++) {
                const u8* p = &lin[(y * TW + x) * f->bpp];
                u32 v = rd(p, f->bpp), out = 0;
                switch (f->kind) {
                case PACKED:
                    out = argb(channel(v, f->r), channel(v, f->g), channel(v, f->b), channel(v, f->a));
                    c->also[y * TW + x] = argb(channel_repeated(v, f->r), channel_repeated(v, f->g),
                                               channel_repeated(v, f->b), channel_repeated(v, f->a));
                    c->narrow = 1;
                    break;
                case PALETTE: out = rd(palette + 4 * p[0], 4); break;
                case YUY2:
                case UYVY: out = yuv_texel(&lin[y * TW * 2], x, f->kind == UYVY); break;
                case R6G5B5: out = r6g5b5_texel(v); break;
                case DEPTH16: out = (v & 0xFFFF) < DEPTH16_REF ? 0xFFFFFFFFu : 0; break;
                case DEPTH24: out = (v >> 8) < DEPTH24_REF ? 0xFFFFFFFFu : 0; break;
                case DEPTH_HALF: out = (v & 0xFFFF) < 0x3800 ? 0xFFFFFFFFu : 0; break; /* below 0.5 */
                default: break;
                }
                c->want[y * TW + x] = out;
            }
    }

    u32 depth = f->kind == DEPTH16 || f->kind == DEPTH24 || f->kind == DEPTH_HALF;
    float r = 0.0f;
    if (depth) {
        /* The comparison reads the coordinate's r against the depth scaled
           to its range: 16 bits, 24 bits, or the half float's 511.9375. */
        mode = MODE_PROJECT3D;
        r = f->kind == DEPTH16 ? (float)DEPTH16_REF : f->kind == DEPTH24 ? (float)DEPTH24_REF : 0.5f * 511.9375f;
        emit(0x1E6C, 1); /* LESS: the stored depth below r */
    }
    stage0(t_phys, fmt_word(f->code, f->linear ? 0 : 3, f->linear ? 0 : 2, 0, 2, 0, 0), mode,
           f->linear ? (TW << 16) | TH : 0, pitch, palette_phys);
    quad_2d((float)c->x, (float)c->y, TW, TH, f->linear ? TW : 1.0f, f->linear ? TH : 1.0f, r);
}

/* The palettised texture of slot `slot`, unchanged, drawn again after its
   palette changed. */
static void palette_again_case(u32 slot)
{
    const volatile u8* t = tex + slot * TEX_SLOT;
    struct Cell* c = cell(0x0B0B, TW, TH);
    for (u32 y = 0; y < TH; y++)
        for (u32 x = 0; x < TW; x++) c->want[y * TW + x] = rd(palette + 4 * t[swz(x, y, 0, TW, TH, 1)], 4);
    stage0(tex_phys + slot * TEX_SLOT, fmt_word(0x0B, 3, 2, 0, 2, 0, 0), MODE_PROJECT2D, 0, 0, palette_phys);
    quad_2d((float)c->x, (float)c->y, TW, TH, 1.0f, 1.0f, 0.0f);
}

/* Cube faces +X, -X, +Y, -Y, +Z, -Z of a 4 by 4 A8R8G8B8 cube map, each drawn
   with the directions through its texel centres. */
static void cube_case(u32 slot)
{
    volatile u8* t = tex + slot * TEX_SLOT;
    u32 face_length = 128; /* 64 bytes, padded */
    for (u32 f = 0; f < 6; f++) {
        struct Cell* c = cell(0x100 + f, 4, 4);
        for (u32 y = 0; y < 4; y++)
            for (u32 x = 0; x < 4; x++) {
                u32 v = rnd() | 0xFF000000u;
                u32 at = f * face_length + swz(x, y, 0, 4, 4, 1) * 4;
                for (u32 k = 0; k < 4; k++) t[at + k] = (u8)(v >> (8 * k));
                c->want[y * 4 + x] = v;
            }
    }
    stage0(tex_phys + slot * TEX_SLOT, fmt_word(0x06, 2, 2, 0, 2, 1, 0), MODE_CUBEMAP, 0, 0, 0);
    for (u32 f = 0; f < 6; f++) {
        struct Cell* c = &cells[ncells - 6 + f];
        float st[4][4];
        /* Corners of the face: sc and tc from -1 to 1 along the data's rows and columns. */
        for (int v = 0; v < 4; v++) {
            float sc = (v & 1) ? 1.0f : -1.0f, tc = (v & 2) ? 1.0f : -1.0f;
            float d[3];
            switch (f) {
            case 0: d[0] = 1, d[1] = -tc, d[2] = -sc; break;
            case 1: d[0] = -1, d[1] = -tc, d[2] = sc; break;
            case 2: d[0] = sc, d[1] = 1, d[2] = tc; break;
            case 3: d[0] = sc, d[1] = -1, d[2] = -tc; break;
            case 4: d[0] = sc, d[1] = -tc, d[2] = 1; break;
            default: d[0] = -sc, d[1] = -tc, d[2] = -1; break;
            }
            st[v][0] = d[0];
            st[v][1] = d[1];
            st[v][2] = d[2];
            st[v][3] = 1.0f;
        }
        quad((float)c->x, (float)c->y, 4, 4, st);
    }
}

/* A 4 by 4 by 4 A8R8G8B8 volume, one slice per cell. */
static void volume_case(u32 slot)
{
    volatile u8* t = tex + slot * TEX_SLOT;
    for (u32 z = 0; z < 4; z++) {
        struct Cell* c = cell(0x200 + z, 4, 4);
        for (u32 y = 0; y < 4; y++)
            for (u32 x = 0; x < 4; x++) {
                u32 v = rnd() | 0xFF000000u;
                u32 at = swz(x, y, z, 4, 4, 4) * 4;
                for (u32 k = 0; k < 4; k++) t[at + k] = (u8)(v >> (8 * k));
                c->want[y * 4 + x] = v;
            }
    }
    stage0(tex_phys + slot * TEX_SLOT, fmt_word(0x06, 2, 2, 2, 3, 0, 0), MODE_PROJECT3D, 0, 0, 0);
    for (u32 z = 0; z < 4; z++) {
        struct Cell* c = &cells[ncells - 4 + z];
        quad_2d((float)c->x, (float)c->y, 4, 4, 1.0f, 1.0f, ((float)z + 0.5f) / 4.0f);
    }
}

/* A 4 by 4 image with its border: 16 by 16 texels stored, the image's
   texel (x, y) at (x + 4, y + 4). */
static void border_case(u32 slot)
{
    volatile u8* t = tex + slot * TEX_SLOT;
    struct Cell* c = cell(0x300, 4, 4);
    for (u32 y = 0; y < 16; y++)
        for (u32 x = 0; x < 16; x++) {
            u32 v = rnd() | 0xFF000000u;
            u32 at = swz(x, y, 0, 16, 16, 1) * 4;
            for (u32 k = 0; k < 4; k++) t[at + k] = (u8)(v >> (8 * k));
            if (x >= 4 && x < 8 && y >= 4 && y < 8) c->want[(y - 4) * 4 + x - 4] = v;
        }
    stage0(tex_phys + slot * TEX_SLOT, fmt_word(0x06, 2, 2, 0, 2, 0, 1), MODE_PROJECT2D, 0, 0, 0);
    quad_2d((float)c->x, (float)c->y, 4, 4, 1.0f, 1.0f, 0.0f);
}

/* Render to texture: render-target surface `n` gets an A8R8G8B8 pattern
   drawn from a texture, then it is sampled as `as_format` (linear, the
   surface's pitch) into the main surface. */
static void render_to_texture_case(u32 n, u32 slot, u32 surface_format, u32 as_format, u32 what)
{
    volatile u8* t = tex + slot * TEX_SLOT;
    struct Cell* c = cell(what, RT_W, RT_H);
    for (u32 y = 0; y < RT_H; y++)
        for (u32 x = 0; x < RT_W; x++) {
            u32 v = rnd() | 0xFF000000u;
            for (u32 k = 0; k < 4; k++) t[y * RT_PITCH + x * 4 + k] = (u8)(v >> (8 * k));
            c->want[y * RT_W + x] = v; /* opaque: X8R8G8B8 reads its alpha as 1 */
        }
    target(rt_phys[n], RT_W, RT_H, RT_PITCH, surface_format);
    stage0(tex_phys + slot * TEX_SLOT, fmt_word(0x12, 0, 0, 0, 2, 0, 0), MODE_PROJECT2D, (RT_W << 16) | RT_H,
           RT_PITCH, 0);
    quad_2d(0, 0, RT_W, RT_H, RT_W, RT_H, 0.0f);
    target(surf_phys, SURF_W, SURF_H, SURF_PITCH, 8);
    stage0(rt_phys[n], fmt_word(as_format, 0, 0, 0, 2, 0, 0), MODE_PROJECT2D, (RT_W << 16) | RT_H, RT_PITCH, 0);
    quad_2d((float)c->x, (float)c->y, RT_W, RT_H, RT_W, RT_H, 0.0f);
}

static int alloc_all(void)
{
    u32 s = alloc(SURF_PITCH * SURF_H);
    u32 r0 = alloc(0x1000), r1 = alloc(0x1000);
    u32 t = alloc(TEX_BYTES);
    u32 p = alloc(0x1000);
    if (!s || !r0 || !r1 || !t || !p) return 0;
    surf = (volatile u8*)s;
    rt[0] = (volatile u8*)r0;
    rt[1] = (volatile u8*)r1;
    tex = (volatile u8*)t;
    palette = (volatile u8*)p;
    surf_phys = s - 0x80000000u;
    rt_phys[0] = r0 - 0x80000000u;
    rt_phys[1] = r1 - 0x80000000u;
    tex_phys = t - 0x80000000u;
    palette_phys = p - 0x80000000u;
    return 1;
}

void title_main(void)
{
    render_setup();
    check(alloc_all(), 2);
    for (u32 i = 0; i < 1024; i++) palette[i] = (u8)rnd();
    textured_state();
    target(surf_phys, SURF_W, SURF_H, SURF_PITCH, COLOR_A8R8G8B8);
    u32 slot = 0;
    for (u32 i = 0; i < FORMAT_COUNT; i++) format_case(&formats[i], slot++);
    emit(0x1E6C, 0);
    cube_case(slot++);
    volume_case(slot++);
    border_case(slot++);
    check(finish(), 3);

    /* The palette changes under the same indices: drawn again, new colours. */
    for (u32 i = 0; i < 1024; i++) palette[i] = (u8)rnd();
    for (u32 i = 0; i < FORMAT_COUNT; i++)
        if (formats[i].kind == PALETTE) palette_again_case(i);
    check(finish(), 4);

    render_to_texture_case(0, slot++, COLOR_A8R8G8B8, 0x12, 0x400); /* same internal format: copied */
    render_to_texture_case(1, slot++, 4, 0x1E, 0x401); /* X8R8G8B8 as RGB8: drawn into the texture */
    check(finish(), 5);

    /* Title code writes into the surface it samples: the next draw, with the
       stage's registers unchanged, samples what it wrote. */
    struct Cell* c = cell(0x402, RT_W, RT_H);
    for (u32 y = 0; y < RT_H; y++)
        for (u32 x = 0; x < RT_W; x++) {
            u32 v = rnd() | 0xFF000000u;
            for (u32 k = 0; k < 4; k++) rt[1][y * RT_PITCH + x * 4 + k] = (u8)(v >> (8 * k));
            c->want[y * RT_W + x] = v;
        }
    quad_2d((float)c->x, (float)c->y, RT_W, RT_H, RT_W, RT_H, 0.0f);
    check(finish(), 6);

    for (u32 i = 0; i < ncells; i++) check_cell(&cells[i]);
    if (failed == 0) DbgPrint("textures: %u checks passed\n", checks);
}
