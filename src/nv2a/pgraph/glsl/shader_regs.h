// The PGRAPH registers and fields that shader capture and the uniforms read,
// by byte offset. Kept in one place (and in a namespace of their own) until
// PGRAPH's shared register header names them.
#pragma once
#include <cstdint>

namespace shader_regs {

// Names ending in an index give the first register of a run, and entry i is 4 * i bytes further
// on. COMBINECOLORI0 + 4 * 7 is 0x191C, the last word before COMBINECOLORO0 at 0x1920, so an index
// above 7 would read another block.
enum : unsigned {
    NV_PGRAPH_CSV0_D = 0x0FB4,
    NV_PGRAPH_CSV0_C = 0x0FB8,
    NV_PGRAPH_CSV1_B = 0x0FBC,
    NV_PGRAPH_CSV1_A = 0x0FC0,
    // The bump blocks from here to BUMPSCALE0 start 12 bytes apart, which leaves room for three
    // words each. Index 3 from BUMPMAT00 already lands on BUMPMAT01.
    NV_PGRAPH_BUMPMAT00 = 0x1818,
    NV_PGRAPH_BUMPMAT01 = 0x1824,
    NV_PGRAPH_BUMPMAT10 = 0x1830,
    NV_PGRAPH_BUMPMAT11 = 0x183C,
    NV_PGRAPH_BUMPOFFSET0 = 0x1848,
    NV_PGRAPH_BUMPSCALE0 = 0x1854,
    NV_PGRAPH_COLORKEYCOLOR0 = 0x1870,
    NV_PGRAPH_COMBINEFACTOR0 = 0x1880,
    NV_PGRAPH_COMBINEFACTOR1 = 0x18A0,
    NV_PGRAPH_COMBINEALPHAI0 = 0x18C0,
    NV_PGRAPH_COMBINEALPHAO0 = 0x18E0,
    NV_PGRAPH_COMBINECOLORI0 = 0x1900,
    NV_PGRAPH_COMBINECOLORO0 = 0x1920,
    NV_PGRAPH_COMBINECTL = 0x1940,
    NV_PGRAPH_COMBINESPECFOG0 = 0x1944,
    NV_PGRAPH_COMBINESPECFOG1 = 0x1948,
    NV_PGRAPH_CONTROL_0 = 0x194C,
    NV_PGRAPH_CONTROL_3_REG = 0x1958,
    NV_PGRAPH_FOGCOLOR = 0x1980,
    NV_PGRAPH_FOGPARAM0 = 0x1984,
    NV_PGRAPH_FOGPARAM1 = 0x1988,
    NV_PGRAPH_POINTSIZE = 0x198C,
    NV_PGRAPH_SETUPRASTER = 0x1990,
    NV_PGRAPH_SHADERCLIPMODE = 0x1994,
    NV_PGRAPH_SHADERCTL = 0x1998,
    NV_PGRAPH_SHADERPROG = 0x199C,
    NV_PGRAPH_SHADOWCTL = 0x19A4,
    NV_PGRAPH_SPECFOGFACTOR0 = 0x19AC,
    NV_PGRAPH_SPECFOGFACTOR1 = 0x19B0,
    NV_PGRAPH_TEXCTL0_0 = 0x19CC,
    NV_PGRAPH_TEXFILTER0 = 0x19F4,
    NV_PGRAPH_TEXFMT0 = 0x1A04,
    NV_PGRAPH_WINDOWCLIPX0 = 0x1A44,
    NV_PGRAPH_WINDOWCLIPY0 = 0x1A64,
    NV_PGRAPH_ZCOMPRESSOCCLUDE = 0x1A84,
    NV_PGRAPH_ZCLIPMIN = 0x1A90,
    NV_PGRAPH_ZOFFSETBIAS = 0x1AA4,
    NV_PGRAPH_ZOFFSETFACTOR = 0x1AA8,
    NV_PGRAPH_ZCLIPMAX = 0x1ABC,
};

// CSV0_D
constexpr uint32_t CSV0_D_LIGHTS = 0xFFFF;  // two bits per light
constexpr uint32_t CSV0_D_FOGGENMODE = 7u << 22;
constexpr uint32_t CSV0_D_POINTPARAMSENABLE = 1u << 25;
constexpr uint32_t CSV0_D_SKIN = 7u << 26;
// The unsigned suffix matters for masks that reach bit 31: 3 << 30 doesn't fit a signed int.
constexpr uint32_t CSV0_D_MODE = 3u << 30;
// CSV0_C
constexpr uint32_t CSV0_C_CHEOPS_PROGRAM_START = 0xFFu << 8;
constexpr uint32_t CSV0_C_SPECULAR_ENABLE = 1u << 16;
constexpr uint32_t CSV0_C_ALPHA_FROM_MATERIAL_SPECULAR = 1u << 17;
constexpr uint32_t CSV0_C_SEPARATE_SPECULAR = 1u << 18;
constexpr uint32_t CSV0_C_SPECULAR_SRC = 3u << 19;
constexpr uint32_t CSV0_C_DIFFUSE_SRC = 3u << 21;
constexpr uint32_t CSV0_C_AMBIENT_SRC = 3u << 23;
constexpr uint32_t CSV0_C_EMISSION_SRC = 3u << 25;
constexpr uint32_t CSV0_C_NORMALIZATION_ENABLE = 1u << 27;
constexpr uint32_t CSV0_C_LOCALEYE = 1u << 30;
constexpr uint32_t CSV0_C_LIGHTING = 1u << 31;
// CONTROL_0
constexpr uint32_t CONTROL_0_ALPHAREF = 0xFF;
// The masks are in place, not shifted down, and field() shifts by the lowest set bit, so a mask
// must be nonzero and contiguous. With the word 0x1480, this one leaves 0x400, which comes down by
// 8 to 4; the reference below it is 0x80.
constexpr uint32_t CONTROL_0_ALPHAFUNC = 0xFu << 8;
constexpr uint32_t CONTROL_0_ALPHATESTENABLE = 1u << 12;
constexpr uint32_t CONTROL_0_Z_PERSPECTIVE_ENABLE = 1u << 23;
// CONTROL_3
constexpr uint32_t CONTROL_3_PROVOKING_FIRST = 1u << 0;
constexpr uint32_t CONTROL_3_SHADEMODE_SMOOTH = 1u << 7;
constexpr uint32_t CONTROL_3_FOGENABLE = 1u << 8;
constexpr uint32_t CONTROL_3_FOG_MODE = 7u << 16;
// SETUPRASTER
constexpr uint32_t SETUPRASTER_FRONTFACEMODE = 3u << 0;
constexpr uint32_t SETUPRASTER_BACKFACEMODE = 3u << 2;
constexpr uint32_t SETUPRASTER_POFFSETPOINTENABLE = 1u << 6;
constexpr uint32_t SETUPRASTER_POFFSETLINEENABLE = 1u << 7;
constexpr uint32_t SETUPRASTER_POFFSETFILLENABLE = 1u << 8;
constexpr uint32_t SETUPRASTER_POINTSPRITE = 1u << 9;
constexpr uint32_t SETUPRASTER_Z_FORMAT_FLOAT = 1u << 29;
constexpr uint32_t SETUPRASTER_WINDOWCLIPTYPE_EXCLUSIVE = 1u << 31;
// TEXCTL0
constexpr uint32_t TEXCTL0_COLORKEYMODE = 3u << 0;
constexpr uint32_t TEXCTL0_ALPHAKILLEN = 1u << 2;
constexpr uint32_t TEXCTL0_ENABLE = 1u << 30;
// TEXFILTER
constexpr uint32_t TEXFILTER_CONVOLUTION_KERNEL = 7u << 13;
constexpr uint32_t TEXFILTER_MIN = 0x3Fu << 16;
// A value of the field, unlike the masks around it: compare it with field(word, TEXFILTER_MIN). In
// the register it appears as 0x70000, so testing the word against 7 directly would look at the
// wrong bits.
constexpr uint32_t TEXFILTER_MIN_CONVOLUTION_2D_LOD0 = 7;
// TEXFMT
constexpr uint32_t TEXFMT_CUBEMAPENABLE = 1u << 2;
constexpr uint32_t TEXFMT_BORDER_SOURCE_COLOR = 1u << 3;
constexpr uint32_t TEXFMT_DIMENSIONALITY = 3u << 6;
constexpr uint32_t TEXFMT_COLOR = 0x7Fu << 8;
// The base sizes are exponents, not texel counts: a field of 8 stands for 256 texels.
constexpr uint32_t TEXFMT_BASE_SIZE_U = 0xFu << 20;
constexpr uint32_t TEXFMT_BASE_SIZE_V = 0xFu << 24;
constexpr uint32_t TEXFMT_BASE_SIZE_P = 0xFu << 28;
// SHADOWCTL
constexpr uint32_t SHADOWCTL_SHADOW_ZFUNC = 7;
// ZCOMPRESSOCCLUDE
constexpr uint32_t ZCOMPRESSOCCLUDE_ZCLAMP_EN = 1u << 4;

// The field of `mask` in `word`, shifted down.
constexpr uint32_t field(uint32_t word, uint32_t mask) { return (word & mask) >> __builtin_ctz(mask); }

}  // namespace shader_regs
