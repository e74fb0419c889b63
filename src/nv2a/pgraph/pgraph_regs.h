// PGRAPH's 3D state registers with their fields, and the Kelvin (NV097)
// methods, by byte offset. The method handlers write these fields; the
// renderer and the shader generators read them back from PGRAPHState.regs_.
// Free of <windows.h>.
#pragma once
#include <cstdint>

// Registers, in offset order. A name ending in 0 (or _0) is the first of a
// list, one word per texture stage or window, 4 bytes apart.
enum {
    NV_PGRAPH_CSV0_D = 0x0FB4,          // transform control A
    NV_PGRAPH_CSV0_C = 0x0FB8,          // transform control B
    NV_PGRAPH_CSV1_A = 0x0FBC,          // texture-coordinate generation, stages 2 and 3
    NV_PGRAPH_CSV1_B = 0x0FC0,          // texture-coordinate generation, stages 0 and 1
    NV_PGRAPH_CHEOPS_OFFSET = 0x0FC4,   // program and constant load cursors
    NV_PGRAPH_ANTIALIASING = 0x1800,
    NV_PGRAPH_BLEND = 0x1804,
    NV_PGRAPH_BLENDCOLOR = 0x1808,
    NV_PGRAPH_BORDERCOLOR0 = 0x180C,
    // The bump-environment lists hold stages 1-3 at +4 * stage; stage 0's
    // slot belongs to the list before.
    NV_PGRAPH_BUMPMAT00 = 0x1818,
    NV_PGRAPH_BUMPMAT01 = 0x1824,
    NV_PGRAPH_BUMPMAT10 = 0x1830,
    NV_PGRAPH_BUMPMAT11 = 0x183C,
    NV_PGRAPH_BUMPOFFSET0 = 0x1848,
    NV_PGRAPH_BUMPSCALE0 = 0x1854,
    NV_PGRAPH_CLEARRECTX = 0x1864,
    NV_PGRAPH_CLEARRECTY = 0x1868,
    NV_PGRAPH_COLORCLEARVALUE = 0x186C,
    NV_PGRAPH_COLORKEYCOLOR0 = 0x1870,
    NV_PGRAPH_COMBINEFACTOR0 = 0x1880,  // eight combiner stages
    NV_PGRAPH_COMBINEFACTOR1 = 0x18A0,
    NV_PGRAPH_COMBINEALPHAI0 = 0x18C0,
    NV_PGRAPH_COMBINEALPHAO0 = 0x18E0,
    NV_PGRAPH_COMBINECOLORI0 = 0x1900,
    NV_PGRAPH_COMBINECOLORO0 = 0x1920,
    NV_PGRAPH_COMBINECTL = 0x1940,
    NV_PGRAPH_COMBINESPECFOG0 = 0x1944,  // final combiner
    NV_PGRAPH_COMBINESPECFOG1 = 0x1948,
    NV_PGRAPH_CONTROL_0 = 0x194C,
    NV_PGRAPH_CONTROL_1 = 0x1950,
    NV_PGRAPH_CONTROL_2 = 0x1954,
    NV_PGRAPH_CONTROL_3 = 0x1958,
    NV_PGRAPH_FOGCOLOR = 0x1980,
    NV_PGRAPH_FOGPARAM0 = 0x1984,
    NV_PGRAPH_FOGPARAM1 = 0x1988,
    NV_PGRAPH_POINTSIZE = 0x198C,
    NV_PGRAPH_SETUPRASTER = 0x1990,
    NV_PGRAPH_SHADERCLIPMODE = 0x1994,
    NV_PGRAPH_SHADERCTL = 0x1998,
    NV_PGRAPH_SHADERPROG = 0x199C,
    NV_PGRAPH_SEMAPHOREOFFSET = 0x19A0,
    NV_PGRAPH_SHADOWCTL = 0x19A4,
    NV_PGRAPH_SHADOWZSLOPETHRESHOLD = 0x19A8,
    NV_PGRAPH_SPECFOGFACTOR0 = 0x19AC,
    NV_PGRAPH_SPECFOGFACTOR1 = 0x19B0,
    NV_PGRAPH_TEXADDRESS0 = 0x19BC,
    NV_PGRAPH_TEXCTL0_0 = 0x19CC,
    NV_PGRAPH_TEXCTL1_0 = 0x19DC,
    NV_PGRAPH_TEXFILTER0 = 0x19F4,
    NV_PGRAPH_TEXFMT0 = 0x1A04,
    NV_PGRAPH_TEXIMAGERECT0 = 0x1A14,
    NV_PGRAPH_TEXOFFSET0 = 0x1A24,
    NV_PGRAPH_TEXPALETTE0 = 0x1A34,
    NV_PGRAPH_WINDOWCLIPX0 = 0x1A44,  // eight windows
    NV_PGRAPH_WINDOWCLIPY0 = 0x1A64,
    NV_PGRAPH_ZCOMPRESSOCCLUDE = 0x1A84,
    NV_PGRAPH_ZSTENCILCLEARVALUE = 0x1A88,
    NV_PGRAPH_ZCLIPMIN = 0x1A90,  // float bits
    NV_PGRAPH_ZOFFSETBIAS = 0x1AA4,
    NV_PGRAPH_ZOFFSETFACTOR = 0x1AA8,
    NV_PGRAPH_EYEVEC0 = 0x1AAC,  // three words
    NV_PGRAPH_ZCLIPMAX = 0x1ABC,  // float bits
};
constexpr unsigned kPgraphListStride = 4;  // next stage, window or combiner stage
constexpr int kPgraphTextureStages = 4;
constexpr int kPgraphCombinerStages = 8;
constexpr int kPgraphWindowClips = 8;

// Field masks, in place; read and write them with pgraph_field and
// pgraph_field_bits.
// CSV0_D, transform control A.
constexpr uint32_t kPgraphCsv0DLights = 0xFFFFu;  // two bits per light, light i at bit 2i
constexpr uint32_t kPgraphCsv0DModeBit2 = 1u << 18;  // execution mode, bit 2
constexpr uint32_t kPgraphCsv0DTexgenRef = 1u << 20;  // texgen view model
constexpr uint32_t kPgraphCsv0DFogGenMode = 7u << 22;
constexpr uint32_t kPgraphCsv0DPointParamsEnable = 1u << 25;
constexpr uint32_t kPgraphCsv0DSkin = 7u << 26;
constexpr uint32_t kPgraphCsv0DMode = 3u << 30;  // execution mode, bits 0-1: 0 fixed function
// CSV0_C, transform control B.
constexpr uint32_t kPgraphCsv0CProgramStart = 0xFFu << 8;
constexpr uint32_t kPgraphCsv0CSpecularEnable = 1u << 16;
constexpr uint32_t kPgraphCsv0CSpecularAlpha = 1u << 17;  // clear: specular alpha is 1
constexpr uint32_t kPgraphCsv0CSeparateSpecular = 1u << 18;
constexpr uint32_t kPgraphCsv0CSpecularSrc = 3u << 19;  // colour-material sources
constexpr uint32_t kPgraphCsv0CDiffuseSrc = 3u << 21;
constexpr uint32_t kPgraphCsv0CAmbientSrc = 3u << 23;
constexpr uint32_t kPgraphCsv0CEmissionSrc = 3u << 25;
constexpr uint32_t kPgraphCsv0CNormalizationEnable = 1u << 27;
constexpr uint32_t kPgraphCsv0CLocalEye = 1u << 30;
constexpr uint32_t kPgraphCsv0CLighting = 1u << 31;
// CSV1_A and CSV1_B: the even stage in the low half, the odd one in the high
// half (pgraph_texgen_reg, pgraph_texgen_mask).
constexpr uint32_t kPgraphTexgenS = 7u << 4;
constexpr uint32_t kPgraphTexgenT = 7u << 7;
constexpr uint32_t kPgraphTexgenR = 7u << 10;
constexpr uint32_t kPgraphTexgenQ = 7u << 13;
constexpr unsigned kPgraphTexgenOddShift = 16;
// CHEOPS_OFFSET.
constexpr uint32_t kPgraphCheopsProgLoad = 0xFFu;
constexpr uint32_t kPgraphCheopsConstLoad = 0xFFu << 8;
// ANTIALIASING.
constexpr uint32_t kPgraphAntialiasingEnable = 1u << 0;
// BLEND.
constexpr uint32_t kPgraphBlendEqn = 7u;
constexpr uint32_t kPgraphBlendEn = 1u << 3;
constexpr uint32_t kPgraphBlendSFactor = 0xFu << 4;
constexpr uint32_t kPgraphBlendDFactor = 0xFu << 8;
constexpr uint32_t kPgraphBlendLogicOp = 0xFu << 12;
constexpr uint32_t kPgraphBlendLogicOpEnable = 1u << 16;
// CLEARRECTX/Y and WINDOWCLIPX/Y: the first and the last (inclusive) pixel.
constexpr uint32_t kPgraphRectMin = 0xFFFu;
constexpr uint32_t kPgraphRectMax = 0xFFFu << 16;
// COMBINECTL.
constexpr uint32_t kPgraphCombineCtlStages = 0xFFu;
// CONTROL_0.
constexpr uint32_t kPgraphControl0AlphaRef = 0xFFu;
constexpr uint32_t kPgraphControl0AlphaFunc = 0xFu << 8;
constexpr uint32_t kPgraphControl0AlphaTestEnable = 1u << 12;
constexpr uint32_t kPgraphControl0ZEnable = 1u << 14;
constexpr uint32_t kPgraphControl0ZFunc = 7u << 16;
constexpr uint32_t kPgraphControl0DitherEnable = 1u << 22;
constexpr uint32_t kPgraphControl0ZPerspectiveEnable = 1u << 23;
constexpr uint32_t kPgraphControl0ZWriteEnable = 1u << 24;
constexpr uint32_t kPgraphControl0StencilWriteEnable = 1u << 25;
constexpr uint32_t kPgraphControl0AlphaWriteEnable = 1u << 26;
constexpr uint32_t kPgraphControl0RedWriteEnable = 1u << 27;
constexpr uint32_t kPgraphControl0GreenWriteEnable = 1u << 28;
constexpr uint32_t kPgraphControl0BlueWriteEnable = 1u << 29;
constexpr uint32_t kPgraphControl0ColorWriteMask = 0xFu << 26;
// CONTROL_1.
constexpr uint32_t kPgraphControl1StencilTestEnable = 1u << 0;
constexpr uint32_t kPgraphControl1StencilFunc = 0xFu << 4;
constexpr uint32_t kPgraphControl1StencilRef = 0xFFu << 8;
constexpr uint32_t kPgraphControl1StencilMaskRead = 0xFFu << 16;
constexpr uint32_t kPgraphControl1StencilMaskWrite = 0xFFu << 24;
// CONTROL_2.
constexpr uint32_t kPgraphControl2StencilOpFail = 0xFu;
constexpr uint32_t kPgraphControl2StencilOpZFail = 0xFu << 4;
constexpr uint32_t kPgraphControl2StencilOpZPass = 0xFu << 8;
// CONTROL_3.
constexpr uint32_t kPgraphControl3ProvokingVertex = 1u << 0;  // set: the first vertex
constexpr uint32_t kPgraphControl3Shademode = 1u << 7;        // set: smooth
constexpr uint32_t kPgraphControl3FogEnable = 1u << 8;
constexpr uint32_t kPgraphControl3PointParamsEnable = 1u << 9;
constexpr uint32_t kPgraphControl3FogMode = 7u << 16;
// SETUPRASTER.
constexpr uint32_t kPgraphSetupRasterFrontFaceMode = 3u;  // 0 fill, 1 point, 2 line
constexpr uint32_t kPgraphSetupRasterBackFaceMode = 3u << 2;
constexpr uint32_t kPgraphSetupRasterPOffsetPointEnable = 1u << 6;
constexpr uint32_t kPgraphSetupRasterPOffsetLineEnable = 1u << 7;
constexpr uint32_t kPgraphSetupRasterPOffsetFillEnable = 1u << 8;
constexpr uint32_t kPgraphSetupRasterPointSmoothEnable = 1u << 9;
constexpr uint32_t kPgraphSetupRasterLineSmoothEnable = 1u << 10;
constexpr uint32_t kPgraphSetupRasterPolySmoothEnable = 1u << 11;
constexpr uint32_t kPgraphSetupRasterCullCtrl = 3u << 21;  // 1 front, 2 back, 3 both
constexpr uint32_t kPgraphSetupRasterFrontFace = 1u << 23;  // set: counter-clockwise
constexpr uint32_t kPgraphSetupRasterCullEnable = 1u << 28;
constexpr uint32_t kPgraphSetupRasterZFormat = 1u << 29;  // set: floating-point depth
constexpr uint32_t kPgraphSetupRasterWindowClipType = 1u << 31;  // set: exclusive
// SHADERCLIPMODE: stage i, coordinate j (S, T, R, Q) at bit 4i + j.
// SHADERCTL.
constexpr uint32_t kPgraphShaderCtlDotMapping = 0xFFFu;
constexpr uint32_t kPgraphShaderCtlOtherStageInput = 0xFFFFu << 12;
// SHADERPROG: the texture mode of stage i in bits 5i to 5i + 4.
constexpr uint32_t kPgraphShaderProgStageMode = 0x1Fu;
constexpr unsigned kPgraphShaderProgStageBits = 5;
// SHADOWCTL.
constexpr uint32_t kPgraphShadowCtlDepthFunc = 7u;
// TEXCTL0_i.
constexpr uint32_t kPgraphTexCtl0ColorKeyMode = 3u;
constexpr uint32_t kPgraphTexCtl0AlphaKillEnable = 1u << 2;
constexpr uint32_t kPgraphTexCtl0MaxAnisotropy = 3u << 4;  // log2
constexpr uint32_t kPgraphTexCtl0Enable = 1u << 30;
// TEXFILTER_i.
constexpr uint32_t kPgraphTexFilterConvolutionKernel = 7u << 13;  // 1 quincunx, 2 Gaussian
constexpr uint32_t kPgraphTexFilterMin = 0x3Fu << 16;             // 7: convolution
// TEXFMT_i, as repacked from the method's word.
constexpr uint32_t kPgraphTexFmtContextDma = 1u << 1;  // set: DMA context B
constexpr uint32_t kPgraphTexFmtCubemap = 1u << 2;
constexpr uint32_t kPgraphTexFmtBorderSource = 1u << 3;  // set: border colour register
constexpr uint32_t kPgraphTexFmtDimensionality = 3u << 6;
constexpr uint32_t kPgraphTexFmtColor = 0x7Fu << 8;
constexpr uint32_t kPgraphTexFmtMipmapLevels = 0xFu << 16;
constexpr uint32_t kPgraphTexFmtBaseSizeU = 0xFu << 20;  // log2
constexpr uint32_t kPgraphTexFmtBaseSizeV = 0xFu << 24;
constexpr uint32_t kPgraphTexFmtBaseSizeP = 0xFu << 28;
// TEXPALETTE_i.
constexpr uint32_t kPgraphTexPaletteContextDma = 1u << 0;  // set: DMA context B
constexpr uint32_t kPgraphTexPaletteLength = 3u << 2;
constexpr uint32_t kPgraphTexPaletteOffset = 0xFFFFFFC0u;
// ZCOMPRESSOCCLUDE.
constexpr uint32_t kPgraphZCompressOccludeZClamp = 1u << 4;  // set: depth clamp, no near/far clipping

// The value of the field `mask` selects in a register word, and a value placed
// into that field.
constexpr uint32_t pgraph_field(uint32_t word, uint32_t mask) { return (word & mask) >> __builtin_ctz(mask); }
constexpr uint32_t pgraph_field_bits(uint32_t mask, uint32_t value) { return (value << __builtin_ctz(mask)) & mask; }

// Texture-coordinate generation of a stage: its register, and the mask of one
// coordinate's field (kPgraphTexgenS .. Q).
constexpr unsigned pgraph_texgen_reg(unsigned stage) { return stage < 2 ? NV_PGRAPH_CSV1_B : NV_PGRAPH_CSV1_A; }
constexpr uint32_t pgraph_texgen_mask(unsigned stage, uint32_t coord_mask)
{
    return (stage & 1) ? coord_mask << kPgraphTexgenOddShift : coord_mask;
}
// The light type (0 off, 1 infinite, 2 local, 3 spot) of light i in CSV0_D.
constexpr uint32_t pgraph_light_mask(unsigned light) { return 3u << (2 * light); }

// Kelvin methods, by method offset. Arrays give their first method; the
// comment gives the last.
enum {
    NV097_SET_OBJECT = 0x0000,
    NV097_NO_OPERATION = 0x0100,
    NV097_WAIT_FOR_IDLE = 0x0110,
    NV097_SET_FLIP_READ = 0x0120,
    NV097_SET_FLIP_WRITE = 0x0124,
    NV097_SET_FLIP_MODULO = 0x0128,
    NV097_FLIP_INCREMENT_WRITE = 0x012C,
    NV097_FLIP_STALL = 0x0130,
    NV097_SET_CONTEXT_DMA_NOTIFIES = 0x0180,
    NV097_SET_CONTEXT_DMA_A = 0x0184,
    NV097_SET_CONTEXT_DMA_B = 0x0188,
    NV097_SET_CONTEXT_DMA_STATE = 0x0190,
    NV097_SET_CONTEXT_DMA_COLOR = 0x0194,
    NV097_SET_CONTEXT_DMA_ZETA = 0x0198,
    NV097_SET_CONTEXT_DMA_VERTEX_A = 0x019C,
    NV097_SET_CONTEXT_DMA_VERTEX_B = 0x01A0,
    NV097_SET_CONTEXT_DMA_SEMAPHORE = 0x01A4,
    NV097_SET_CONTEXT_DMA_REPORT = 0x01A8,
    NV097_SET_SURFACE_CLIP_HORIZONTAL = 0x0200,
    NV097_SET_SURFACE_CLIP_VERTICAL = 0x0204,
    NV097_SET_SURFACE_FORMAT = 0x0208,
    NV097_SET_SURFACE_PITCH = 0x020C,
    NV097_SET_SURFACE_COLOR_OFFSET = 0x0210,
    NV097_SET_SURFACE_ZETA_OFFSET = 0x0214,
    NV097_SET_COMBINER_ALPHA_ICW = 0x0260,  // .. 0x027C
    NV097_SET_COMBINER_SPECULAR_FOG_CW0 = 0x0288,
    NV097_SET_COMBINER_SPECULAR_FOG_CW1 = 0x028C,
    NV097_SET_CONTROL0 = 0x0290,
    NV097_SET_LIGHT_CONTROL = 0x0294,
    NV097_SET_COLOR_MATERIAL = 0x0298,
    NV097_SET_FOG_MODE = 0x029C,
    NV097_SET_FOG_GEN_MODE = 0x02A0,
    NV097_SET_FOG_ENABLE = 0x02A4,
    NV097_SET_FOG_COLOR = 0x02A8,
    NV097_SET_WINDOW_CLIP_TYPE = 0x02B4,
    NV097_SET_WINDOW_CLIP_HORIZONTAL = 0x02C0,  // .. 0x02DC
    NV097_SET_WINDOW_CLIP_VERTICAL = 0x02E0,    // .. 0x02FC
    NV097_SET_ALPHA_TEST_ENABLE = 0x0300,
    NV097_SET_BLEND_ENABLE = 0x0304,
    NV097_SET_CULL_FACE_ENABLE = 0x0308,
    NV097_SET_DEPTH_TEST_ENABLE = 0x030C,
    NV097_SET_DITHER_ENABLE = 0x0310,
    NV097_SET_LIGHTING_ENABLE = 0x0314,
    NV097_SET_POINT_PARAMS_ENABLE = 0x0318,
    NV097_SET_POINT_SMOOTH_ENABLE = 0x031C,
    NV097_SET_LINE_SMOOTH_ENABLE = 0x0320,
    NV097_SET_POLY_SMOOTH_ENABLE = 0x0324,
    NV097_SET_SKIN_MODE = 0x0328,
    NV097_SET_STENCIL_TEST_ENABLE = 0x032C,
    NV097_SET_POLY_OFFSET_POINT_ENABLE = 0x0330,
    NV097_SET_POLY_OFFSET_LINE_ENABLE = 0x0334,
    NV097_SET_POLY_OFFSET_FILL_ENABLE = 0x0338,
    NV097_SET_ALPHA_FUNC = 0x033C,
    NV097_SET_ALPHA_REF = 0x0340,
    NV097_SET_BLEND_FUNC_SFACTOR = 0x0344,
    NV097_SET_BLEND_FUNC_DFACTOR = 0x0348,
    NV097_SET_BLEND_COLOR = 0x034C,
    NV097_SET_BLEND_EQUATION = 0x0350,
    NV097_SET_DEPTH_FUNC = 0x0354,
    NV097_SET_COLOR_MASK = 0x0358,
    NV097_SET_DEPTH_MASK = 0x035C,
    NV097_SET_STENCIL_MASK = 0x0360,
    NV097_SET_STENCIL_FUNC = 0x0364,
    NV097_SET_STENCIL_FUNC_REF = 0x0368,
    NV097_SET_STENCIL_FUNC_MASK = 0x036C,
    NV097_SET_STENCIL_OP_FAIL = 0x0370,
    NV097_SET_STENCIL_OP_ZFAIL = 0x0374,
    NV097_SET_STENCIL_OP_ZPASS = 0x0378,
    NV097_SET_SHADE_MODE = 0x037C,
    NV097_SET_POLYGON_OFFSET_SCALE_FACTOR = 0x0384,
    NV097_SET_POLYGON_OFFSET_BIAS = 0x0388,
    NV097_SET_FRONT_POLYGON_MODE = 0x038C,
    NV097_SET_BACK_POLYGON_MODE = 0x0390,
    NV097_SET_CLIP_MIN = 0x0394,
    NV097_SET_CLIP_MAX = 0x0398,
    NV097_SET_CULL_FACE = 0x039C,
    NV097_SET_FRONT_FACE = 0x03A0,
    NV097_SET_NORMALIZATION_ENABLE = 0x03A4,
    NV097_SET_MATERIAL_EMISSION = 0x03A8,  // .. 0x03B0
    NV097_SET_MATERIAL_ALPHA = 0x03B4,
    NV097_SET_SPECULAR_ENABLE = 0x03B8,
    NV097_SET_LIGHT_ENABLE_MASK = 0x03BC,
    NV097_SET_TEXGEN_S = 0x03C0,  // one per stage, 0x10 apart
    NV097_SET_TEXGEN_T = 0x03C4,
    NV097_SET_TEXGEN_R = 0x03C8,
    NV097_SET_TEXGEN_Q = 0x03CC,
    NV097_SET_TEXTURE_MATRIX_ENABLE = 0x0420,  // .. 0x042C
    NV097_SET_POINT_SIZE = 0x043C,
    NV097_SET_PROJECTION_MATRIX = 0x0440,            // .. 0x047C
    NV097_SET_MODEL_VIEW_MATRIX = 0x0480,            // .. 0x057C, four matrices
    NV097_SET_INVERSE_MODEL_VIEW_MATRIX = 0x0580,    // .. 0x067C, four matrices
    NV097_SET_COMPOSITE_MATRIX = 0x0680,             // .. 0x06BC
    NV097_SET_TEXTURE_MATRIX = 0x06C0,               // .. 0x07BC, four matrices
    NV097_SET_TEXGEN_PLANE_S = 0x0840,               // .. 0x093C, four planes per stage
    NV097_SET_FOG_PARAMS = 0x09C0,                   // .. 0x09C8
    NV097_SET_TEXGEN_VIEW_MODEL = 0x09CC,
    NV097_SET_FOG_PLANE = 0x09D0,  // .. 0x09DC
    NV097_SET_SPECULAR_PARAMS = 0x09E0,  // .. 0x09F4
    NV097_SET_PROVOKING_VERTEX = 0x09FC,
    NV097_SET_SCENE_AMBIENT_COLOR = 0x0A10,  // .. 0x0A18
    NV097_SET_VIEWPORT_OFFSET = 0x0A20,      // .. 0x0A2C
    NV097_SET_POINT_PARAMS = 0x0A30,         // .. 0x0A4C
    NV097_SET_EYE_POSITION = 0x0A50,         // .. 0x0A5C
    NV097_SET_COMBINER_FACTOR0 = 0x0A60,     // .. 0x0A7C
    NV097_SET_COMBINER_FACTOR1 = 0x0A80,     // .. 0x0A9C
    NV097_SET_COMBINER_ALPHA_OCW = 0x0AA0,   // .. 0x0ABC
    NV097_SET_COMBINER_COLOR_ICW = 0x0AC0,   // .. 0x0ADC
    NV097_SET_COLOR_KEY_COLOR = 0x0AE0,      // .. 0x0AEC
    NV097_SET_VIEWPORT_SCALE = 0x0AF0,       // .. 0x0AFC
    NV097_SET_TRANSFORM_PROGRAM = 0x0B00,    // .. 0x0B7C
    NV097_SET_TRANSFORM_CONSTANT = 0x0B80,   // .. 0x0BFC
    NV097_SET_BACK_LIGHT_AMBIENT_COLOR = 0x0C00,  // .. 0x0DFC, 0x40 per light
    NV097_SET_LIGHT_AMBIENT_COLOR = 0x1000,       // .. 0x13FC, 0x80 per light
    NV097_SET_VERTEX3F = 0x1500,                  // .. 0x1508
    NV097_SET_VERTEX4F = 0x1518,                  // .. 0x1524
    NV097_SET_NORMAL3F = 0x1530,                  // .. 0x1538
    NV097_SET_NORMAL3S = 0x1540,                  // .. 0x1548
    NV097_SET_DIFFUSE_COLOR4F = 0x1550,           // .. 0x155C
    NV097_SET_DIFFUSE_COLOR3F = 0x1560,           // .. 0x1568
    NV097_SET_DIFFUSE_COLOR4UB = 0x156C,
    NV097_SET_SPECULAR_COLOR4F = 0x1570,  // .. 0x157C
    NV097_SET_SPECULAR_COLOR3F = 0x1580,  // .. 0x1588
    NV097_SET_SPECULAR_COLOR4UB = 0x158C,
    NV097_SET_TEXCOORD0_2F = 0x1590,  // .. 0x1594
    NV097_SET_TEXCOORD0_2S = 0x1598,
    NV097_SET_TEXCOORD0_4F = 0x15A0,  // .. 0x15AC
    NV097_SET_TEXCOORD0_4S = 0x15B0,  // .. 0x15B4
    NV097_SET_TEXCOORD1_2F = 0x15B8,  // .. 0x15BC
    NV097_SET_TEXCOORD1_2S = 0x15C0,
    NV097_SET_TEXCOORD1_4F = 0x15C8,  // .. 0x15D4
    NV097_SET_TEXCOORD1_4S = 0x15D8,  // .. 0x15DC
    NV097_SET_TEXCOORD2_2F = 0x15E0,  // .. 0x15E4
    NV097_SET_TEXCOORD2_2S = 0x15E8,
    NV097_SET_TEXCOORD2_4F = 0x15F0,  // .. 0x15FC
    NV097_SET_TEXCOORD2_4S = 0x1600,  // .. 0x1604
    NV097_SET_TEXCOORD3_2F = 0x1608,  // .. 0x160C
    NV097_SET_TEXCOORD3_2S = 0x1610,
    NV097_SET_TEXCOORD3_4F = 0x1620,  // .. 0x162C
    NV097_SET_TEXCOORD3_4S = 0x1630,  // .. 0x1634
    NV097_SET_FOG_COORD = 0x1698,
    NV097_SET_WEIGHT1F = 0x169C,
    NV097_SET_WEIGHT2F = 0x16A0,  // .. 0x16A4
    NV097_SET_WEIGHT3F = 0x16B0,  // .. 0x16B8
    NV097_SET_WEIGHT4F = 0x16C0,  // .. 0x16CC
    NV097_SET_VERTEX_DATA_ARRAY_OFFSET = 0x1720,  // .. 0x175C, one per attribute
    NV097_SET_VERTEX_DATA_ARRAY_FORMAT = 0x1760,  // .. 0x179C
    NV097_SET_LOGIC_OP_ENABLE = 0x17BC,
    NV097_SET_LOGIC_OP = 0x17C0,
    NV097_CLEAR_REPORT_VALUE = 0x17C8,
    NV097_SET_ZPASS_PIXEL_COUNT_ENABLE = 0x17CC,
    NV097_GET_REPORT = 0x17D0,
    NV097_SET_EYE_DIRECTION = 0x17E0,  // .. 0x17E8
    NV097_SET_SHADER_CLIP_PLANE_MODE = 0x17F8,
    NV097_SET_BEGIN_END = 0x17FC,
    NV097_ARRAY_ELEMENT16 = 0x1800,
    NV097_ARRAY_ELEMENT32 = 0x1808,
    NV097_DRAW_ARRAYS = 0x1810,
    NV097_INLINE_ARRAY = 0x1818,
    NV097_SET_EYE_VECTOR = 0x181C,          // .. 0x1824
    NV097_SET_VERTEX_DATA2F_M = 0x1880,     // .. 0x18FC, two per attribute
    NV097_SET_VERTEX_DATA2S = 0x1900,       // .. 0x193C
    NV097_SET_VERTEX_DATA4UB = 0x1940,      // .. 0x197C
    NV097_SET_VERTEX_DATA4S_M = 0x1980,     // .. 0x19FC, two per attribute
    NV097_SET_VERTEX_DATA4F_M = 0x1A00,     // .. 0x1AFC, four per attribute
    NV097_SET_TEXTURE_OFFSET = 0x1B00,      // one per stage, 0x40 apart, up to 0x1BC0
    NV097_SET_TEXTURE_FORMAT = 0x1B04,
    NV097_SET_TEXTURE_ADDRESS = 0x1B08,
    NV097_SET_TEXTURE_CONTROL0 = 0x1B0C,
    NV097_SET_TEXTURE_CONTROL1 = 0x1B10,
    NV097_SET_TEXTURE_FILTER = 0x1B14,
    NV097_SET_TEXTURE_IMAGE_RECT = 0x1B1C,
    NV097_SET_TEXTURE_PALETTE = 0x1B20,
    NV097_SET_TEXTURE_BORDER_COLOR = 0x1B24,
    NV097_SET_TEXTURE_SET_BUMP_ENV_MAT = 0x1B28,  // four per stage
    NV097_SET_TEXTURE_SET_BUMP_ENV_SCALE = 0x1B38,
    NV097_SET_TEXTURE_SET_BUMP_ENV_OFFSET = 0x1B3C,
    NV097_SET_SEMAPHORE_OFFSET = 0x1D6C,
    NV097_BACK_END_WRITE_SEMAPHORE_RELEASE = 0x1D70,
    NV097_SET_ZMIN_MAX_CONTROL = 0x1D78,
    NV097_SET_ANTI_ALIASING_CONTROL = 0x1D7C,
    NV097_SET_ZSTENCIL_CLEAR_VALUE = 0x1D8C,
    NV097_SET_COLOR_CLEAR_VALUE = 0x1D90,
    NV097_CLEAR_SURFACE = 0x1D94,
    NV097_SET_CLEAR_RECT_HORIZONTAL = 0x1D98,
    NV097_SET_CLEAR_RECT_VERTICAL = 0x1D9C,
    NV097_SET_SPECULAR_FOG_FACTOR = 0x1E20,  // .. 0x1E24
    NV097_SET_SPECULAR_PARAMS_BACK = 0x1E28,  // .. 0x1E3C
    NV097_SET_COMBINER_COLOR_OCW = 0x1E40,    // .. 0x1E5C
    NV097_SET_COMBINER_CONTROL = 0x1E60,
    NV097_SET_SHADOW_ZSLOPE_THRESHOLD = 0x1E68,
    NV097_SET_SHADOW_DEPTH_FUNC = 0x1E6C,
    NV097_SET_SHADER_STAGE_PROGRAM = 0x1E70,
    NV097_SET_DOT_RGBMAPPING = 0x1E74,
    NV097_SET_SHADER_OTHER_STAGE_INPUT = 0x1E78,
    NV097_SET_TRANSFORM_DATA = 0x1E80,  // .. 0x1E8C
    NV097_LAUNCH_TRANSFORM_PROGRAM = 0x1E90,
    NV097_SET_TRANSFORM_EXECUTION_MODE = 0x1E94,
    NV097_SET_TRANSFORM_PROGRAM_CXT_WRITE_EN = 0x1E98,
    NV097_SET_TRANSFORM_PROGRAM_LOAD = 0x1E9C,
    NV097_SET_TRANSFORM_PROGRAM_START = 0x1EA0,
    NV097_SET_TRANSFORM_CONSTANT_LOAD = 0x1EA4,
};
// Texture-stage methods repeat every 0x40 bytes; texgen methods every 0x10.
constexpr unsigned kKelvinTextureStageStride = 0x40;
constexpr unsigned kKelvinTexgenStageStride = 0x10;
// The report type a GET_REPORT parameter carries in bits 24-31.
constexpr uint32_t kKelvinReportTypeZPassPixelCount = 1;
