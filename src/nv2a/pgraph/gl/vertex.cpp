// Vertex buffers and attribute binding: all of guest RAM mirrored in one
// OpenGL buffer kept current page range by page range, so that an attribute in
// guest RAM is a pointer at its guest offset; inline arrays packed into a
// buffer of their own; a shadow of every attribute's OpenGL state; and the
// element-buffer cache of inline-index draws.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "log.h"
#include "nv2a/pgraph/gl/lru.h"
#include "nv2a/pgraph/gl/renderer.h"
#include "nv2a/pgraph/profile.h"
#include "nv2a/pgraph/vertex.h"

// Each entry owns one OpenGL buffer name for the life of the cache, so this is also the number of
// names generated at init.
constexpr size_t kElementCacheSize = 51200;
// Must stay a power of two, because ranges are rounded with kPage - 1 as a bit mask.
constexpr hwaddr kPage = 0x1000;
constexpr int kVertexLogLimit = 16;
// With debugging on, one call in 257 reads the real state back from OpenGL, which keeps those slow
// queries rare.
constexpr unsigned kDebugEvery = 257;

// Compared with memcmp, padding included, so a key has to be zeroed before its fields are set.
// Index lists leave addr and gl_normalize at zero.
struct VertexKey {
    size_t count;
    size_t stride;
    uint64_t addr;
    GLboolean gl_normalize;
    GLuint gl_type;
};

// The callbacks cast an LruNode pointer straight to this type, which works only while node is the
// first member.
struct VertexLruNode {
    LruNode node;
    VertexKey key;
    bool initialized;
    GLuint gl_buffer;
};

static Lru g_element_cache;
static VertexLruNode* g_element_cache_entries;
// Page-aligned range that update_memory_buffer handled last. Attributes interleaved in the same
// vertices mostly fall in the same pages, and this spares them a second dirty test.
static hwaddr g_last_addr, g_last_end;
static std::atomic<int> g_vertex_logged;
static unsigned g_enable_calls, g_pointer_calls;

#define VERTEX_LOG(...)                                                             \
    do {                                                                            \
        if (nv2a_take_log_slot(g_vertex_logged, kVertexLogLimit)) logf(__VA_ARGS__); \
    } while (0)

// Hands a slot to a new key. Clearing initialized makes pgraph_gl_element_buffer_for upload again;
// gl_buffer is left alone because the name belongs to the slot, not to the key.
static void vertex_cache_entry_init(Lru* lru, LruNode* node, const void* key)
{
    VertexLruNode* e = (VertexLruNode*)node;
    memcpy(&e->key, key, sizeof e->key);
    e->initialized = false;
}

// Follows memcmp: true means the keys differ, false means a match.
static bool vertex_cache_entry_compare(Lru* lru, LruNode* node, const void* key)
{
    return memcmp(&((VertexLruNode*)node)->key, key, sizeof(VertexKey)) != 0;
}

// Returns a buffer holding the indices and leaves it bound as the element buffer, on a hit as well
// as on a miss. The index values enter the lookup only through the hash; the key adds their count
// and type.
GLuint pgraph_gl_element_buffer_for(PGRAPHGLState* r, const uint32_t* indices, uint32_t count)
{
    VertexKey key;
    // Clears the padding too, otherwise equal keys could fail the memcmp.
    memset(&key, 0, sizeof key);
    key.count = count;
    key.stride = 4;
    key.gl_type = GL_UNSIGNED_INT;
    uint64_t hash = fast_hash((const uint8_t*)indices, (size_t)count * 4);
    VertexLruNode* e = (VertexLruNode*)lru_lookup(&g_element_cache, hash, &key);
    pgraph_gl_bind_element_buffer(e->gl_buffer);
    if (!e->initialized) {
        // Respecifies the whole store, so whatever a slot held for its former key is replaced,
        // whatever its size was.
        glBufferData(GL_ELEMENT_ARRAY_BUFFER, (GLsizeiptr)count * 4, indices, GL_STATIC_DRAW);
        e->initialized = true;
        g_nv2a_stats.frame_working.counters[NV2A_PROF_GEOM_BUFFER_UPDATE_2]++;
    } else {
        g_nv2a_stats.frame_working.counters[NV2A_PROF_GEOM_BUFFER_UPDATE_4_NOTDIRTY]++;
    }
    return e->gl_buffer;
}

// Enables are state of the bound vertex array object, so the shadow holds only while the same
// object stays bound and other code leaves its attributes alone.
void pgraph_gl_attribute_enable(PGRAPHGLState* r, unsigned index, bool enabled)
{
    VertexAttribShadow& s = r->vertex_attrib[index];
    // Until enable_valid is set, the recorded flag says nothing about OpenGL's state, so the first
    // call goes through. no_fast_vertex forces every call through.
    if (r->no_fast_vertex || !s.enable_valid || s.enabled != enabled) {
        if (enabled)
            glEnableVertexAttribArray(index);
        else
            glDisableVertexAttribArray(index);
        s.enabled = enabled;
        s.enable_valid = true;
    }
    if (pgraph_gl_debug() && ++g_enable_calls % kDebugEvery == 0) {
        GLint actual = 0;
        glGetVertexAttribiv(index, GL_VERTEX_ATTRIB_ARRAY_ENABLED, &actual);
        if (!!actual != enabled) fatal("nv2a: attribute %u enable shadow differs", index);
    }
}

void pgraph_gl_attribute_value(PGRAPHGLState* r, unsigned index, const float value[4])
{
    VertexAttribShadow& s = r->vertex_attrib[index];
    // The comparison is by bits: 0.0 and -0.0 count as different, while a NaN with unchanged bits
    // is still skipped.
    if (!r->no_fast_vertex && s.value_valid && memcmp(s.value, value, sizeof s.value) == 0) return;
    glVertexAttrib4fv(index, value);
    memcpy(s.value, value, sizeof s.value);
    s.value_valid = true;
}

// OpenGL takes the buffer from the current GL_ARRAY_BUFFER binding, and the buffer argument is
// only compared and recorded. The caller must therefore have bound that same buffer first.
void pgraph_gl_attribute_pointer(PGRAPHGLState* r, unsigned index, GLuint buffer, GLint size, GLenum type,
                                 GLboolean normalized, GLsizei stride, uintptr_t offset, bool integer)
{
    VertexAttribShadow& s = r->vertex_attrib[index];
    if (r->no_fast_vertex || !s.pointer_valid || s.buffer != buffer || s.size != size || s.type != type ||
        s.normalized != normalized || s.stride != stride || s.offset != offset || s.integer != integer) {
        if (integer)
            glVertexAttribIPointer(index, size, type, stride, (const void*)offset);
        else
            glVertexAttribPointer(index, size, type, normalized, stride, (const void*)offset);
        // Positional initialiser: it must follow the field order of VertexAttribShadow. The enable
        // and value parts are carried over, and the literal true marks the pointer part as known.
        s = {s.enable_valid, s.enabled, s.value_valid, true, {s.value[0], s.value[1], s.value[2], s.value[3]},
             buffer, size, type, normalized, stride, offset, integer};
    }
    if (pgraph_gl_debug() && ++g_pointer_calls % kDebugEvery == 0) {
        GLint actual = 0;
        void* pointer = nullptr;
        glGetVertexAttribiv(index, GL_VERTEX_ATTRIB_ARRAY_BUFFER_BINDING, &actual);
        if ((GLuint)actual != buffer) fatal("nv2a: attribute %u buffer shadow differs", index);
        glGetVertexAttribPointerv(index, GL_VERTEX_ATTRIB_ARRAY_POINTER, &pointer);
        if ((uintptr_t)pointer != offset) fatal("nv2a: attribute %u offset shadow differs", index);
    }
}

// With its array disabled, an attribute reads the current value set by glVertexAttrib4fv for every
// vertex, so both calls are needed.
static void set_constant(PGRAPHGLState* r, unsigned i, const float value[4])
{
    pgraph_gl_attribute_enable(r, i, false);
    pgraph_gl_attribute_value(r, i, value);
}

// Brings the mirror up to date over one fetched range.
static void update_memory_buffer(NV2AState* d, hwaddr start, hwaddr length)
{
    PGRAPHGLState* r = d->pgraph.gl_renderer_state;
    // The end is computed before start is rounded down, or bytes would be lost. Start 0x1ff0 with
    // length 0x20 gives end 0x3000 and then start 0x1000, two pages.
    hwaddr end = (start + length + kPage - 1) & ~(kPage - 1);
    start &= ~(kPage - 1);
    if (start >= g_last_addr && end <= g_last_end) return;
    g_last_addr = start;
    g_last_end = end;
    // The test also clears the dirty state, so the upload has to follow at once. The whole rounded
    // range is sent, even if just part of it changed.
    if (memory_region_test_and_clear_dirty(d->vram, start, end - start, DIRTY_MEMORY_NV2A)) {
        pgraph_gl_bind_array_buffer(r->gl_memory_buffer);
        glBufferSubData(GL_ARRAY_BUFFER, (GLintptr)start, (GLsizeiptr)(end - start), d->vram_ptr + start);
        nv2a_profile_inc_counter(NV2A_PROF_GEOM_BUFFER_UPDATE_1);
    }
}

// Leaves each attribute either as an enabled array or as a constant. Expects min_element <=
// max_element; for inline data, inline_array_offset must already be laid out and the inline buffer
// filled, as pgraph_gl_bind_inline_array does.
void pgraph_gl_bind_vertex_attributes(NV2AState* d, unsigned min_element, unsigned max_element, bool inline_data,
                                      unsigned inline_stride, unsigned provoking_element)
{
    ProfScope scope(PS_VERTEX_ATTRS);
    PGRAPHState* pg = &d->pgraph;
    PGRAPHGLState* r = pg->gl_renderer_state;
    nv2a_profile_inc_counter(NV2A_PROF_ATTR_BIND);
    GLuint array_buffer = inline_data ? r->gl_inline_array_buffer : r->gl_memory_buffer;
    pgraph_gl_bind_array_buffer(array_buffer);
    // Widened first, so that elements 0 to 0xffffffff count as 2^32 and not as 0.
    uint64_t num_elements = (uint64_t)max_element - min_element + 1;
    pg->compressed_attrs = 0;
    // Forgets the range of the previous call, since the guest may have written to those pages
    // since then.
    g_last_addr = g_last_end = 0;

    for (unsigned i = 0; i < NV2A_VERTEXSHADER_ATTRIBUTES; i++) {
        VertexAttribute* a = &pg->vertex_attributes[i];
        if (!a->count) {
            set_constant(r, i, a->inline_value);
            continue;
        }
        GLenum type;
        GLboolean normalized = GL_FALSE;
        GLint size = (GLint)a->count;
        bool integer = false;
        switch (a->format) {
        case NV097_VERTEX_FORMAT_UB_D3D:
            type = GL_UNSIGNED_BYTE;
            normalized = GL_TRUE;
            // As a size, GL_BGRA means four components with red and blue swapped; OpenGL accepts
            // it with unsigned bytes only when normalized is true.
            size = GL_BGRA;
            break;
        case NV097_VERTEX_FORMAT_UB_OGL:
            type = GL_UNSIGNED_BYTE;
            normalized = GL_TRUE;
            break;
        case NV097_VERTEX_FORMAT_S1:
            type = GL_SHORT;
            // Scaled so that 32767 reads as 1.0, whereas S32K below reads as 32767.0.
            normalized = GL_TRUE;
            break;
        case NV097_VERTEX_FORMAT_S32K:
            type = GL_SHORT;
            break;
        case NV097_VERTEX_FORMAT_F:
            type = GL_FLOAT;
            break;
        case NV097_VERTEX_FORMAT_CMP:
            type = GL_INT;
            integer = true;
            // One bit per attribute, gathered afresh on each call; the attribute arrives as a
            // single packed integer.
            pg->compressed_attrs |= 1u << i;
            break;
        default:
            // The title's format: the attribute reads as its constant value.
            VERTEX_LOG("Unknown vertex type: 0x%x", a->format);
            set_constant(r, i, a->inline_value);
            continue;
        }
        // An OpenGL attribute holds at most four 32-bit components: 4 floats of 4 bytes make 16
        // and pass. The packed format has to be exactly one integer.
        if ((uint64_t)a->count * a->size > 16 || (integer && a->count != 1)) {
            VERTEX_LOG("nv2a: guest vertex attribute %u of %u x %u bytes; read as its constant", i, a->count, a->size);
            set_constant(r, i, a->inline_value);
            continue;
        }

        hwaddr offset;
        unsigned stride;
        const uint8_t* provoking;
        if (inline_data) {
            offset = a->inline_array_offset;
            stride = inline_stride;
            // The inline array starts at min_element, so the provoking index is made relative to
            // it.
            provoking = (const uint8_t*)pg->inline_array + offset + (uint64_t)(provoking_element - min_element) * stride;
        } else {
            hwaddr dma_len;
            uint8_t* base = (uint8_t*)nv_dma_map(d, a->dma_select ? pg->dma_vertex_b : pg->dma_vertex_a, &dma_len);
            stride = a->stride;
            // Measured from the start of guest RAM, with the DMA object's base included, so it
            // serves as an offset into the mirror as well.
            offset = (hwaddr)(base - d->vram_ptr) + a->offset;
            uint64_t first = offset + (uint64_t)stride * min_element;
            uint64_t length = (uint64_t)stride * num_elements;
            // A zero stride makes length 0, so one element's bytes are counted instead. Offset
            // 0x1000, stride 12 and elements 10-19 give first 4216, length 120 and last 4336,
            // which rounds up to page end 8192.
            uint64_t last = first + (stride ? length : a->count * a->size);
            uint64_t last_page = (last + kPage - 1) & ~(kPage - 1);
            // The rounded end is tested because update_memory_buffer copies whole pages, and the
            // last of them must also lie within RAM.
            if (a->offset >= dma_len || last_page > d->vram->size) {
                VERTEX_LOG("nv2a: guest vertex attribute %u at %llx, elements %u-%u, outside its DMA object or guest "
                           "RAM; read as its constant",
                           i, (unsigned long long)offset, min_element, max_element);
                set_constant(r, i, a->inline_value);
                continue;
            }
            update_memory_buffer(d, stride ? first : offset, stride ? length : a->count * a->size);
            provoking = d->vram_ptr + offset + (uint64_t)stride * provoking_element;
        }

        // OpenGL takes a stride of 0 to mean tightly packed, not repeated, so this case can't be
        // passed on as an array.
        if (stride == 0) {
            // A constant attribute: its first element.
            pgraph_update_inline_value(a, inline_data ? (const uint8_t*)pg->inline_array + offset : d->vram_ptr + offset);
            set_constant(r, i, a->inline_value);
            continue;
        }
        pgraph_gl_bind_array_buffer(array_buffer);
        // The pointer addresses element 0, not min_element: OpenGL adds index times stride itself.
        pgraph_gl_attribute_pointer(r, i, array_buffer, size, type, integer ? GL_FALSE : normalized, (GLsizei)stride,
                                    (uintptr_t)offset, integer);
        pgraph_gl_attribute_enable(r, i, true);
        // After the draw the attribute's current value is the provoking vertex's.
        pgraph_update_inline_value(a, provoking);
    }
}

// Lays the enabled attributes out one after another, uploads the vertices and binds them. Returns
// the vertex count, or 0 with nothing bound when there is no attribute or less than one whole
// vertex; stride_out is written in either case.
unsigned pgraph_gl_bind_inline_array(NV2AState* d, unsigned* stride_out)
{
    PGRAPHState* pg = &d->pgraph;
    PGRAPHGLState* r = pg->gl_renderer_state;
    unsigned offset = 0;
    for (VertexAttribute& a : pg->vertex_attributes) {
        if (!a.count) continue;
        // A size of 0 becomes 1 to avoid dividing by zero. Three 2-byte components end at 6; one
        // 4-byte component then starts at 8 and ends at 12, the stride.
        unsigned align = a.size ? a.size : 1;
        offset = (offset + align - 1) / align * align;
        a.inline_array_offset = offset;
        offset += a.count * a.size;
        offset = (offset + align - 1) / align * align;
    }
    unsigned stride = offset;
    if (stride_out) *stride_out = stride;
    if (!stride) return 0;
    // The length is in 32-bit words, and a partial last vertex is dropped: 100 words at stride 12
    // give 400 / 12 = 33 vertices.
    unsigned count = (unsigned)((uint64_t)pg->inline_array_length * 4 / stride);
    if (!count) return 0;
    pgraph_gl_bind_array_buffer(r->gl_inline_array_buffer);
    // Null data asks for a fresh store, so the driver need not wait for earlier draws still
    // reading the old one.
    glBufferData(GL_ARRAY_BUFFER, (GLsizeiptr)count * stride, nullptr, GL_STREAM_DRAW);
    glBufferSubData(GL_ARRAY_BUFFER, 0, (GLsizeiptr)count * stride, pg->inline_array);
    pgraph_gl_bind_vertex_attributes(d, 0, count - 1, true, stride, count - 1);
    return count;
}

// Copies all of guest RAM without consulting or clearing dirty state, so pages marked dirty are
// sent again when next fetched.
void pgraph_gl_update_entire_memory_buffer(NV2AState* d)
{
    PGRAPHGLState* r = d->pgraph.gl_renderer_state;
    pgraph_gl_bind_array_buffer(r->gl_memory_buffer);
    glBufferSubData(GL_ARRAY_BUFFER, 0, (GLsizeiptr)d->vram->size, d->vram_ptr);
}

// Needs a current OpenGL context and must run before the other functions here.
void pgraph_gl_init_buffers(NV2AState* d)
{
    PGRAPHGLState* r = d->pgraph.gl_renderer_state;
    g_element_cache_entries = (VertexLruNode*)calloc(kElementCacheSize, sizeof(VertexLruNode));
    if (!g_element_cache_entries) abort();
    lru_init(&g_element_cache, g_element_cache_entries, sizeof(VertexLruNode), offsetof(VertexLruNode, node),
             kElementCacheSize);
    g_element_cache.init_node = vertex_cache_entry_init;
    g_element_cache.compare_nodes = vertex_cache_entry_compare;
    GLuint* names = (GLuint*)malloc(kElementCacheSize * sizeof(GLuint));
    if (!names) abort();
    glGenBuffers((GLsizei)kElementCacheSize, names);
    for (size_t i = 0; i < kElementCacheSize; i++) g_element_cache_entries[i].gl_buffer = names[i];
    free(names);

    GLint max_attribs = 0;
    glGetIntegerv(GL_MAX_VERTEX_ATTRIBS, &max_attribs);
    if (max_attribs < NV2A_VERTEXSHADER_ATTRIBUTES) fatal("nv2a: the OpenGL driver has only %d vertex attributes", max_attribs);
    glGenBuffers(NV2A_VERTEXSHADER_ATTRIBUTES, r->gl_inline_buffer);
    glGenBuffers(1, &r->gl_inline_array_buffer);
    glGenBuffers(1, &r->gl_memory_buffer);
    glBindBuffer(GL_ARRAY_BUFFER, r->gl_memory_buffer);
    // Reserves the mirror at the size of guest RAM with undefined contents; uploads fill it later
    // through glBufferSubData, which can't enlarge it.
    glBufferData(GL_ARRAY_BUFFER, (GLsizeiptr)d->vram->size, nullptr, GL_DYNAMIC_DRAW);
    glGenVertexArrays(1, &r->gl_vertex_array);
    glBindVertexArray(r->gl_vertex_array);
    // The raw binds above bypass the tracked ones, and a new vertex array object brings its own
    // element-buffer binding, so the tracked bindings no longer hold.
    pgraph_gl_buffer_bindings_invalidate();
    if (pgraph_gl_debug() && glGetError() != GL_NO_ERROR) fatal("nv2a: OpenGL error setting up vertex buffers");
}

void pgraph_gl_finalize_buffers(PGRAPHState* pg)
{
    PGRAPHGLState* r = pg->gl_renderer_state;
    // The names live in the entries, so they are deleted before the array is freed; the LRU, whose
    // nodes also lie there, is destroyed in between.
    for (size_t i = 0; i < kElementCacheSize; i++) glDeleteBuffers(1, &g_element_cache_entries[i].gl_buffer);
    lru_destroy(&g_element_cache);
    free(g_element_cache_entries);
    g_element_cache_entries = nullptr;
    glDeleteBuffers(NV2A_VERTEXSHADER_ATTRIBUTES, r->gl_inline_buffer);
    glDeleteBuffers(1, &r->gl_inline_array_buffer);
    glDeleteBuffers(1, &r->gl_memory_buffer);
    glDeleteVertexArrays(1, &r->gl_vertex_array);
}
