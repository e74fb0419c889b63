// The texture stages per draw: each enabled stage's texture is found in a
// cache keyed by its shape and guest range, checked against its content
// only when its pages were written, uploaded once, or fed from the GPU copy
// of a live surface; a shadow of the units' bindings keeps redundant selects
// and binds from the driver.
#include "nv2a/pgraph/gl/texture.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "log.h"
#include "nv2a/compat/glo_wgl.h"
#include "nv2a/nv2a_int.h"
#include "nv2a/pgraph/gl/renderer.h"
#include "nv2a/pgraph/profile.h"

// Chooses, fills and binds the GL texture of each of the four stages before a draw. An enabled
// stage first tries the binding it had, then looks up its key in the LRU cache; content comes from
// a live surface or from guest RAM, which is hashed when its pages may have changed. Bindings are
// counted references held by cache entries and by stages, so eviction does not delete a texture a
// stage still uses. Code that binds textures directly must invalidate the shadow afterwards, or
// later binds may be skipped wrongly.
struct TextureLruNode {
    LruNode node;
    TextureKey key;
    TextureBinding* binding;  // null: no texture yet
    bool possibly_dirty;      // its pages were written since its content was last hashed
};

// Surfaces sampled as textures.
static SurfaceBinding* surface_at(NV2AState* d, hwaddr addr) { return pgraph_gl_surface_get(d, addr); }
// The surface's GPU copy is what the binding holds: nothing drawn into it
// since, and no title write waiting to be uploaded (which the copy would
// not have).
static bool surface_copy_current(const SurfaceBinding* s, const TextureBinding* b)
{
    // Equal stamps mean nothing was drawn since the copy: a binding copied at draw time 12 is
    // current until the surface is stamped 13.
    return s->draw_time == b->draw_time && !s->upload_pending;
}
// The surface can stand for the texture; then it is brought up to date from
// guest RAM first when title code wrote into it. Transfers bind textures of
// their own on the active unit, behind the shadow.
static bool surface_prepare_as_texture(NV2AState* d, PGRAPHGLTextureState* t, SurfaceBinding* s,
                                       const TextureShape* shape)
{
    // On false the caller reads the texture from guest RAM instead.
    if (!pgraph_gl_check_surface_to_texture_compatibility(s, shape)) return false;
    if (s->upload_pending) {
        pgraph_gl_upload_surface_data(d, s, false);
        pgraph_gl_textures_invalidate(t);
    }
    return true;
}
// Guest RAM under a texture made current: drawn surfaces over it are
// written back.
static void write_back_surfaces_over(NV2AState* d, PGRAPHGLTextureState* t, hwaddr addr, size_t length)
{
    // Both ranges are half open: a surface at 0x1000 of size 0x1000 meets a texture at 0x1800 but
    // not one at 0x2000. An empty range writes nothing back.
    for (SurfaceBinding* s = d->pgraph.gl_renderer_state->surfaces.first; s; s = s->next)
        if (length && s->draw_dirty && s->vram_addr < addr + length && addr < s->vram_addr + s->size) {
            // Besides the bytes, the download marks the pages dirty, so the page check that
            // follows in bind_stage sees the change.
            pgraph_gl_surface_download_if_dirty(d, s);
            pgraph_gl_textures_invalidate(t);
        }
}
// Copies the surface into the binding when it was drawn since the last copy.
static void surface_copy_into(NV2AState* d, SurfaceBinding* s, TextureBinding* b, const TextureShape* shape,
                              unsigned stage)
{
    // The stamp stored below lets several stages or draws share one copy until the surface is
    // drawn into again.
    if (b->draw_time >= s->draw_time) return;
    pgraph_gl_render_surface_to_texture(d, s, b, shape, stage);
    b->draw_time = s->draw_time;
    b->scale = d->pgraph.surface_scale_factor;
}

// Texture replacement and dumping: until they exist, no replacement is
// found and no texture is dumped.
static bool texrep_lookup(uint64_t hash, int orig_w, int orig_h, const uint8_t** rgba, int* w, int* h, int* scale)
{
    return false;
}
// While this returns false, the read-back in texture_replace_or_dump is never reached.
static bool texrep_want_dump(uint64_t hash) { return false; }
static void texrep_dump(uint64_t hash, int w, int h, const uint8_t* rgba, unsigned color_format, int linear) {}

// Every field of the shape is copied on its own into the zero-filled key, so
// that the bytes between them are zero whatever a shape holds there; a field
// added to the shape must be added here.
static_assert(sizeof(TextureShape) == 44, "copy every TextureShape field into the key");

TextureKey pgraph_gl_texture_key(const TextureShape* shape, const TextureRanges* ranges)
{
    TextureKey key;
    // The key is hashed and compared as raw bytes, so stray padding would make equal textures look
    // different.
    memset(&key, 0, sizeof key);
    key.state.cubemap = shape->cubemap;
    key.state.dimensionality = shape->dimensionality;
    key.state.color_format = shape->color_format;
    key.state.levels = shape->levels;
    key.state.width = shape->width;
    key.state.height = shape->height;
    key.state.depth = shape->depth;
    key.state.border = shape->border;
    key.state.min_mipmap_level = shape->min_mipmap_level;
    key.state.max_mipmap_level = shape->max_mipmap_level;
    key.state.pitch = shape->pitch;
    key.texture_vram_offset = ranges->texture_vram_offset;
    key.texture_length = ranges->texture_length;
    // For other formats the palette range stays zero, so leftover palette registers don't split
    // one texture into several cache entries.
    if (shape->color_format == kTexFormatI8A8R8G8B8) {
        key.palette_vram_offset = ranges->palette_vram_offset;
        key.palette_length = ranges->palette_length;
    }
    return key;
}

// The index picks the shadow's bit and object slot, and must follow the order of the table in
// binding_query.
static unsigned target_index(GLenum target)
{
    switch (target) {
    case GL_TEXTURE_CUBE_MAP: return kTexTargetCube;
    case GL_TEXTURE_1D: return kTexTarget1D;
    case GL_TEXTURE_3D: return kTexTarget3D;
    default: return kTexTarget2D;
    }
}

// Clearing the valid marks is enough: the stored object names are not consulted until a bind has
// set their bit again.
void pgraph_gl_textures_invalidate(PGRAPHGLTextureState* t)
{
    t->texture_binding_shadow.valid = 0;
    t->texture_binding_shadow.active_valid = false;
    t->texture_state_stats.invalidations++;
}

void pgraph_gl_select_texture_unit(PGRAPHGLTextureState* t, unsigned stage)
{
    NvTextureBindingShadow& sh = t->texture_binding_shadow;
    // The shadow is trusted just while active_valid holds; in the mode without fast state the
    // driver is called each time.
    if (!t->no_fast_texture_state && sh.active_valid && sh.active == stage) return;
    glActiveTexture(GL_TEXTURE0 + stage);
    sh.active = stage;
    sh.active_valid = true;
    t->texture_state_stats.active_calls++;
}

void bind_guest_texture(PGRAPHGLTextureState* t, unsigned stage, GLenum target, GLuint object)
{
    NvTextureBindingShadow& sh = t->texture_binding_shadow;
    unsigned ti = target_index(target);
    // Four units with four targets fill 16 bits: stage 2 with target index 1 is bit 9.
    uint16_t bit = (uint16_t)(1u << (stage * 4 + ti));
    // A skipped bind also leaves the active unit alone, so a caller that goes on with direct GL
    // calls must select the unit itself.
    if (!t->no_fast_texture_state && (sh.valid & bit) && sh.objects[stage][ti] == object) {
        t->texture_state_stats.bind_skips++;
        return;
    }
    pgraph_gl_select_texture_unit(t, stage);
    glBindTexture(target, object);
    sh.objects[stage][ti] = object;
    sh.valid |= bit;
    t->texture_state_stats.bind_calls++;
}

static void texture_binding_release(PGRAPHGLTextureState* t, TextureBinding* b)
{
    // The caller gives up one reference and must not use the binding afterwards; the last one
    // frees the GL texture and the memory.
    WM_CHECK(b->refcnt > 0);
    if (--b->refcnt) return;
    // Deleting a bound texture unbinds it from its units.
    pgraph_gl_textures_invalidate(t);
    glDeleteTextures(1, &b->gl_texture);
    free(b);
}

// Steps back from the embedded list node to the entry that contains it, wherever the node field
// lies in the struct.
static TextureLruNode* node_of(LruNode* n) { return (TextureLruNode*)((char*)n - offsetof(TextureLruNode, node)); }

static void texture_cache_entry_init(Lru* lru, LruNode* n, const void* key)
{
    TextureLruNode* e = node_of(n);
    memcpy(&e->key, key, sizeof e->key);
    // An entry can be reused for another key, so nothing of its former content may remain. The
    // null binding makes bind_stage build a texture.
    e->binding = nullptr;
    e->possibly_dirty = false;
}

static bool texture_cache_entry_compare(Lru* lru, LruNode* n, const void* key)
{
    // True means different, in the sense of memcmp, not equal.
    return memcmp(&node_of(n)->key, key, sizeof(TextureKey)) != 0;
}

// Drops just the cache's reference. A stage that still has the texture bound keeps it alive until
// it moves on.
static void texture_cache_entry_post_evict(Lru* lru, LruNode* n)
{
    TextureLruNode* e = node_of(n);
    if (e->binding) texture_binding_release((PGRAPHGLTextureState*)lru->opaque, e->binding);
    e->binding = nullptr;
}

static bool ranges_meet(uint64_t a, uint64_t a_len, uint64_t b, uint64_t b_end)
{
    // Half-open ranges: 0x100 bytes at 0x2000 do not meet pages 0x1000 to 0x2000. A zero first
    // length meets nothing, which keeps entries without a palette out of the palette test.
    return a_len && a < b_end && b < a + a_len;
}

// Cached textures over the pages [start, end).
static void mark_possibly_dirty(PGRAPHGLTextureState* t, hwaddr start, hwaddr end)
{
    for (unsigned i = 0; i < kTextureCacheEntries; i++) {
        TextureLruNode* e = &t->texture_cache_entries[i];
        // Entries outside the lookup table hold no current key, so their ranges are not tested.
        if (!e->node.in_bin) continue;
        if (ranges_meet(e->key.texture_vram_offset, e->key.texture_length, start, end) ||
            ranges_meet(e->key.palette_vram_offset, e->key.palette_length, start, end))
            e->possibly_dirty = true;
    }
}

// [addr, addr + size) widened to whole pages, cut at the end of guest RAM.
static bool page_span(NV2AState* d, hwaddr addr, hwaddr size, hwaddr* start, hwaddr* end)
{
    const hwaddr ram = d->vram->size;
    *start = addr & ~(hwaddr)0xFFF;
    // For addr 0x1234 and size 0x1000 the sum is 0x2234, so the span becomes 0x1000 to 0x3000. A
    // sum that wraps comes out below addr and is treated as reaching the end of RAM.
    hwaddr e = addr + size;
    e = e > ram || e < addr ? ram : e;
    *end = (e + 0xFFF) & ~(hwaddr)0xFFF;
    if (*end > ram) *end = ram;
    // False when the range starts at or past the end of guest RAM, so callers pass no empty span
    // on.
    return *start < *end;
}

void pgraph_gl_textures_mark_possibly_dirty(NV2AState* d, PGRAPHGLTextureState* t, hwaddr addr, hwaddr size)
{
    hwaddr start, end;
    if (page_span(d, addr, size, &start, &end)) mark_possibly_dirty(t, start, end);
}

// Whether the texture's pages (or its palette's) were written since they
// were last asked about; every cached texture over written pages is marked.
static bool check_texture_possibly_dirty(NV2AState* d, PGRAPHGLTextureState* t, const TextureRanges* r)
{
    // Asking clears the dirty bits, so the same write is reported once. The answer must therefore
    // be remembered, both in the entries' flags and by the caller.
    bool changed = false;
    hwaddr start, end;
    if (r->texture_length && page_span(d, r->texture_vram_offset, r->texture_length, &start, &end) &&
        memory_region_test_and_clear_dirty(d->vram, start, end - start, DIRTY_MEMORY_NV2A_TEX)) {
        // Other textures on the same pages would find the bits already cleared, so they are marked
        // now and compare their content when next looked up.
        mark_possibly_dirty(t, start, end);
        changed = true;
    }
    // A palette on a page shared with the texture may find its bit cleared by the test above;
    // changed is already true in that case.
    if (r->palette_length && page_span(d, r->palette_vram_offset, r->palette_length, &start, &end) &&
        memory_region_test_and_clear_dirty(d->vram, start, end - start, DIRTY_MEMORY_NV2A_TEX)) {
        mark_possibly_dirty(t, start, end);
        changed = true;
    }
    return changed;
}

void pgraph_gl_textures_init(PGRAPHGLTextureState* t)
{
    // Clears the whole block first, so the mode flags and the cache must be set up after it.
    memset(t, 0, sizeof *t);
    t->no_fast_texture_state = nv2a_env_on("XB_NO_FAST_TEXTURE_STATE");
    t->verify_texture_state = nv2a_env_on("XB_TEXTURE_STATE_VERIFY") || nv2a_env_on("XB_GL_DEBUG");
    t->texture_filter_anisotropic = glo_check_extension("GL_EXT_texture_filter_anisotropic");
    nv2a_log("Texture state mode: %s",
             t->no_fast_texture_state ? "off" : t->verify_texture_state ? "verify" : "1");
    // Zeroed entries start with no binding and outside the lookup table.
    t->texture_cache_entries = (TextureLruNode*)calloc(kTextureCacheEntries, sizeof(TextureLruNode));
    WM_CHECK(t->texture_cache_entries != nullptr);
    lru_init(&t->texture_cache, t->texture_cache_entries, sizeof(TextureLruNode), offsetof(TextureLruNode, node),
             kTextureCacheEntries);
    // The eviction callback gets just the cache, and finds the texture state it must invalidate
    // through this pointer.
    t->texture_cache.opaque = t;
    t->texture_cache.init_node = texture_cache_entry_init;
    t->texture_cache.compare_nodes = texture_cache_entry_compare;
    t->texture_cache.post_node_evict = texture_cache_entry_post_evict;
    for (float& scale : t->texture_scale) scale = 1.0f;
}

void pgraph_gl_textures_finalize(PGRAPHGLTextureState* t)
{
    // Stage references go first, then the flush evicts the entries and drops the cache's own. Only
    // then may the entry array be freed, because eviction still reads it.
    for (TextureBinding*& b : t->texture_binding) {
        if (b) texture_binding_release(t, b);
        b = nullptr;
    }
    pgraph_gl_textures_invalidate(t);
    lru_flush(&t->texture_cache);
    lru_destroy(&t->texture_cache);
    free(t->texture_cache_entries);
    t->texture_cache_entries = nullptr;
}

// Right after a 2D texture from guest data was made: a replacement image
// takes its place, or it is handed to the dump.
static void texture_replace_or_dump(TextureBinding* b, const TextureShape* s, uint64_t hash)
{
    // Works on whatever is bound to GL_TEXTURE_2D on the active unit, so it must run while the new
    // texture is still bound there.
    const uint8_t* rgba = nullptr;
    int w = 0, h = 0, scale = 1;
    const bool linear = kelvin_color_format_info_map[s->color_format].linear;
    if (texrep_lookup(hash, (int)s->width, (int)s->height, &rgba, &w, &h, &scale)) {
        glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
        glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
        glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, w, h, 0, GL_RGBA, GL_UNSIGNED_BYTE, rgba);
        // The replacement is already in RGBA order, so a channel swizzle set for the guest format
        // must not be applied to it.
        const GLint identity[4] = {GL_RED, GL_GREEN, GL_BLUE, GL_ALPHA};
        glTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_SWIZZLE_RGBA, identity);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_BASE_LEVEL, 0);
        // 1000 is GL's default maximum level and admits the whole mipmap chain generated below.
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAX_LEVEL, 1000);
        glGenerateMipmap(GL_TEXTURE_2D);
        // The scale recorded here reaches texture_scale when the stage is bound; for formats that
        // are not linear the binding's scale is left as it was.
        if (linear) b->scale = (unsigned)scale;
        return;
    }
    if (!texrep_want_dump(hash)) return;
    GLint tw = 0, th = 0, swizzle[4] = {GL_RED, GL_GREEN, GL_BLUE, GL_ALPHA};
    glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_WIDTH, &tw);
    glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_HEIGHT, &th);
    glGetTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_SWIZZLE_RGBA, swizzle);
    // A texture without a base level reports zero size and has nothing to read.
    if (tw <= 0 || th <= 0) return;
    size_t n = (size_t)tw * (size_t)th;
    uint8_t* level = (uint8_t*)malloc(n * 4);
    uint8_t* out = (uint8_t*)malloc(n * 4);
    if (!level || !out) abort();
    glPixelStorei(GL_PACK_ALIGNMENT, 4);
    glGetTexImage(GL_TEXTURE_2D, 0, GL_RGBA, GL_UNSIGNED_BYTE, level);
    // glGetTexImage returns stored channels without the texture's swizzle, so it is applied here.
    // With swizzle blue, green, red, one, a stored pixel 10, 20, 30, 40 becomes 30, 20, 10, 255.
    for (size_t i = 0; i < n; i++)
        for (int c = 0; c < 4; c++) {
            GLint from = swizzle[c];
            out[4 * i + c] = from == GL_RED     ? level[4 * i]
                             : from == GL_GREEN ? level[4 * i + 1]
                             : from == GL_BLUE  ? level[4 * i + 2]
                             : from == GL_ALPHA ? level[4 * i + 3]
                             : from == GL_ZERO  ? 0
                                                : 255;
        }
    texrep_dump(hash, tw, th, out, s->color_format, linear);
    free(level);
    free(out);
}

// A stage that samples nothing: texture 0 on every target of its unit. Its
// binding stays for when it is enabled again.
static void unbind_stage(PGRAPHGLTextureState* t, unsigned stage)
{
    // The four targets are cleared since the unit may hold a texture on any of them. While the
    // shadow stays valid, repeating this for a disabled stage makes no GL calls.
    bind_guest_texture(t, stage, GL_TEXTURE_CUBE_MAP, 0);
    bind_guest_texture(t, stage, GL_TEXTURE_1D, 0);
    bind_guest_texture(t, stage, GL_TEXTURE_2D, 0);
    bind_guest_texture(t, stage, GL_TEXTURE_3D, 0);
}

static void log_format_without_gl_form(unsigned color_format)
{
    // One bit per format in four words: 0x41 is bit 1 of word 2. fetch_or returns the former bits,
    // so the first caller for a format logs and later ones return.
    static std::atomic<uint32_t> seen[4];
    uint32_t bit = 1u << (color_format & 31);
    if (seen[(color_format >> 5) & 3].fetch_or(bit) & bit) return;
    nv2a_log("nv2a: texture colour format 0x%x has no OpenGL form; its stage is left unbound", color_format);
}

static uint32_t stage_reg(const PGRAPHState* pg, unsigned reg, unsigned stage)
{
    return pgraph_reg_r(pg, reg + kPgraphListStride * stage);
}

static void bind_stage(NV2AState* d, PGRAPHGLTextureState* t, unsigned stage)
{
    PGRAPHState* pg = &d->pgraph;
    // Set before the early returns, so a stage left unbound reports scale 1.
    t->texture_scale[stage] = 1.0f;
    if (!pgraph_is_texture_enabled(pg, (int)stage)) {
        unbind_stage(t, stage);
        return;
    }
    const uint32_t filter = stage_reg(pg, NV_PGRAPH_TEXFILTER0, stage);
    const uint32_t address = stage_reg(pg, NV_PGRAPH_TEXADDRESS0, stage);
    const uint32_t border_color = stage_reg(pg, NV_PGRAPH_BORDERCOLOR0, stage);
    // The field is an exponent: a value of 2 asks for 4 samples.
    const uint32_t max_anisotropy = 1u << pgraph_field(stage_reg(pg, NV_PGRAPH_TEXCTL0_0, stage),
                                                        kPgraphTexCtl0MaxAnisotropy);
    TextureShape shape;
    TextureRanges ranges;
    // Registers that describe no readable texture, or one outside guest RAM,
    // leave the stage unbound (logged where they are decoded).
    if (!pgraph_get_texture_ranges(pg, (int)stage, &shape, &ranges)) {
        unbind_stage(t, stage);
        return;
    }
    // Stops here so that no texture is generated for a format GL can't hold.
    if (!pgraph_gl_color_format(shape.color_format)) {
        log_format_without_gl_form(shape.color_format);
        unbind_stage(t, stage);
        return;
    }
    const BasicColorFormatInfo* f = &kelvin_color_format_info_map[shape.color_format];

    SurfaceBinding* surface = surface_at(d, ranges.texture_vram_offset);
    // Reports that stage 0 points at a live surface, even if that surface later proves
    // incompatible. The flag is cleared at the start of each bind pass.
    if (stage == 0 && surface) pg->ui_stage0_is_surface = true;

    // Quick reuse: same registers, and neither the memory nor the surface
    // under the texture changed.
    TextureBinding* previous = t->texture_binding[stage];
    // These keep the outcome of the page check for the slow path, since a second check would find
    // the dirty bits already cleared.
    bool asked = false, changed = false;
    if (!pg->texture_dirty[stage] && previous) {
        bool current;
        // With a surface the stamps and the pending upload decide. Otherwise the binding is
        // current if no page under it was written.
        if (surface) {
            current = surface_copy_current(surface, previous);
        } else {
            changed = check_texture_possibly_dirty(d, t, &ranges);
            asked = true;
            current = !changed;
        }
        if (current) {
            bind_guest_texture(t, stage, previous->gl_target, previous->gl_texture);
            // Filter, addressing, border colour and anisotropy are read from registers for each
            // draw, so they are handed on even when the texture is reused.
            apply_texture_parameters(t, stage, previous, f, shape.dimensionality, filter, address, shape.border,
                                     border_color, max_anisotropy);
            t->texture_scale[stage] = (float)previous->scale;
            return;
        }
    }

    // Uploads and texture creation below bind to the active unit, so this stage's unit has to be
    // active before them.
    pgraph_gl_select_texture_unit(t, stage);
    const bool surface_texture = surface && surface_prepare_as_texture(d, t, surface, &shape);
    // Without a usable surface the texture is read from guest RAM, so pixels drawn over that range
    // must be there before it is hashed.
    if (!surface_texture) write_back_surfaces_over(d, t, ranges.texture_vram_offset, ranges.texture_length);

    TextureKey key = pgraph_gl_texture_key(&shape, &ranges);
    // A lookup that finds no entry gives one with a null binding, possibly by evicting another; a
    // stage's own reference keeps its texture through that.
    TextureLruNode* node = node_of(lru_lookup(&t->texture_cache, fast_hash((const uint8_t*)&key, sizeof key), &key));
    bool possibly_dirty = !node->binding || node->possibly_dirty || changed;
    // Not asked again if the quick path already did. A surface texture doesn't ask, which leaves
    // the dirty bits for a lookup that reads guest RAM.
    if (!asked && !surface_texture) possibly_dirty |= check_texture_possibly_dirty(d, t, &ranges);

    const uint8_t* texture_data = d->vram_ptr + ranges.texture_vram_offset;
    const uint8_t* palette_data = ranges.palette_length ? d->vram_ptr + ranges.palette_vram_offset : nullptr;
    // Stays 0 for a surface texture, whose pixels don't come from guest RAM.
    uint64_t data_hash = 0;
    if (!surface_texture && possibly_dirty) {
        data_hash = fast_hash(texture_data, ranges.texture_length);
        // The palette's hash is mixed in, so a change of palette alone gives a new texture
        // although the indices are the same.
        if (shape.color_format == kTexFormatI8A8R8G8B8) data_hash ^= fast_hash(palette_data, ranges.palette_length);
    }
    // Pages rewritten with the same bytes give the same hash and keep the texture without an
    // upload. For a surface texture the hash is 0, so a marked entry built from guest bytes with a
    // nonzero hash is dropped here.
    if (node->binding && possibly_dirty && node->binding->data_hash != data_hash) {
        texture_binding_release(t, node->binding);
        node->binding = nullptr;
    }
    if (!node->binding) {
        TextureBinding* b = generate_texture(t, &shape, texture_data, palette_data);
        if (!b) {
            // The entry stays in the cache with no binding, so the next draw tries to generate the
            // texture again.
            unbind_stage(t, stage);
            return;
        }
        b->data_hash = data_hash;
        if (!surface_texture && b->gl_target == GL_TEXTURE_2D && data_hash)
            texture_replace_or_dump(b, &shape, data_hash);
        node->binding = b;
    }
    TextureBinding* binding = node->binding;
    // Cleared once the content has been compared or rebuilt; clearing it earlier would lose the
    // mark on the failed path above.
    node->possibly_dirty = false;
    // The stage takes its own reference before the previous one is released. If both are the same
    // binding, a count of 2 goes to 3 and back to 2 and never reaches zero.
    binding->refcnt++;

    if (surface_texture) surface_copy_into(d, surface, binding, &shape, stage);

    // Bound after the surface copy, which invalidates the shadow and changes the unit's bindings
    // directly.
    bind_guest_texture(t, stage, binding->gl_target, binding->gl_texture);
    apply_texture_parameters(t, stage, binding, f, shape.dimensionality, filter, address, shape.border, border_color,
                             max_anisotropy);
    if (previous) {
        // When a stage changes from a cubemap to a 2D texture, say, the old target is emptied so
        // that its texture does not stay bound beside the new one.
        if (previous->gl_target != binding->gl_target) bind_guest_texture(t, stage, previous->gl_target, 0);
        texture_binding_release(t, previous);
    }
    t->texture_binding[stage] = binding;
    t->texture_scale[stage] = (float)binding->scale;
    // Reached just on success. The failed paths leave the mark set, so the next draw takes the
    // full route instead of reusing an old binding.
    pg->texture_dirty[stage] = false;
}

static GLenum binding_query(unsigned target)
{
    // The order must match the indices that target_index returns.
    static const GLenum kQuery[kTexTargetCount] = {GL_TEXTURE_BINDING_CUBE_MAP, GL_TEXTURE_BINDING_1D,
                                                   GL_TEXTURE_BINDING_2D, GL_TEXTURE_BINDING_3D};
    return kQuery[target];
}

// Compares the shadow with what OpenGL holds; a difference ends the process.
static void verify_shadow(PGRAPHGLTextureState* t)
{
    const NvTextureBindingShadow& sh = t->texture_binding_shadow;
    GLint active = 0;
    // The real active unit is kept because the loop below moves it; it is restored at the end so
    // the check changes no state.
    glGetIntegerv(GL_ACTIVE_TEXTURE, &active);
    if (sh.active_valid && (GLenum)active != GL_TEXTURE0 + sh.active) {
        nv2a_log("Texture state MISMATCH: active stage");
        nv2a_exit_process(1);
    }
    for (unsigned unit = 0; unit < 4; unit++)
        for (unsigned target = 0; target < kTexTargetCount; target++) {
            // Slots without their valid bit make no claim about the driver, so they are not
            // compared.
            if (!(sh.valid & (1u << (unit * 4 + target)))) continue;
            glActiveTexture(GL_TEXTURE0 + unit);
            GLint got = 0;
            glGetIntegerv(binding_query(target), &got);
            t->texture_state_stats.checks++;
            if ((uint32_t)got != sh.objects[unit][target]) {
                nv2a_log("Texture state MISMATCH: stage %u target %u expected %u got %u", unit, target,
                         sh.objects[unit][target], (unsigned)got);
                nv2a_exit_process(1);
            }
        }
    glActiveTexture((GLenum)active);
}

void pgraph_gl_textures_bind(NV2AState* d, PGRAPHGLTextureState* t)
{
    ProfScope scope(PS_TEXTURES);
    PGRAPHState* pg = &d->pgraph;
    pg->ui_stage0_is_surface = false;
    for (unsigned stage = 0; stage < 4; stage++) {
        // In this mode the unit is selected directly for each stage, whatever the shadow holds.
        if (t->no_fast_texture_state) glActiveTexture(GL_TEXTURE0 + stage);
        bind_stage(d, t, stage);
    }

    TextureStateStats& st = t->texture_state_stats;
    // The check queries the driver, so it runs on draws 257, 514 and so on. The counter advances
    // just when verification is on and the shadow is in use.
    if (t->verify_texture_state && !t->no_fast_texture_state && ++st.draws % 257 == 0) verify_shadow(t);
    // A frame has many draws, so report_frame limits the line to one per reporting frame. Both
    // values are 0 at frame 0, which prints nothing.
    if (pg->frame_time % 120 == 0 && pg->frame_time != st.report_frame) {
        st.report_frame = pg->frame_time;
        nv2a_log("Texture state: active_calls %llu bind_calls %llu bind_skips %llu aniso_calls %llu aniso_skips %llu "
                 "invalidations %llu checks %llu",
                 (unsigned long long)st.active_calls, (unsigned long long)st.bind_calls,
                 (unsigned long long)st.bind_skips, (unsigned long long)st.aniso_calls,
                 (unsigned long long)st.aniso_skips, (unsigned long long)st.invalidations,
                 (unsigned long long)st.checks);
    }
}


// The renderer's entry points, over its texture block.
void pgraph_gl_init_textures(NV2AState* d) { pgraph_gl_textures_init(&d->pgraph.gl_renderer_state->textures); }
void pgraph_gl_finalize_textures(PGRAPHState* pg) { pgraph_gl_textures_finalize(&pg->gl_renderer_state->textures); }
void pgraph_gl_bind_textures(NV2AState* d) { pgraph_gl_textures_bind(d, &d->pgraph.gl_renderer_state->textures); }
void pgraph_gl_invalidate_texture_bindings(PGRAPHGLState* r) { pgraph_gl_textures_invalidate(&r->textures); }
void pgraph_gl_mark_textures_possibly_dirty(NV2AState* d, hwaddr addr, hwaddr size)
{
    pgraph_gl_textures_mark_possibly_dirty(d, &d->pgraph.gl_renderer_state->textures, addr, size);
}
// Points into the live state, indexed by stage, so the values change with the next bind pass.
const float* pgraph_gl_texture_scales(PGRAPHGLState* r) { return r->textures.texture_scale; }
