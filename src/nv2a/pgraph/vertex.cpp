// Vertex input and draws: the vertex-array description methods, the draw
// bracket and the four ways a draw is fed (ranges, indices, inline vertices and
// immediate-mode attributes), with the buffer routines the renderer reads them
// through.
#include "nv2a/pgraph/vertex.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "log.h"
#include "nv2a/nv2a_int.h"
#include "nv2a/pgraph/profile.h"

// Turns the method words the guest sends into a collected draw held in PGRAPHState and hands it to
// the renderer's draw_begin, flush_draw and draw_end hooks. A begin empties the collections, the
// following words fill them, and an end lets the renderer draw them and empties them again. Ranges
// and indices convert into one another so that a batch holds just one of the two. Immediate-mode
// words change a slot's inline value, and completing the position appends a vertex built from
// those values. Handlers that address an array of methods pass a small word function to
// pgraph_apply_array_run.
constexpr int kVertexLogLimit = 16;
// Valid begins are 1 to 10; 0 is kept for the end of a draw and doubles as "no draw open" in
// primitive_mode.
constexpr uint32_t kPrimitiveModeMax = 10;  // polygon

std::atomic<bool> g_hle_up_verify_active;
std::atomic<bool> g_hle_index_verify_active;
// Only the pointer is kept, so the table it points to must outlive its use here.
static std::atomic<const PGRAPHVerifyTaps*> g_verify_taps;

// One counter for each kind of message, so that a flood of one kind does not silence the others.
static std::atomic<int> g_format_logged, g_attr_logged, g_batch_logged, g_begin_logged;

void pgraph_set_verify_taps(const PGRAPHVerifyTaps* taps) { g_verify_taps = taps; }

// A null result means nothing is to be reported: either the flag is down or no taps were set.
// Callers test the pointer, not the flag, before they call a tap.
static const PGRAPHVerifyTaps* verify_taps(const std::atomic<bool>& active)
{
    return active.load(std::memory_order_relaxed) ? g_verify_taps.load() : nullptr;
}

// Copies the bits instead of converting the number: 0x3F800000 gives 1.0. memcpy avoids the
// undefined behaviour of reading an integer through a float pointer.
static float f32(uint32_t bits)
{
    float f;
    memcpy(&f, &bits, 4);
    return f;
}

// Looks at the low 16 bits only, so a caller may pass a whole word for its first half: 0x0002FFFF
// gives -1.
static float s16(uint32_t half) { return (float)(int16_t)(half & 0xFFFF); }
// The clamp is for -32768, which would otherwise come out slightly below -1.
static float s16_norm(uint32_t half) { return std::max(s16(half) / 32767.0f, -1.0f); }
// Byte 0 is the lowest eight bits of the word; 0xFF becomes exactly 1.0.
static float u8_norm(uint32_t word, unsigned byte) { return ((word >> (8 * byte)) & 0xFF) / 255.0f; }

// The element of its array that a method is.
static unsigned element(unsigned method) { return (method - pgraph_kelvin_methods[(method >> 2) & 0x7FF].base) / 4; }

// A collection is full: the rest of the draw's words are dropped, once said.
static bool batch_full(uint32_t length, const char* what)
{
    // Asked before each store, with the length as it stands, so the last valid index is
    // NV2A_MAX_BATCH_LENGTH - 1. A true result obliges the caller to skip the store.
    if (length < (uint32_t)NV2A_MAX_BATCH_LENGTH) return false;
    if (nv2a_take_log_slot(g_batch_logged, 1))
        logf("nv2a: guest draw collects more than %d %s; the rest is dropped", NV2A_MAX_BATCH_LENGTH, what);
    return true;
}

void pgraph_set_vertex_format(int slot, PGRAPHState* pg, uint32_t p)
{
    // The mask keeps any slot number inside the array; it relies on the number of attributes being
    // a power of two.
    VertexAttribute* a = &pg->vertex_attributes[slot & (NV2A_VERTEXSHADER_ATTRIBUTES - 1)];
    // For example 0x1032 is format 2 (floats), 3 components, stride 16.
    a->format = p & 0xF;
    a->count = (p >> 4) & 0xF;
    a->stride = p >> 8;
    switch (a->format) {
    case NV097_VERTEX_FORMAT_UB_D3D:
    case NV097_VERTEX_FORMAT_UB_OGL:
        // Size is in bytes for one component, except for the packed format, where it is the whole
        // 4-byte word.
        a->size = 1;
        break;
    case NV097_VERTEX_FORMAT_S1:
    case NV097_VERTEX_FORMAT_S32K:
        a->size = 2;
        break;
    case NV097_VERTEX_FORMAT_F:
    case NV097_VERTEX_FORMAT_CMP:
        a->size = 4;
        break;
    default:
        a->size = 0;
        if (nv2a_take_log_slot(g_format_logged, kVertexLogLimit))
            fprintf(stderr, "Unknown vertex type: 0x%x\n", a->format);
        break;
    }
    // The mask repeats what the format says, one bit for a slot. It must be cleared as well as
    // set, or a slot that leaves the packed format would still count as compressed.
    uint16_t bit = (uint16_t)(1u << (slot & (NV2A_VERTEXSHADER_ATTRIBUTES - 1)));
    if (a->format == NV097_VERTEX_FORMAT_CMP)
        pg->compressed_attrs |= bit;
    else
        pg->compressed_attrs &= (uint16_t)~bit;
}

void pgraph_allocate_inline_buffer_vertices(PGRAPHState* pg, unsigned slot)
{
    VertexAttribute* a = &pg->vertex_attributes[slot];
    // With no vertex made yet there is nothing to fill, and the slot stays unpopulated. The first
    // vertex's value is therefore stored only when the slot is next written; a slot that is not
    // written again keeps its one value for the draw in inline_value.
    if (a->inline_buffer_populated || pg->inline_buffer_length == 0) return;
    a->inline_buffer_populated = true;
    // Must run before inline_value changes, since it copies the old value. If a colour first
    // changes after two vertices, entries 0 and 1 get the earlier colour and later ones are stored
    // as vertices are finished.
    for (uint32_t i = 0; i < pg->inline_buffer_length; i++) memcpy(&a->inline_buffer[i * 4], a->inline_value, 16);
}

void pgraph_finish_inline_buffer_vertex(PGRAPHState* pg)
{
    // A full buffer drops the whole vertex, but the inline values keep what was written to them.
    if (batch_full(pg->inline_buffer_length, "immediate vertices")) return;
    for (VertexAttribute& a : pg->vertex_attributes) {
        // Unpopulated slots are skipped: their value has not changed since the first vertex, and
        // pgraph_allocate_inline_buffer_vertices can still fill them in afterwards.
        if (a.inline_buffer_populated) memcpy(&a.inline_buffer[pg->inline_buffer_length * 4], a.inline_value, 16);
    }
    // Raised once, after the loop, so that all slots write the same vertex index.
    pg->inline_buffer_length++;
}

void pgraph_reset_draw_arrays(PGRAPHState* pg)
{
    pg->draw_arrays_length = 0;
    // The bounds start at opposite extremes so that the first range's min and max simply take over
    // its own values.
    pg->draw_arrays_min_start = 0xFFFFFFFF;
    pg->draw_arrays_max_count = 0;
    pg->draw_arrays_prevent_connect = false;
}

void pgraph_reset_inline_buffers(PGRAPHState* pg)
{
    // A length left over here would do harm: pgraph_kelvin_draw_arrays takes a non-zero index
    // count as the sign that its ranges must become indices.
    pg->inline_elements_length = 0;
    pg->inline_array_length = 0;
    pg->inline_buffer_length = 0;
    pgraph_reset_draw_arrays(pg);
}

// Sign-extends the `bits`-bit field at `shift`.
static int32_t packed_field(uint32_t w, unsigned shift, unsigned bits)
{
    // The left shift puts the field's top bit in bit 31, and the signed right shift spreads it. An
    // 11-bit field of 0x7FF gives -1 and 0x400 gives -1024.
    return (int32_t)(w << (32 - shift - bits)) >> (32 - bits);
}

void pgraph_update_inline_value(VertexAttribute* attr, const uint8_t* data)
{
    float* v = attr->inline_value;
    // The defaults go in first, so each format below writes only the components it has, and an
    // unknown format leaves (0, 0, 0, 1).
    v[0] = v[1] = v[2] = 0.0f;
    v[3] = 1.0f;
    // The count field has four bits; a vertex has four components.
    unsigned count = std::min(attr->count, 4u);
    switch (attr->format) {
    case NV097_VERTEX_FORMAT_UB_D3D:
    case NV097_VERTEX_FORMAT_UB_OGL:
        for (unsigned i = 0; i < count; i++) v[i] = data[i] / 255.0f;
        break;
    case NV097_VERTEX_FORMAT_S1:
        for (unsigned i = 0; i < count; i++) {
            int16_t s;
            // Vertex data may lie at any address; memcpy needs no alignment.
            memcpy(&s, data + 2 * i, 2);
            v[i] = std::max(s / 32767.0f, -1.0f);
        }
        break;
    case NV097_VERTEX_FORMAT_F:
        memcpy(v, data, count * 4);
        break;
    case NV097_VERTEX_FORMAT_S32K:
        for (unsigned i = 0; i < count; i++) {
            int16_t s;
            memcpy(&s, data + 2 * i, 2);
            v[i] = s;
        }
        break;
    case NV097_VERTEX_FORMAT_CMP: {
        // With a count of 0 the data is not read at all. Any other count unpacks all three fields.
        if (count == 0) break;
        uint32_t w;
        memcpy(&w, data, 4);
        // 1023 is the largest positive 11-bit value and gives 1.0; the lowest, -1024, is clamped
        // to -1. The 10-bit third field uses 511 in the same way.
        v[0] = std::max(packed_field(w, 0, 11) / 1023.0f, -1.0f);
        v[1] = std::max(packed_field(w, 11, 11) / 1023.0f, -1.0f);
        v[2] = std::max(packed_field(w, 22, 10) / 511.0f, -1.0f);
        break;
    }
    default:
        if (nv2a_take_log_slot(g_attr_logged, kVertexLogLimit))
            fprintf(stderr, "Unknown vertex attribute type: for format 0x%x\n", attr->format);
        break;
    }
}

int pgraph_get_inline_values(PGRAPHState* pg, uint16_t attrs, float values[][4], int* count)
{
    int n = 0;
    for (int i = 0; i < NV2A_VERTEXSHADER_ATTRIBUTES; i++) {
        // The output is packed without gaps, so `values` needs a row for each set bit: attrs
        // 0x0009 puts slot 0 in values[0] and slot 3 in values[1].
        if (attrs & (1u << i)) memcpy(values[n++], pg->vertex_attributes[i].inline_value, 16);
    }
    *count = n;
    return n;
}

// The draw bracket.

void pgraph_kelvin_set_begin_end(PGRAPH_METHOD_ARGS)
{
    if (parameter == 0) {
        // An end without a begin draws nothing, but still empties the collections below.
        if (pg->primitive_mode != 0) {
            nv2a_profile_inc_counter(NV2A_PROF_BEGIN_ENDS);
            // The renderer must be called while the primitive mode and the collected data still
            // stand; both are cleared only afterwards.
            if (auto f = pgraph_renderer_ops(d)->draw_end) f(d);
            pg->primitive_mode = 0;
        }
        pgraph_reset_inline_buffers(pg);
        return;
    }
    // An invalid begin changes no state: a draw that is already open stays open with what it has
    // collected.
    if (parameter > kPrimitiveModeMax) {
        if (nv2a_take_log_slot(g_begin_logged, kVertexLogLimit))
            logf("nv2a: guest begin of primitive %u; ignored", parameter);
        return;
    }
    // A second begin inside an open draw is ignored, so it neither changes the primitive nor
    // discards collected vertices.
    if (pg->primitive_mode != 0) return;
    pg->primitive_mode = parameter;
    // Words can be collected outside a bracket too, as the collecting handlers do not look at
    // primitive_mode. This drops them before the renderer hears of the draw.
    pgraph_reset_inline_buffers(pg);
    if (auto f = pgraph_renderer_ops(d)->draw_begin) f(d);
}

// Vertex arrays.

static void array_offset_word(PGRAPHState* pg, unsigned method, uint32_t p)
{
    unsigned slot = element(method);
    // Both halves of an array's description, offset and format, clear this entry, so it does not
    // outlive the description it was made for.
    pg->hle_vertex_resources[slot] = 0;
    // The top bit selects the DMA object and the rest is the offset: 0x80001000 is the second
    // object at 0x1000.
    pg->vertex_attributes[slot].dma_select = (p >> 31) != 0;
    pg->vertex_attributes[slot].offset = p & 0x7FFFFFFF;
}

static void array_format_word(PGRAPHState* pg, unsigned method, uint32_t p)
{
    unsigned slot = element(method);
    pg->hle_vertex_resources[slot] = 0;
    pgraph_set_vertex_format((int)slot, pg, p);
}

void pgraph_kelvin_set_vertex_data_array_offset(PGRAPH_METHOD_ARGS)
{
    pgraph_apply_array_run(pg, method, parameters, num_words_available, num_words_consumed, inc, array_offset_word);
}

void pgraph_kelvin_set_vertex_data_array_format(PGRAPH_METHOD_ARGS)
{
    pgraph_apply_array_run(pg, method, parameters, num_words_available, num_words_consumed, inc, array_format_word);
}

// Collected draws.

static void append_element(PGRAPHState* pg, uint32_t index)
{
    // An index that does not fit is dropped by itself, so a word of two indices can be stored in
    // half.
    if (batch_full(pg->inline_elements_length, "indices")) return;
    pg->inline_elements[pg->inline_elements_length++] = index;
}

void pgraph_kelvin_draw_arrays(PGRAPH_METHOD_ARGS)
{
    // The start is the low 24 bits and the top byte is the count less one: 0x02000010 means 3
    // vertices from 16. One word thus covers 1 to 256 vertices.
    uint32_t start = parameter & 0xFFFFFF, count = (parameter >> 24) + 1;
    if (pg->inline_elements_length) {
        // Indices and ranges never mix in one batch: the range goes on as indices.
        for (uint32_t i = 0; i < count; i++) append_element(pg, start + i);
        return;
    }
    pg->draw_arrays_min_start = std::min(pg->draw_arrays_min_start, start);
    // Despite its name this holds the highest end, start + count, not a count. It is updated
    // before the merge below so that extended ranges are covered as well.
    pg->draw_arrays_max_count = std::max(pg->draw_arrays_max_count, start + count);
    uint32_t n = pg->draw_arrays_length;
    // A range that begins where the last one ended extends it: 0..255 followed by a start of 256
    // and a count of 10 becomes one range of 266. draw_arrays_prevent_connect forces a separate
    // entry.
    if (n && !pg->draw_arrays_prevent_connect &&
        start == (uint32_t)(pg->draw_arrays_start[n - 1] + pg->draw_arrays_count[n - 1])) {
        pg->draw_arrays_count[n - 1] += (int32_t)count;
        return;
    }
    // Checked after the merge, because extending the last range needs no free entry.
    if (n == (uint32_t)NV2A_MAX_DRAW_ARRAYS) {
        // A full range list is drawn now; the draw goes on with a new one.
        if (auto f = pgraph_renderer_ops(d)->flush_draw) f(d);
        pgraph_reset_draw_arrays(pg);
        // The reset has wiped the bounds, including this range's share from above, so they start
        // again from it alone.
        pg->draw_arrays_min_start = start;
        pg->draw_arrays_max_count = start + count;
        n = 0;
    }
    pg->draw_arrays_start[n] = (int32_t)start;
    pg->draw_arrays_count[n] = (int32_t)count;
    pg->draw_arrays_length = n + 1;
    // The flag holds for one range only; once that range has its own entry, later ones may join
    // it.
    pg->draw_arrays_prevent_connect = false;
}

// Indices after ranges in one draw: the earlier ranges are drawn, and the last
// one goes on as indices so that the following elements continue it.
static void ranges_to_elements(NV2AState* d, PGRAPHState* pg)
{
    // Ranges are present only while no indices are, so with none collected there is nothing to
    // convert. This early return makes it cheap to call for each word.
    uint32_t n = pg->draw_arrays_length;
    if (n == 0) return;
    uint32_t start = (uint32_t)pg->draw_arrays_start[n - 1], count = (uint32_t)pg->draw_arrays_count[n - 1];
    if (n >= 2) {
        // Hides the last range from the flush. With ranges A, B and C, A and B are drawn here and
        // C becomes the first indices of what follows.
        pg->draw_arrays_length = n - 1;
        if (auto f = pgraph_renderer_ops(d)->flush_draw) f(d);
        pgraph_reset_inline_buffers(pg);
    }
    for (uint32_t i = 0; i < count; i++) append_element(pg, start + i);
    // Needed even when nothing was flushed: a range left in the list would be converted again by
    // the next index word.
    pgraph_reset_draw_arrays(pg);
}

static void element16_word(NV2AState* d, PGRAPHState* pg, uint32_t w, const PGRAPHVerifyTaps* taps)
{
    // The conversion comes first, so the indices of an earlier range stand before the two of this
    // word. The low half is the earlier index.
    ranges_to_elements(d, pg);
    if (taps) {
        // The taps are told of both indices even if the batch is full and the stores below drop
        // them.
        taps->index(w & 0xFFFF);
        taps->index(w >> 16);
    }
    append_element(pg, w & 0xFFFF);
    append_element(pg, w >> 16);
}

// A non-increasing burst is taken whole; under verification the bridge sees
// it as one batch first.
void pgraph_kelvin_array_element16(PGRAPH_METHOD_ARGS)
{
    // Kept apart from `taps`: a raised flag rules out the bulk path even when no taps are set.
    bool verifying = g_hle_index_verify_active.load(std::memory_order_relaxed);
    const PGRAPHVerifyTaps* taps = verify_taps(g_hle_index_verify_active);
    // With increasing methods only this one word belongs to the handler, and the others are left
    // to the caller.
    size_t n = inc ? 1 : num_words_available;
    *num_words_consumed = n;
    if (!inc && taps) {
        taps->index_batch(parameters, n, true);
        // Cleared so that the word-by-word loop does not report the same indices a second time.
        taps = nullptr;
    }
    if (!inc && !verifying && pgraph_bulk_methods()) {
        // Must come before the room and the output position are worked out, as it may flush, empty
        // or lengthen the index list. Once is enough, since nothing in the burst adds ranges.
        ranges_to_elements(d, pg);
        size_t room = (size_t)NV2A_MAX_BATCH_LENGTH - pg->inline_elements_length;
        // Only whole words are copied in bulk. With room for 5 indices, 2 words go in here; the
        // third then stores its low index and loses its high one.
        size_t pairs = std::min(n, room / 2);
        uint32_t* out = pg->inline_elements + pg->inline_elements_length;
        for (size_t i = 0; i < pairs; i++) {
            out[2 * i] = parameters[i] & 0xFFFF;
            out[2 * i + 1] = parameters[i] >> 16;
        }
        pg->inline_elements_length += (uint32_t)(2 * pairs);
        // What does not fit goes the word-by-word way, which drops it.
        for (size_t i = pairs; i < n; i++) element16_word(d, pg, parameters[i], nullptr);
        return;
    }
    for (size_t i = 0; i < n; i++) element16_word(d, pg, parameters[i], taps);
}

void pgraph_kelvin_array_element32(PGRAPH_METHOD_ARGS)
{
    const PGRAPHVerifyTaps* taps = verify_taps(g_hle_index_verify_active);
    size_t n = inc ? 1 : num_words_available;
    *num_words_consumed = n;
    // As for 16-bit indices, a burst is reported whole and then not again word by word.
    if (!inc && taps) {
        taps->index_batch(parameters, n, false);
        taps = nullptr;
    }
    for (size_t i = 0; i < n; i++) {
        // Does its work on the first word at most; after that no ranges are left.
        ranges_to_elements(d, pg);
        if (taps) taps->index(parameters[i]);
        append_element(pg, parameters[i]);
    }
}

void pgraph_kelvin_inline_array(PGRAPH_METHOD_ARGS)
{
    const PGRAPHVerifyTaps* taps = verify_taps(g_hle_up_verify_active);
    size_t n = inc ? 1 : num_words_available;
    *num_words_consumed = n;
    for (size_t i = 0; i < n; i++) {
        // Reported before the fullness test, so the bridge also sees words that are dropped. For
        // the same reason the loop goes on instead of stopping when the array is full.
        if (taps) taps->up_word(parameters[i]);
        if (batch_full(pg->inline_array_length, "inline vertex words")) continue;
        pg->inline_array[pg->inline_array_length++] = parameters[i];
    }
}

// Immediate-mode attributes. Every word first gives the vertices made so far
// the slot's old value, if the slot had none of its own yet.

static float* begin_attribute(PGRAPHState* pg, unsigned slot)
{
    // Must precede any write through the returned pointer, or the vertices already made would be
    // given the new value.
    pgraph_allocate_inline_buffer_vertices(pg, slot);
    return pg->vertex_attributes[slot].inline_value;
}

// `first` is 0 or 2, the component that the low half goes to; the high half goes to the one after
// it.
static void set_two_shorts(float* v, unsigned first, uint32_t p, bool normalised)
{
    v[first] = normalised ? s16_norm(p) : s16(p);
    v[first + 1] = normalised ? s16_norm(p >> 16) : s16(p >> 16);
}

static void set_four_bytes(float* v, uint32_t p)
{
    // The lowest byte becomes component 0: 0xFF0000FF gives (1, 0, 0, 1).
    for (unsigned c = 0; c < 4; c++) v[c] = u8_norm(p, c);
}

static void vertex3f_word(PGRAPHState* pg, unsigned method, uint32_t p)
{
    float* v = begin_attribute(pg, NV2A_VERTEX_ATTR_POSITION);
    unsigned c = element(method);
    v[c] = f32(p);
    // The third word completes the vertex, whether or not the first two were sent again; x and y
    // then keep their previous values. w is set before the append so that it is copied along.
    if (c == 2) {
        v[3] = 1.0f;
        pgraph_finish_inline_buffer_vertex(pg);
    }
}

static void vertex4f_word(PGRAPHState* pg, unsigned method, uint32_t p)
{
    float* v = begin_attribute(pg, NV2A_VERTEX_ATTR_POSITION);
    unsigned c = element(method);
    v[c] = f32(p);
    // Here w comes from the guest, and its word is the one that completes the vertex.
    if (c == 3) pgraph_finish_inline_buffer_vertex(pg);
}

static void normal3f_word(PGRAPHState* pg, unsigned method, uint32_t p)
{
    begin_attribute(pg, NV2A_VERTEX_ATTR_NORMAL)[element(method)] = f32(p);
}

// Word 0 holds x and y, word 1 z and w; the array's third word goes nowhere.
static void normal3s_word(PGRAPHState* pg, unsigned method, uint32_t p)
{
    float* v = begin_attribute(pg, NV2A_VERTEX_ATTR_NORMAL);
    unsigned w = element(method);
    // Component 3 is written too, from the high half of word 1.
    if (w < 2) set_two_shorts(v, 2 * w, p, true);
}

static void color4f(PGRAPHState* pg, unsigned slot, unsigned method, uint32_t p)
{
    begin_attribute(pg, slot)[element(method)] = f32(p);
}

static void color3f(PGRAPHState* pg, unsigned slot, unsigned method, uint32_t p)
{
    float* v = begin_attribute(pg, slot);
    v[element(method)] = f32(p);
    // Sets alpha to 1 with each word, so that an alpha from an earlier four-component colour does
    // not linger.
    v[3] = 1.0f;
}

static void diffuse_color4f_word(PGRAPHState* pg, unsigned method, uint32_t p)
{
    color4f(pg, NV2A_VERTEX_ATTR_DIFFUSE, method, p);
}
static void diffuse_color3f_word(PGRAPHState* pg, unsigned method, uint32_t p)
{
    color3f(pg, NV2A_VERTEX_ATTR_DIFFUSE, method, p);
}
static void specular_color4f_word(PGRAPHState* pg, unsigned method, uint32_t p)
{
    color4f(pg, NV2A_VERTEX_ATTR_SPECULAR, method, p);
}
static void specular_color3f_word(PGRAPHState* pg, unsigned method, uint32_t p)
{
    color3f(pg, NV2A_VERTEX_ATTR_SPECULAR, method, p);
}

// Stage n's methods start at 0x1590 + 0x28n, except that stage 3's 4F and 4S
// methods lie further on; every stage 3 method is at or after its 2F.
static unsigned texcoord_slot(unsigned method)
{
    // For stages 0 to 2 the distance from the first method divided by the stage size gives the
    // stage: a distance of 0x30 is stage 1. Stage 3 is tested first because its methods do not all
    // keep to that spacing.
    unsigned stage = method >= NV097_SET_TEXCOORD3_2F ? 3 : (method - NV097_SET_TEXCOORD0_2F) / 0x28;
    return NV2A_VERTEX_ATTR_TEXTURE0 + stage;
}

static void texcoord_2f_word(PGRAPHState* pg, unsigned method, uint32_t p)
{
    float* v = begin_attribute(pg, texcoord_slot(method));
    v[element(method)] = f32(p);
    // The two components not sent are reset, so values from an earlier four-component coordinate
    // do not carry over.
    v[2] = 0.0f;
    v[3] = 1.0f;
}

static void texcoord_2s_word(PGRAPHState* pg, unsigned method, uint32_t p)
{
    float* v = begin_attribute(pg, texcoord_slot(method));
    // Not normalised: a short of 2 is the coordinate 2.0.
    set_two_shorts(v, 0, p, false);
    v[2] = 0.0f;
    v[3] = 1.0f;
}

static void texcoord_4f_word(PGRAPHState* pg, unsigned method, uint32_t p)
{
    begin_attribute(pg, texcoord_slot(method))[element(method)] = f32(p);
}

static void texcoord_4s_word(PGRAPHState* pg, unsigned method, uint32_t p)
{
    // Word 0 fills components 0 and 1, word 1 fills 2 and 3.
    set_two_shorts(begin_attribute(pg, texcoord_slot(method)), 2 * element(method), p, false);
}

static void fog_coord_word(PGRAPHState* pg, unsigned method, uint32_t p)
{
    float* v = begin_attribute(pg, NV2A_VERTEX_ATTR_FOG);
    // One value goes to all four components, so it can be read from any of them.
    v[0] = v[1] = v[2] = v[3] = f32(p);
}

static void weight1f_word(PGRAPHState* pg, unsigned method, uint32_t p)
{
    float* v = begin_attribute(pg, NV2A_VERTEX_ATTR_WEIGHT);
    v[0] = f32(p);
    // The shorter weight forms fill what they do not send from (0, 0, 0, 1); the four-component
    // form leaves the others as they are.
    v[1] = v[2] = 0.0f;
    v[3] = 1.0f;
}

static void weight2f_word(PGRAPHState* pg, unsigned method, uint32_t p)
{
    float* v = begin_attribute(pg, NV2A_VERTEX_ATTR_WEIGHT);
    v[element(method)] = f32(p);
    v[2] = 0.0f;
    v[3] = 1.0f;
}

static void weight3f_word(PGRAPHState* pg, unsigned method, uint32_t p)
{
    float* v = begin_attribute(pg, NV2A_VERTEX_ATTR_WEIGHT);
    v[element(method)] = f32(p);
    v[3] = 1.0f;
}

static void weight4f_word(PGRAPHState* pg, unsigned method, uint32_t p)
{
    begin_attribute(pg, NV2A_VERTEX_ATTR_WEIGHT)[element(method)] = f32(p);
}

// The generic attribute methods; a value for slot 0, the position, completes
// a vertex with its last word.

static void data2f_word(PGRAPHState* pg, unsigned method, uint32_t p)
{
    // Two words to a slot: element 7 is component 1 of slot 3.
    unsigned e = element(method), slot = e / 2, c = e % 2;
    float* v = begin_attribute(pg, slot);
    v[c] = f32(p);
    v[2] = 0.0f;
    v[3] = 1.0f;
    if (slot == 0 && c == 1) pgraph_finish_inline_buffer_vertex(pg);
}

static void data2s_word(PGRAPHState* pg, unsigned method, uint32_t p)
{
    // One word holds the whole attribute, so for slot 0 each word makes a vertex.
    unsigned slot = element(method);
    float* v = begin_attribute(pg, slot);
    set_two_shorts(v, 0, p, false);
    v[2] = 0.0f;
    v[3] = 1.0f;
    if (slot == 0) pgraph_finish_inline_buffer_vertex(pg);
}

static void data4ub_word(PGRAPHState* pg, unsigned method, uint32_t p)
{
    unsigned slot = element(method);
    set_four_bytes(begin_attribute(pg, slot), p);
    if (slot == 0) pgraph_finish_inline_buffer_vertex(pg);
}

static void data4s_word(PGRAPHState* pg, unsigned method, uint32_t p)
{
    // Two words to a slot, each with two shorts: element 5 is slot 2, components 2 and 3.
    unsigned e = element(method), slot = e / 2, c = e % 2;
    set_two_shorts(begin_attribute(pg, slot), 2 * c, p, false);
    if (slot == 0 && c == 1) pgraph_finish_inline_buffer_vertex(pg);
}

static void data4f_word(PGRAPHState* pg, unsigned method, uint32_t p)
{
    // Four words to a slot: element 14 is component 2 of slot 3.
    unsigned e = element(method), slot = e / 4, c = e % 4;
    begin_attribute(pg, slot)[c] = f32(p);
    if (slot == 0 && c == 3) pgraph_finish_inline_buffer_vertex(pg);
}

static void diffuse_color4ub_word(PGRAPHState* pg, unsigned method, uint32_t p)
{
    set_four_bytes(begin_attribute(pg, NV2A_VERTEX_ATTR_DIFFUSE), p);
}

static void specular_color4ub_word(PGRAPHState* pg, unsigned method, uint32_t p)
{
    set_four_bytes(begin_attribute(pg, NV2A_VERTEX_ATTR_SPECULAR), p);
}

void pgraph_kelvin_set_vertex3f(PGRAPH_METHOD_ARGS)
{
    // The word function receives the method address and derives the component from it, so this
    // handler and those below differ only in the function they pass.
    pgraph_apply_array_run(pg, method, parameters, num_words_available, num_words_consumed, inc, vertex3f_word);
}

void pgraph_kelvin_set_vertex4f(PGRAPH_METHOD_ARGS)
{
    pgraph_apply_array_run(pg, method, parameters, num_words_available, num_words_consumed, inc, vertex4f_word);
}

void pgraph_kelvin_set_normal3f(PGRAPH_METHOD_ARGS)
{
    pgraph_apply_array_run(pg, method, parameters, num_words_available, num_words_consumed, inc, normal3f_word);
}

void pgraph_kelvin_set_normal3s(PGRAPH_METHOD_ARGS)
{
    pgraph_apply_array_run(pg, method, parameters, num_words_available, num_words_consumed, inc, normal3s_word);
}

void pgraph_kelvin_set_diffuse_color4f(PGRAPH_METHOD_ARGS)
{
    pgraph_apply_array_run(pg, method, parameters, num_words_available, num_words_consumed, inc, diffuse_color4f_word);
}

void pgraph_kelvin_set_diffuse_color3f(PGRAPH_METHOD_ARGS)
{
    pgraph_apply_array_run(pg, method, parameters, num_words_available, num_words_consumed, inc, diffuse_color3f_word);
}

void pgraph_kelvin_set_diffuse_color4ub(PGRAPH_METHOD_ARGS)
{
    pgraph_apply_array_run(pg, method, parameters, num_words_available, num_words_consumed, inc, diffuse_color4ub_word);
}

void pgraph_kelvin_set_specular_color4f(PGRAPH_METHOD_ARGS)
{
    pgraph_apply_array_run(pg, method, parameters, num_words_available, num_words_consumed, inc, specular_color4f_word);
}

void pgraph_kelvin_set_specular_color3f(PGRAPH_METHOD_ARGS)
{
    pgraph_apply_array_run(pg, method, parameters, num_words_available, num_words_consumed, inc, specular_color3f_word);
}

void pgraph_kelvin_set_specular_color4ub(PGRAPH_METHOD_ARGS)
{
    pgraph_apply_array_run(pg, method, parameters, num_words_available, num_words_consumed, inc, specular_color4ub_word);
}

// The four stages share their word functions; texcoord_slot finds the stage from the method
// address, not from which handler was called.
void pgraph_kelvin_set_texcoord0_2f(PGRAPH_METHOD_ARGS)
{
    pgraph_apply_array_run(pg, method, parameters, num_words_available, num_words_consumed, inc, texcoord_2f_word);
}

void pgraph_kelvin_set_texcoord0_2s(PGRAPH_METHOD_ARGS)
{
    pgraph_apply_array_run(pg, method, parameters, num_words_available, num_words_consumed, inc, texcoord_2s_word);
}

void pgraph_kelvin_set_texcoord0_4f(PGRAPH_METHOD_ARGS)
{
    pgraph_apply_array_run(pg, method, parameters, num_words_available, num_words_consumed, inc, texcoord_4f_word);
}

void pgraph_kelvin_set_texcoord0_4s(PGRAPH_METHOD_ARGS)
{
    pgraph_apply_array_run(pg, method, parameters, num_words_available, num_words_consumed, inc, texcoord_4s_word);
}

void pgraph_kelvin_set_texcoord1_2f(PGRAPH_METHOD_ARGS)
{
    pgraph_apply_array_run(pg, method, parameters, num_words_available, num_words_consumed, inc, texcoord_2f_word);
}

void pgraph_kelvin_set_texcoord1_2s(PGRAPH_METHOD_ARGS)
{
    pgraph_apply_array_run(pg, method, parameters, num_words_available, num_words_consumed, inc, texcoord_2s_word);
}

void pgraph_kelvin_set_texcoord1_4f(PGRAPH_METHOD_ARGS)
{
    pgraph_apply_array_run(pg, method, parameters, num_words_available, num_words_consumed, inc, texcoord_4f_word);
}

void pgraph_kelvin_set_texcoord1_4s(PGRAPH_METHOD_ARGS)
{
    pgraph_apply_array_run(pg, method, parameters, num_words_available, num_words_consumed, inc, texcoord_4s_word);
}

void pgraph_kelvin_set_texcoord2_2f(PGRAPH_METHOD_ARGS)
{
    pgraph_apply_array_run(pg, method, parameters, num_words_available, num_words_consumed, inc, texcoord_2f_word);
}

void pgraph_kelvin_set_texcoord2_2s(PGRAPH_METHOD_ARGS)
{
    pgraph_apply_array_run(pg, method, parameters, num_words_available, num_words_consumed, inc, texcoord_2s_word);
}

void pgraph_kelvin_set_texcoord2_4f(PGRAPH_METHOD_ARGS)
{
    pgraph_apply_array_run(pg, method, parameters, num_words_available, num_words_consumed, inc, texcoord_4f_word);
}

void pgraph_kelvin_set_texcoord2_4s(PGRAPH_METHOD_ARGS)
{
    pgraph_apply_array_run(pg, method, parameters, num_words_available, num_words_consumed, inc, texcoord_4s_word);
}

void pgraph_kelvin_set_texcoord3_2f(PGRAPH_METHOD_ARGS)
{
    pgraph_apply_array_run(pg, method, parameters, num_words_available, num_words_consumed, inc, texcoord_2f_word);
}

void pgraph_kelvin_set_texcoord3_2s(PGRAPH_METHOD_ARGS)
{
    pgraph_apply_array_run(pg, method, parameters, num_words_available, num_words_consumed, inc, texcoord_2s_word);
}

void pgraph_kelvin_set_texcoord3_4f(PGRAPH_METHOD_ARGS)
{
    pgraph_apply_array_run(pg, method, parameters, num_words_available, num_words_consumed, inc, texcoord_4f_word);
}

void pgraph_kelvin_set_texcoord3_4s(PGRAPH_METHOD_ARGS)
{
    pgraph_apply_array_run(pg, method, parameters, num_words_available, num_words_consumed, inc, texcoord_4s_word);
}

void pgraph_kelvin_set_fog_coord(PGRAPH_METHOD_ARGS)
{
    pgraph_apply_array_run(pg, method, parameters, num_words_available, num_words_consumed, inc, fog_coord_word);
}

void pgraph_kelvin_set_weight1f(PGRAPH_METHOD_ARGS)
{
    pgraph_apply_array_run(pg, method, parameters, num_words_available, num_words_consumed, inc, weight1f_word);
}

void pgraph_kelvin_set_weight2f(PGRAPH_METHOD_ARGS)
{
    pgraph_apply_array_run(pg, method, parameters, num_words_available, num_words_consumed, inc, weight2f_word);
}

void pgraph_kelvin_set_weight3f(PGRAPH_METHOD_ARGS)
{
    pgraph_apply_array_run(pg, method, parameters, num_words_available, num_words_consumed, inc, weight3f_word);
}

void pgraph_kelvin_set_weight4f(PGRAPH_METHOD_ARGS)
{
    pgraph_apply_array_run(pg, method, parameters, num_words_available, num_words_consumed, inc, weight4f_word);
}

// The array spans the slots, so the word functions of this and the following handlers work out the
// slot as well as the component from the method address.
void pgraph_kelvin_set_vertex_data2f_m(PGRAPH_METHOD_ARGS)
{
    pgraph_apply_array_run(pg, method, parameters, num_words_available, num_words_consumed, inc, data2f_word);
}

void pgraph_kelvin_set_vertex_data2s(PGRAPH_METHOD_ARGS)
{
    pgraph_apply_array_run(pg, method, parameters, num_words_available, num_words_consumed, inc, data2s_word);
}

void pgraph_kelvin_set_vertex_data4ub(PGRAPH_METHOD_ARGS)
{
    pgraph_apply_array_run(pg, method, parameters, num_words_available, num_words_consumed, inc, data4ub_word);
}

void pgraph_kelvin_set_vertex_data4s_m(PGRAPH_METHOD_ARGS)
{
    pgraph_apply_array_run(pg, method, parameters, num_words_available, num_words_consumed, inc, data4s_word);
}

void pgraph_kelvin_set_vertex_data4f_m(PGRAPH_METHOD_ARGS)
{
    pgraph_apply_array_run(pg, method, parameters, num_words_available, num_words_consumed, inc, data4f_word);
}
