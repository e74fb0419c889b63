/*
 * Turns a texture stage's registers into a shape, a byte length and offsets in guest RAM, and
 * converts some texel formats to plain bytes. The range query ties the first part together: it
 * reads the shape, locates the image, computes its length, checks both against the DMA object and
 * RAM, and does the same for a palette where the format uses one. A stage that cannot be read ends
 * as a zero shape or a false result with a limited log message. Conversion is separate: it works
 * on pointers and pitches from the caller and reads no registers.
 */
#include "nv2a/pgraph/texture.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "log.h"
#include "nv2a/nv2a_int.h"

// By colour format; bytes per pixel 0 marks a format without support.
const BasicColorFormatInfo kelvin_color_format_info_map[kKelvinColorFormatCount] = {
    {1, false, false},  // 0x00
    {1, false, false},  // 0x01
    {2, false, false},  // 0x02
    {2, false, false},  // 0x03
    {2, false, false},  // 0x04
    {2, false, false},  // 0x05
    {4, false, false},  // 0x06
    {4, false, false},  // 0x07
    {0, false, false},  // 0x08
    {0, false, false},  // 0x09
    {0, false, false},  // 0x0A
    {1, false, false},  // 0x0B
    {4, false, false},  // 0x0C
    {0, false, false},  // 0x0D
    {4, false, false},  // 0x0E
    {4, false, false},  // 0x0F
    {2, true, false},  // 0x10
    {2, true, false},  // 0x11
    {4, true, false},  // 0x12
    {1, true, false},  // 0x13
    {0, false, false},  // 0x14
    {0, false, false},  // 0x15
    {0, false, false},  // 0x16
    {2, true, false},  // 0x17
    {0, false, false},  // 0x18
    {1, false, false},  // 0x19
    {2, false, false},  // 0x1A
    {1, true, false},  // 0x1B
    {2, true, false},  // 0x1C
    {2, true, false},  // 0x1D
    {4, true, false},  // 0x1E
    {1, true, false},  // 0x1F
    {2, true, false},  // 0x20
    {0, false, false},  // 0x21
    {0, false, false},  // 0x22
    {0, false, false},  // 0x23
    {2, true, false},  // 0x24
    {2, true, false},  // 0x25
    {0, false, false},  // 0x26
    {2, false, false},  // 0x27
    {2, false, false},  // 0x28
    {2, false, false},  // 0x29
    {0, false, false},  // 0x2A
    {0, false, false},  // 0x2B
    {2, false, true},  // 0x2C
    {0, false, false},  // 0x2D
    {4, true, true},  // 0x2E
    {4, true, true},  // 0x2F
    {2, true, true},  // 0x30
    {2, true, true},  // 0x31
    {0, false, false},  // 0x32
    {0, false, false},  // 0x33
    {0, false, false},  // 0x34
    {2, true, false},  // 0x35
    {0, false, false},  // 0x36
    {0, false, false},  // 0x37
    {0, false, false},  // 0x38
    {0, false, false},  // 0x39
    {4, false, false},  // 0x3A
    {4, false, false},  // 0x3B
    {4, false, false},  // 0x3C
    {0, false, false},  // 0x3D
    {0, false, false},  // 0x3E
    {4, true, false},  // 0x3F
    {4, true, false},  // 0x40
    {4, true, false},  // 0x41
};

// Fields the register header leaves out.
constexpr uint32_t kTexCtl0MinLod = 0xFFFu << 18;  // mipmap levels, minimum and maximum
constexpr uint32_t kTexCtl0MaxLod = 0xFFFu << 6;
constexpr uint32_t kTexCtl1ImagePitch = 0xFFFFu << 16;
constexpr uint32_t kTexImageRectWidth = 0x1FFFu << 16;
constexpr uint32_t kTexImageRectHeight = 0x1FFFu;

// Steps back from the member to the structure around it, so pg must be the pgraph member of an
// NV2AState and not a separate copy.
static NV2AState* device_of(PGRAPHState* pg) { return (NV2AState*)((char*)pg - offsetof(NV2AState, pgraph)); }

// Each register has one instance per stage, a fixed stride apart. The index is not checked here.
static inline uint32_t stage_reg(const PGRAPHState* pg, unsigned reg, int texture_idx)
{
    return pgraph_reg_r(pg, reg + kPgraphListStride * (unsigned)texture_idx);
}

static inline uint64_t min_u64(uint64_t a, uint64_t b) { return a < b ? a : b; }
static inline uint64_t max_u64(uint64_t a, uint64_t b) { return a > b ? a : b; }

bool pgraph_is_texture_enabled(const PGRAPHState* pg, int texture_idx)
{
    // The range test comes first so that a bad index never reaches the register read.
    return texture_idx >= 0 && texture_idx < kPgraphTextureStages &&
           (stage_reg(pg, NV_PGRAPH_TEXCTL0_0, texture_idx) & kPgraphTexCtl0Enable) != 0;
}

// Each format's line once per process: a title that uses one keeps using it.
static void log_unsupported_format(unsigned color_format)
{
    // One bit per format, 128 in all: format 0x2A is bit 10 of word 1. The atomic fetch_or returns
    // the earlier bits, so when threads race, just one of them logs.
    static std::atomic<uint32_t> seen[4];
    uint32_t bit = 1u << (color_format & 31);
    if (seen[(color_format >> 5) & 3].fetch_or(bit) & bit) return;
    nv2a_log("nv2a: unimplemented texture color format 0x%x", color_format);
}

static void log_unreadable(int texture_idx, uint32_t fmt, const char* what, unsigned a, unsigned b)
{
    // One counter serves all stages and all the messages that pass through here, so they share a
    // single allowance. The text in `what` is a printf format that takes two unsigned values.
    static std::atomic<int> used;
    if (!nv2a_take_log_slot(used, 8)) return;
    char text[160];
    snprintf(text, sizeof text, what, a, b);
    nv2a_log("nv2a: guest texture stage %d (format word 0x%08x): %s; left unbound", texture_idx, fmt, text);
}

TextureShape pgraph_get_texture_shape(PGRAPHState* pg, int texture_idx)
{
    // This stays all zero and is what every rejecting path returns; the fields are filled in a
    // copy, so a half-built shape never gets out.
    TextureShape shape;
    memset(&shape, 0, sizeof shape);
    if (!pgraph_is_texture_enabled(pg, texture_idx)) return shape;
    uint32_t ctl0 = stage_reg(pg, NV_PGRAPH_TEXCTL0_0, texture_idx);
    uint32_t fmt = stage_reg(pg, NV_PGRAPH_TEXFMT0, texture_idx);
    unsigned color_format = pgraph_field(fmt, kPgraphTexFmtColor);
    // The range test guards the table lookup after it. Past this point bytes_per_pixel is not
    // zero, which the pitch test relies on as a divisor.
    if (color_format >= kKelvinColorFormatCount || !kelvin_color_format_info_map[color_format].bytes_per_pixel) {
        log_unsupported_format(color_format);
        return shape;
    }
    const BasicColorFormatInfo& f = kelvin_color_format_info_map[color_format];
    bool cubemap = (fmt & kPgraphTexFmtCubemap) != 0;
    unsigned dimensionality = pgraph_field(fmt, kPgraphTexFmtDimensionality);
    unsigned levels = pgraph_field(fmt, kPgraphTexFmtMipmapLevels);
    unsigned min_mip = pgraph_field(ctl0, kTexCtl0MinLod), max_mip = pgraph_field(ctl0, kTexCtl0MaxLod);

    TextureShape s = shape;
    s.cubemap = cubemap;
    s.color_format = color_format;
    // The flag is the inverse of the register bit: a clear bit means that the image carries a
    // border.
    s.border = !(fmt & kPgraphTexFmtBorderSource);
    s.dimensionality = dimensionality;
    s.min_mipmap_level = min_mip;
    s.max_mipmap_level = max_mip;
    if (f.linear) {
        // Linear images are single two-dimensional levels whose lines hold
        // at least their texels.
        uint32_t rect = stage_reg(pg, NV_PGRAPH_TEXIMAGERECT0, texture_idx);
        // Levels and the mipmap limits keep their register values here; the clamping further down
        // applies to swizzled images only.
        s.levels = levels;
        s.width = pgraph_field(rect, kTexImageRectWidth);
        s.height = pgraph_field(rect, kTexImageRectHeight);
        s.depth = 1;
        s.pitch = pgraph_field(stage_reg(pg, NV_PGRAPH_TEXCTL1_0, texture_idx), kTexCtl1ImagePitch);
        if (dimensionality != 2 || cubemap) {
            log_unreadable(texture_idx, fmt, "linear image of dimensionality %u, cube map %u", dimensionality, cubemap);
            return shape;
        }
        // The pitch must be a whole number of texels and cover a line: 640 texels of 4 bytes need
        // at least 2560 bytes, and 2562 is refused.
        if (s.pitch % f.bytes_per_pixel || s.pitch < s.width * f.bytes_per_pixel) {
            log_unreadable(texture_idx, fmt, "linear image %u texels wide in lines of %u bytes", s.width, s.pitch);
            return shape;
        }
        return s;
    }
    // 1D images have no place in the renderer; cube maps are two-dimensional.
    if (dimensionality < 2 || (cubemap && dimensionality != 2)) {
        log_unreadable(texture_idx, fmt, "image of dimensionality %u, cube map %u", dimensionality, cubemap);
        return shape;
    }
    unsigned log_w = pgraph_field(fmt, kPgraphTexFmtBaseSizeU), log_h = pgraph_field(fmt, kPgraphTexFmtBaseSizeV),
             log_d = pgraph_field(fmt, kPgraphTexFmtBaseSizeP);
    // Three limits apply: the level field, the maximum level plus one, and the number of halvings
    // down to a single texel. A 256 x 64 image has at most 9 levels. The last two limits are at
    // least 1, so a zero can only come from the level field.
    levels = (unsigned)min_u64(min_u64(levels, (uint64_t)max_mip + 1), max_u64(log_w, log_h) + 1);
    if (levels == 0) {
        log_unreadable(texture_idx, fmt, "image of %u levels (%u mipmap levels)", 0, max_mip + 1);
        return shape;
    }
    if (dimensionality == 3)
        levels = (log_w < 2 || log_h < 2) ? 1 : (unsigned)min_u64(levels, min_u64(log_w, log_h) - 1);
    s.levels = levels;
    // This has to follow the volume limit above, so that both bounds name a level that exists.
    // Levels is at least 1 here, so the subtraction cannot wrap.
    s.min_mipmap_level = (unsigned)min_u64(min_mip, levels - 1);
    s.max_mipmap_level = (unsigned)min_u64(max_mip, levels - 1);
    s.width = 1u << log_w;
    s.height = 1u << log_h;
    s.depth = 1u << log_d;
    s.pitch = 0;
    return s;
}

// Bytes of one slice's or face's mip chain of a swizzled image, the
// levels halving from the stored (bordered) size; a cube face is padded to
// 128 bytes.
static uint64_t swizzled_chain_bytes(const TextureShape* shape)
{
    const BasicColorFormatInfo& f = kelvin_color_format_info_map[shape->color_format];
    // Bordered images are stored at twice their size, at least 16 texels
    // a side.
    uint64_t w = shape->width, h = shape->height;
    // A side of 4 is stored as 16 and a side of 64 as 128. The halving below starts from these
    // sizes.
    if (shape->border) {
        w = max_u64(2 * w, 16);
        h = max_u64(2 * h, 16);
    }
    bool s3tc = pgraph_texture_is_s3tc(shape->color_format);
    uint64_t block = shape->color_format == kTexFormatDxt1 ? 8 : 16;
    uint64_t length = 0;
    for (unsigned level = 0; level < shape->levels; level++) {
        // Compressed levels are counted in whole blocks and ignore the table's bytes per pixel.
        // DXT1 at 8 x 8 with four levels takes 32 + 8 + 8 + 8 = 56 bytes, which a cube face rounds
        // up to 128.
        length += s3tc ? ((w + 3) / 4) * ((h + 3) / 4) * block : w * h * f.bytes_per_pixel;
        w = max_u64(w / 2, 1);
        h = max_u64(h / 2, 1);
    }
    if (shape->cubemap) length = (length + 127) & ~(uint64_t)127;
    return length;
}

size_t pgraph_get_texture_length(PGRAPHState* pg, const TextureShape* shape)
{
    (void)pg;
    // Covers the zero shape and keeps the table lookup in range for shapes from elsewhere.
    if (shape->dimensionality < 2 || shape->color_format >= kKelvinColorFormatCount) return 0;
    const BasicColorFormatInfo& f = kelvin_color_format_info_map[shape->color_format];
    uint64_t length;
    if (f.linear) {
        length = (uint64_t)shape->height * shape->pitch;
    } else {
        // The chain is that of one face or slice and is then multiplied. For volumes, every slice
        // of the base depth counts a full chain; the depth is not halved per level.
        length = swizzled_chain_bytes(shape);
        if (shape->cubemap) length *= 6;
        if (shape->dimensionality == 3)
            length *= shape->border ? max_u64(2 * (uint64_t)shape->depth, 16) : shape->depth;
    }
    // The sum is made in 64 bits and cut only here, so a host with a 32-bit size_t gets the
    // largest value instead of a wrapped, small one.
    return length > SIZE_MAX ? SIZE_MAX : (size_t)length;
}

size_t pgraph_get_texture_face_length(const TextureShape* shape)
{
    if (!shape->cubemap || shape->dimensionality != 2 || shape->color_format >= kKelvinColorFormatCount ||
        kelvin_color_format_info_map[shape->color_format].linear)
        return 0;
    // This is the same chain that the total length multiplies by six, so stepping by it from face
    // to face stays in line with that total.
    uint64_t length = swizzled_chain_bytes(shape);
    return length > SIZE_MAX ? SIZE_MAX : (size_t)length;
}

// Where a stage's image or palette lies: its guest RAM offset, its offset in
// its DMA object and that object's length.
struct DmaPlace {
    hwaddr vram_offset;
    hwaddr offset;
    hwaddr dma_len;
};

// Only arithmetic happens here: an offset past the object still gives a place. Callers that go on
// to read memory must pass the result to readable first.
static DmaPlace place_in(PGRAPHState* pg, hwaddr dma, hwaddr offset)
{
    NV2AState* d = device_of(pg);
    DmaPlace p;
    uint8_t* base = (uint8_t*)nv_dma_map(d, dma, &p.dma_len);
    p.offset = offset;
    // The mapped pointer is turned back into an offset from the start of guest RAM.
    p.vram_offset = (hwaddr)(base - d->vram_ptr) + offset;
    return p;
}

static DmaPlace image_place(PGRAPHState* pg, int texture_idx)
{
    // A bit in the format word selects which of the two DMA objects the image offset is relative
    // to.
    uint32_t fmt = stage_reg(pg, NV_PGRAPH_TEXFMT0, texture_idx);
    return place_in(pg, (fmt & kPgraphTexFmtContextDma) ? pg->dma_b : pg->dma_a,
                    stage_reg(pg, NV_PGRAPH_TEXOFFSET0, texture_idx));
}

static DmaPlace palette_place(PGRAPHState* pg, int texture_idx, size_t* length)
{
    uint32_t palette = stage_reg(pg, NV_PGRAPH_TEXPALETTE0, texture_idx);
    // The field halves the size with each step: 0 gives 1024 bytes, 2 gives 256. Callers without a
    // use for the length may pass null.
    if (length) *length = 1024u >> pgraph_field(palette, kPgraphTexPaletteLength);
    return place_in(pg, (palette & kPgraphTexPaletteContextDma) ? pg->dma_b : pg->dma_a,
                    palette & kPgraphTexPaletteOffset);
}

hwaddr pgraph_get_texture_phys_addr(PGRAPHState* pg, int texture_idx)
{
    return image_place(pg, texture_idx).vram_offset;
}

hwaddr pgraph_get_texture_palette_phys_addr_length(PGRAPHState* pg, int texture_idx, size_t* length)
{
    return palette_place(pg, texture_idx, length).vram_offset;
}

// The place and `length` bytes from it inside guest RAM, starting inside the
// DMA object.
static bool readable(PGRAPHState* pg, const DmaPlace& p, uint64_t length, const char* what, int texture_idx)
{
    uint64_t ram = device_of(pg)->vram->size;
    // Only the start is compared with the DMA object; the end is compared with RAM. Testing the
    // offset before subtracting keeps ram - vram_offset from wrapping, and no sum is formed that
    // could overflow.
    if (p.offset < p.dma_len && p.vram_offset <= ram && length <= ram - p.vram_offset) return true;
    static std::atomic<int> used;
    if (nv2a_take_log_slot(used, 8))
        nv2a_log("nv2a: guest texture stage %d: %s at 0x%llx, 0x%llx bytes, lies outside its DMA object or guest RAM; "
                 "not read",
                 texture_idx, what, (unsigned long long)p.vram_offset, (unsigned long long)length);
    return false;
}

bool pgraph_get_texture_ranges(PGRAPHState* pg, int texture_idx, TextureShape* shape, TextureRanges* ranges)
{
    // On failure the ranges stay zero, while the shape is still written and may be a valid one if
    // only a range check failed.
    memset(ranges, 0, sizeof *ranges);
    *shape = pgraph_get_texture_shape(pg, texture_idx);
    if (!shape->dimensionality) return false;
    DmaPlace image = image_place(pg, texture_idx);
    size_t length = pgraph_get_texture_length(pg, shape);
    if (!readable(pg, image, length, "image", texture_idx)) return false;
    size_t palette_length = 0;
    DmaPlace palette = {};
    // Other formats skip the palette registers, so leftover values in them cannot make a stage
    // unreadable.
    if (shape->color_format == kTexFormatI8A8R8G8B8) {
        palette = palette_place(pg, texture_idx, &palette_length);
        // A texel byte of 255 selects the 4 bytes at 1020, which is where the 1024 comes from. The
        // length reported to the caller is still the one from the register.
        if (!readable(pg, palette, 1024, "palette", texture_idx)) return false;
    }
    ranges->texture_vram_offset = image.vram_offset;
    ranges->texture_length = length;
    ranges->palette_vram_offset = palette.vram_offset;
    ranges->palette_length = palette_length;
    return true;
}

static uint8_t* alloc_converted(uint64_t size, size_t* converted_size)
{
    // The largest size is refused because adding the extra byte would wrap it to 0.
    if (size > SIZE_MAX - 1) abort();
    // One byte more, so that an empty box still gets a buffer of its own.
    uint8_t* out = (uint8_t*)malloc((size_t)size + 1);
    if (!out) abort();
    // The reported size leaves out the extra byte, and the pointer may be null.
    if (converted_size) *converted_size = (size_t)size;
    return out;
}

static inline uint8_t clip_byte(int v) { return (uint8_t)(v < 0 ? 0 : v > 255 ? 255 : v); }

// Pairs of pixels share one U and one V; a lone last pixel of an odd width
// reads the chroma byte that lies past its line as neutral.
static void convert_yuv_line(const uint8_t* line, unsigned width, bool uyvy, uint8_t* out)
{
    // YUY2 stores a pair as Y0 U Y1 V and UYVY as U Y0 V Y1. Pixel 5 belongs to the pair at byte
    // 8, so its Y is byte 10 or 11.
    const unsigned line_bytes = width * 2;
    for (unsigned x = 0; x < width; x++) {
        unsigned pair = (x & ~1u) * 2;
        // A line of 3 pixels ends at byte 6, just where the last pair's V would be in either
        // order, so V becomes 128 and adds nothing to the colour.
        auto at = [&](unsigned i) { return pair + i < line_bytes ? (int)line[pair + i] : 128; };
        int y = uyvy ? at((x & 1) ? 3 : 1) : at((x & 1) ? 2 : 0);
        int u = uyvy ? at(0) : at(1);
        int v = uyvy ? at(2) : at(3);
        // The factors carry 8 fraction bits, and the added 128 rounds before the shift. With
        // neutral chroma, Y = 16 gives 0 and Y = 235 gives 255; values beyond that range leave 0
        // to 255 and need the clipping.
        int c = 298 * (y - 16);
        out[4 * x + 0] = clip_byte((c + 409 * (v - 128) + 128) >> 8);
        out[4 * x + 1] = clip_byte((c - 100 * (u - 128) - 208 * (v - 128) + 128) >> 8);
        out[4 * x + 2] = clip_byte((c + 516 * (u - 128) + 128) >> 8);
        out[4 * x + 3] = 255;
    }
}

// Red is a plain six-bit value; green and blue are offset binary with their
// top bit inverted.
static void convert_r6g5b5_line(const uint8_t* line, unsigned width, uint8_t* out)
{
    for (unsigned x = 0; x < width; x++) {
        uint32_t t = (uint32_t)line[2 * x] | ((uint32_t)line[2 * x + 1] << 8);
        // Six bits are scaled to 0 to 127, so red stays non-negative when the byte is read as
        // signed.
        int r = (int)(((t >> 10) * 1057021u) >> 19);
        // Flipping the top bit turns the field into an offset from the minimum: 16 gives -128, 15
        // gives 127 and 0 gives 3. Blue reaches its range the same way with a plain division.
        int g = (int)(((((t >> 5) & 31) ^ 16) * 2156535u) >> 18) - 128;
        int b = (int)((((t & 31) ^ 16) * 255) / 31) - 128;
        out[3 * x + 0] = (uint8_t)r;
        out[3 * x + 1] = (uint8_t)g;
        out[3 * x + 2] = (uint8_t)b;
    }
}

uint8_t* pgraph_convert_texture_data(const TextureShape* s, const uint8_t* data, const uint8_t* palette_data,
                                     unsigned width, unsigned height, unsigned depth, unsigned row_pitch,
                                     unsigned slice_pitch, size_t* converted_size)
{
    // The format is settled before anything is allocated, so a null result leaves nothing to free
    // and does not set converted_size.
    unsigned out_bpp;
    switch (s->color_format) {
    case kTexFormatI8A8R8G8B8:
    case kTexFormatYuy2:
    case kTexFormatUyvy: out_bpp = 4; break;
    case kTexFormatR6G5B5: out_bpp = 3; break;
    default: return nullptr;
    }
    // Output lines are packed without padding: 5 texels of R6G5B5 take 15 bytes, whatever the
    // input pitch.
    const size_t out_line = (size_t)width * out_bpp;
    uint8_t* out = alloc_converted((uint64_t)out_line * height * depth, converted_size);
    uint8_t* o = out;
    for (unsigned z = 0; z < depth; z++) {
        for (unsigned y = 0; y < height; y++, o += out_line) {
            const uint8_t* line = data + (size_t)z * slice_pitch + (size_t)y * row_pitch;
            switch (s->color_format) {
            case kTexFormatI8A8R8G8B8:
                // Palette entries are copied unchanged, keeping their byte order. Any index from 0
                // to 255 may occur, so palette_data must hold 1024 bytes; the other formats never
                // read it.
                for (unsigned x = 0; x < width; x++) memcpy(o + 4 * x, palette_data + 4 * line[x], 4);
                break;
            case kTexFormatR6G5B5: convert_r6g5b5_line(line, width, o); break;
            // Only the two YUV formats get here, since the first switch has already returned for
            // everything unlisted.
            default: convert_yuv_line(line, width, s->color_format == kTexFormatUyvy, o); break;
            }
        }
    }
    return out;
}
