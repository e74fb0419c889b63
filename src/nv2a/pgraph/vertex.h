// Vertex input and draws: the Kelvin methods that describe the vertex arrays,
// collect a draw between begin and end (ranges, indices, inline vertices,
// immediate-mode attributes), and the routines through which the renderer and
// the draw bridge read and write that state. Free of <windows.h>.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "nv2a/pgraph/pgraph.h"

// Vertex attribute formats (4 bits of the array format word).
enum {
    NV097_VERTEX_FORMAT_UB_D3D = 0,   // unsigned bytes, a D3D colour
    NV097_VERTEX_FORMAT_S1 = 1,       // signed shorts, normalised
    NV097_VERTEX_FORMAT_F = 2,        // floats
    NV097_VERTEX_FORMAT_UB_OGL = 4,   // unsigned bytes, normalised
    NV097_VERTEX_FORMAT_S32K = 5,     // signed shorts, as they are
    NV097_VERTEX_FORMAT_CMP = 6,      // one word of 11, 11 and 10 signed bits
};
// Attribute slots the fixed methods address.
enum {
    NV2A_VERTEX_ATTR_POSITION = 0,
    NV2A_VERTEX_ATTR_WEIGHT = 1,
    NV2A_VERTEX_ATTR_NORMAL = 2,
    NV2A_VERTEX_ATTR_DIFFUSE = 3,
    NV2A_VERTEX_ATTR_SPECULAR = 4,
    NV2A_VERTEX_ATTR_FOG = 5,
    NV2A_VERTEX_ATTR_TEXTURE0 = 9,  // .. 12
};

// Format, component count, stride and size of a slot from an array format
// word; an unknown format is reported and gets size 0.
void pgraph_set_vertex_format(int slot, PGRAPHState* pg, uint32_t p);
// Before an immediate-mode attribute changes: a slot that gets its first value
// after vertices were made is filled for them with its current value.
void pgraph_allocate_inline_buffer_vertices(PGRAPHState* pg, unsigned slot);
// Appends one immediate-mode vertex from the current values of the populated
// slots.
void pgraph_finish_inline_buffer_vertex(PGRAPHState* pg);
// Empties every collection of the draw; the populated flags are the renderer's.
void pgraph_reset_inline_buffers(PGRAPHState* pg);
// Empties the collected ranges only.
void pgraph_reset_draw_arrays(PGRAPHState* pg);
// One vertex of array data into the slot's inline value, (0, 0, 0, 1) where the
// format gives fewer components.
void pgraph_update_inline_value(VertexAttribute* attr, const uint8_t* data);
// The inline values of the slots in `attrs`, in slot order; returns their
// number, also stored in *count.
int pgraph_get_inline_values(PGRAPHState* pg, uint16_t attrs, float values[][4], int* count);

// The draw bridge's verification taps: while a flag is up, the inline-array or
// array-element words go to the bridge before they are stored.
extern std::atomic<bool> g_hle_up_verify_active;
extern std::atomic<bool> g_hle_index_verify_active;
struct PGRAPHVerifyTaps {
    void (*up_word)(uint32_t word);
    void (*index)(uint32_t index);
    void (*index_batch)(const uint32_t* words, size_t count, bool packed16);
};
// Set by the bridge when it starts; none: the flags are never raised.
void pgraph_set_verify_taps(const PGRAPHVerifyTaps* taps);

// The handlers, for the method table.
void pgraph_kelvin_set_begin_end(PGRAPH_METHOD_ARGS);
void pgraph_kelvin_set_vertex_data_array_offset(PGRAPH_METHOD_ARGS);
void pgraph_kelvin_set_vertex_data_array_format(PGRAPH_METHOD_ARGS);
void pgraph_kelvin_draw_arrays(PGRAPH_METHOD_ARGS);
void pgraph_kelvin_array_element16(PGRAPH_METHOD_ARGS);
void pgraph_kelvin_array_element32(PGRAPH_METHOD_ARGS);
void pgraph_kelvin_inline_array(PGRAPH_METHOD_ARGS);
void pgraph_kelvin_set_vertex3f(PGRAPH_METHOD_ARGS);
void pgraph_kelvin_set_vertex4f(PGRAPH_METHOD_ARGS);
void pgraph_kelvin_set_normal3f(PGRAPH_METHOD_ARGS);
void pgraph_kelvin_set_normal3s(PGRAPH_METHOD_ARGS);
void pgraph_kelvin_set_diffuse_color4f(PGRAPH_METHOD_ARGS);
void pgraph_kelvin_set_diffuse_color3f(PGRAPH_METHOD_ARGS);
void pgraph_kelvin_set_diffuse_color4ub(PGRAPH_METHOD_ARGS);
void pgraph_kelvin_set_specular_color4f(PGRAPH_METHOD_ARGS);
void pgraph_kelvin_set_specular_color3f(PGRAPH_METHOD_ARGS);
void pgraph_kelvin_set_specular_color4ub(PGRAPH_METHOD_ARGS);
void pgraph_kelvin_set_texcoord0_2f(PGRAPH_METHOD_ARGS);
void pgraph_kelvin_set_texcoord0_2s(PGRAPH_METHOD_ARGS);
void pgraph_kelvin_set_texcoord0_4f(PGRAPH_METHOD_ARGS);
void pgraph_kelvin_set_texcoord0_4s(PGRAPH_METHOD_ARGS);
void pgraph_kelvin_set_texcoord1_2f(PGRAPH_METHOD_ARGS);
void pgraph_kelvin_set_texcoord1_2s(PGRAPH_METHOD_ARGS);
void pgraph_kelvin_set_texcoord1_4f(PGRAPH_METHOD_ARGS);
void pgraph_kelvin_set_texcoord1_4s(PGRAPH_METHOD_ARGS);
void pgraph_kelvin_set_texcoord2_2f(PGRAPH_METHOD_ARGS);
void pgraph_kelvin_set_texcoord2_2s(PGRAPH_METHOD_ARGS);
void pgraph_kelvin_set_texcoord2_4f(PGRAPH_METHOD_ARGS);
void pgraph_kelvin_set_texcoord2_4s(PGRAPH_METHOD_ARGS);
void pgraph_kelvin_set_texcoord3_2f(PGRAPH_METHOD_ARGS);
void pgraph_kelvin_set_texcoord3_2s(PGRAPH_METHOD_ARGS);
void pgraph_kelvin_set_texcoord3_4f(PGRAPH_METHOD_ARGS);
void pgraph_kelvin_set_texcoord3_4s(PGRAPH_METHOD_ARGS);
void pgraph_kelvin_set_fog_coord(PGRAPH_METHOD_ARGS);
void pgraph_kelvin_set_weight1f(PGRAPH_METHOD_ARGS);
void pgraph_kelvin_set_weight2f(PGRAPH_METHOD_ARGS);
void pgraph_kelvin_set_weight3f(PGRAPH_METHOD_ARGS);
void pgraph_kelvin_set_weight4f(PGRAPH_METHOD_ARGS);
void pgraph_kelvin_set_vertex_data2f_m(PGRAPH_METHOD_ARGS);
void pgraph_kelvin_set_vertex_data2s(PGRAPH_METHOD_ARGS);
void pgraph_kelvin_set_vertex_data4ub(PGRAPH_METHOD_ARGS);
void pgraph_kelvin_set_vertex_data4s_m(PGRAPH_METHOD_ARGS);
void pgraph_kelvin_set_vertex_data4f_m(PGRAPH_METHOD_ARGS);
