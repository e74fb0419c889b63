// Surfaces: the GPU copies of the colour and zeta surfaces the title renders
// into. A copy is reused while guest RAM under it is unchanged, parked when a
// reinterpretation of its memory takes its place, written back when title code
// touches memory the GPU has drawn, and dropped when it goes unused.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "log.h"
#include "nv2a/nv2a.h"
#include "nv2a/pgraph/gl/renderer.h"
#include "nv2a/pgraph/pgraph_regs.h"
#include "nv2a/pgraph/profile.h"

// The only DMA class populate_surface_binding_entry_sized accepts for a colour or zeta surface;
// any other class ends in fatal.
constexpr uint32_t NV_DMA_IN_MEMORY_CLASS = 0x3D;
// 128 MiB, a power of two, so an address can be tested by masking: 0x08001000 & ~0x07FFFFFF leaves
// 0x08000000, which is non-zero and therefore outside guest RAM.
constexpr hwaddr kGuestRamLimit = 0x08000000;
// Measured against a surface's frame_time: one last used in frame 10 is still kept in frame 14 (14
// - 10 = 4) and goes in frame 15.
constexpr int kEvictAfterFrames = 4;
constexpr int kMemdirtyLogLimit = 300;
constexpr int kSurfLogLimit = 120;

// Indexed by the guest's colour format number. An empty row has bytes_per_pixel 0, and that zero
// is how the code recognises a format without a GL equivalent, so a new row must set it.
static const SurfaceFormatInfo kelvin_surface_color_format_gl_map[11] = {
    {},
    {2, GL_RGB5_A1, GL_BGRA, GL_UNSIGNED_SHORT_1_5_5_5_REV, GL_COLOR_ATTACHMENT0},  // X1R5G5B5
    {},
    {2, GL_RGB565, GL_RGB, GL_UNSIGNED_SHORT_5_6_5, GL_COLOR_ATTACHMENT0},  // R5G6B5
    {4, GL_RGBA8, GL_BGRA, GL_UNSIGNED_INT_8_8_8_8_REV, GL_COLOR_ATTACHMENT0},  // X8R8G8B8
    {},
    {},
    {},
    {4, GL_RGBA8, GL_BGRA, GL_UNSIGNED_INT_8_8_8_8_REV, GL_COLOR_ATTACHMENT0},  // A8R8G8B8
    {1, GL_R8, GL_RED, GL_UNSIGNED_BYTE, GL_COLOR_ATTACHMENT0},                 // B8
    {2, GL_RG8, GL_RG, GL_UNSIGNED_BYTE, GL_COLOR_ATTACHMENT0},                 // G8B8
};

// Chosen over the fixed-point table when surface_shape.z_format is set. Row 0 is never read, since
// zeta formats other than 1 and 2 are fatal. The 4-byte row equals the fixed-point one, so for
// format 2 a z_format change alone does not alter the GL format.
static const SurfaceFormatInfo kelvin_surface_zeta_float_format_gl_map[3] = {
    {},
    {2, GL_DEPTH_COMPONENT32F, GL_DEPTH_COMPONENT, GL_HALF_FLOAT, GL_DEPTH_ATTACHMENT},
    {4, GL_DEPTH24_STENCIL8, GL_DEPTH_STENCIL, GL_UNSIGNED_INT_24_8, GL_DEPTH_STENCIL_ATTACHMENT},
};

static const SurfaceFormatInfo kelvin_surface_zeta_fixed_format_gl_map[3] = {
    {},
    {2, GL_DEPTH_COMPONENT16, GL_DEPTH_COMPONENT, GL_UNSIGNED_SHORT, GL_DEPTH_ATTACHMENT},
    {4, GL_DEPTH24_STENCIL8, GL_DEPTH_STENCIL, GL_UNSIGNED_INT_24_8, GL_DEPTH_STENCIL_ATTACHMENT},
};

// Textures attached to gl_framebuffer, per attachment point; a depth-stencil
// attachment is recorded in both depth records.
static GLuint g_fb_color, g_fb_depth, g_fb_depth_stencil;
// Unbinding drops the binding pointer and raises one of these flags; the GL detach waits for
// fb_flush_pending. A surface unbound and bound again within one update thus stays attached and
// costs no GL call.
static bool g_fb_pending_color, g_fb_pending_zeta;

static std::atomic<int64_t> g_sp_rebind, g_sp_memdirty, g_sp_falsedirty, g_sp_create, g_sp_park, g_sp_restore;
static std::atomic<int> g_memdirty_logged, g_surf_logged;

// The take functions read a counter and zero it in one atomic step, so each call returns the
// events since the previous call and an increment from another thread is not lost between read and
// reset.
static int64_t take_rebind() { return g_sp_rebind.exchange(0); }
static int64_t take_memdirty() { return g_sp_memdirty.exchange(0); }
static int64_t take_falsedirty() { return g_sp_falsedirty.exchange(0); }
static int64_t take_create() { return g_sp_create.exchange(0); }
static int64_t take_park() { return g_sp_park.exchange(0); }
static int64_t take_restore() { return g_sp_restore.exchange(0); }

// Steps back from the embedded pgraph member to the structure around it. The argument must be the
// pgraph of a real NV2AState; a free-standing PGRAPHState would give a wild pointer.
static NV2AState* device_of(PGRAPHState* pg) { return (NV2AState*)((char*)pg - offsetof(NV2AState, pgraph)); }

// Parking is on when the variable is unset, empty or begins with '0', and off for other values
// such as "1". The static is initialised once, so later changes to the environment have no effect.
static bool parking_enabled()
{
    static const bool on = [] {
        const char* v = getenv("XB_NO_SURFACE_PARK");
        return !(v && v[0] && v[0] != '0');
    }();
    return on;
}

// One enabled colour channel is enough to count as writing the colour surface.
static bool color_write_enabled(const PGRAPHState* pg)
{
    return (pg->regs_[NV_PGRAPH_CONTROL_0] & kPgraphControl0ColorWriteMask) != 0;
}

// Depth and stencil share one zeta surface, so either write enable makes it a target.
static bool zeta_write_enabled(const PGRAPHState* pg)
{
    return (pg->regs_[NV_PGRAPH_CONTROL_0] & (kPgraphControl0ZWriteEnable | kPgraphControl0StencilWriteEnable)) != 0;
}

// The links live inside the binding itself, so a surface can be on one list at a time: it must
// leave the live list before it is appended to the parked one, and the other way round.
static void list_append(SurfaceList* l, SurfaceBinding* s)
{
    s->next = nullptr;
    s->prev = l->last;
    if (l->last)
        l->last->next = s;
    else
        l->first = s;
    l->last = s;
}

// Clears the links of the removed surface, which is why the loops that remove while walking save
// `next` beforehand.
static void list_remove(SurfaceList* l, SurfaceBinding* s)
{
    if (s->prev)
        s->prev->next = s->next;
    else
        l->first = s->next;
    if (s->next)
        s->next->prev = s->prev;
    else
        l->last = s->prev;
    s->prev = s->next = nullptr;
}

// Ranges are half-open, so neighbours do not overlap: 0x1000 with size 0x800 ends at 0x1800, and a
// surface starting at 0x1800 fails the second comparison.
static bool ranges_overlap(const SurfaceBinding* a, const SurfaceBinding* b)
{
    return a->vram_addr < b->vram_addr + b->size && b->vram_addr < a->vram_addr + a->size;
}

// Gives 0 both for numbers past the table and for its empty rows, where
// populate_surface_binding_entry_sized would end the process.
unsigned pgraph_gl_color_format_bytes(unsigned color_format)
{
    return color_format < 11 ? kelvin_surface_color_format_gl_map[color_format].bytes_per_pixel : 0;
}

// Framebuffer attachments, with the record of what is attached.

static void fb_attach(GLenum attachment, GLuint tex)
{
    // Acts on whichever framebuffer is bound to GL_FRAMEBUFFER and leaves the g_fb_ records alone;
    // callers bind gl_framebuffer beforehand and update the records themselves.
    glFramebufferTexture2D(GL_FRAMEBUFFER, attachment, GL_TEXTURE_2D, tex, 0);
    g_dwp_flags |= DWP_FB;
}

// Attaches a surface at the point its format names, and returns early when the records say it is
// already there. A record that disagrees with GL would make it skip an attach that is needed.
static void fb_attach_surface(const SurfaceBinding* s)
{
    GLenum at = s->fmt.gl_attachment;
    if (at == GL_COLOR_ATTACHMENT0) {
        if (g_fb_color == s->gl_buffer) return;
        fb_attach(at, s->gl_buffer);
        g_fb_color = s->gl_buffer;
    } else if (at == GL_DEPTH_STENCIL_ATTACHMENT) {
        if (g_fb_depth_stencil == s->gl_buffer) return;
        fb_attach(at, s->gl_buffer);
        // GL_DEPTH_STENCIL_ATTACHMENT fills the depth and the stencil point together, so both
        // records take the texture.
        g_fb_depth_stencil = g_fb_depth = s->gl_buffer;
    } else {
        if (g_fb_depth == s->gl_buffer && !g_fb_depth_stencil) return;
        // Going from a depth-stencil texture to a depth-only one replaces just the depth point.
        // The old texture would stay on the stencil point, leaving two different images attached,
        // so it is detached first.
        if (g_fb_depth_stencil) {
            fb_attach(GL_STENCIL_ATTACHMENT, 0);
            g_fb_depth_stencil = 0;
        }
        fb_attach(at, s->gl_buffer);
        g_fb_depth = s->gl_buffer;
    }
    if (pgraph_gl_debug() && glCheckFramebufferStatus(GL_FRAMEBUFFER) != GL_FRAMEBUFFER_COMPLETE)
        fatal("nv2a: surface framebuffer incomplete (%x)", glCheckFramebufferStatus(GL_FRAMEBUFFER));
}

// Carries out the detaches that pgraph_gl_unbind_surface put off. A point is cleared only if its
// part is still without a matching surface, so a part that was bound again in the meantime keeps
// its attachment.
static void fb_flush_pending(NV2AState* d)
{
    PGRAPHGLState* r = d->pgraph.gl_renderer_state;
    if (g_fb_pending_color && !r->color_binding && g_fb_color) {
        fb_attach(GL_COLOR_ATTACHMENT0, 0);
        g_fb_color = 0;
    }
    if (g_fb_pending_zeta) {
        // Zero stands for no zeta surface. With a Z24S8 texture recorded and nothing bound, the
        // second branch clears both points and both records, and the depth test below then finds
        // nothing to do. With a Z16 texture recorded, that last test does the detach.
        GLenum at = r->zeta_binding ? r->zeta_binding->fmt.gl_attachment : 0;
        if (at == GL_DEPTH_ATTACHMENT && g_fb_depth_stencil) {
            fb_attach(GL_STENCIL_ATTACHMENT, 0);
            g_fb_depth_stencil = 0;
        } else if (at != GL_DEPTH_STENCIL_ATTACHMENT && g_fb_depth_stencil) {
            fb_attach(GL_DEPTH_STENCIL_ATTACHMENT, 0);
            g_fb_depth_stencil = g_fb_depth = 0;
        }
        if (g_fb_depth && at != GL_DEPTH_ATTACHMENT && at != GL_DEPTH_STENCIL_ATTACHMENT) {
            fb_attach(GL_DEPTH_ATTACHMENT, 0);
            g_fb_depth = 0;
        }
    }
    g_fb_pending_color = g_fb_pending_zeta = false;
}

// Forgets what the framebuffer holds, after a transfer detached everything.
static void fb_forget_attachments() { g_fb_color = g_fb_depth = g_fb_depth_stencil = 0; }

void pgraph_gl_bind_current_surface(NV2AState* d)
{
    PGRAPHGLState* r = d->pgraph.gl_renderer_state;
    glBindFramebuffer(GL_FRAMEBUFFER, r->gl_framebuffer);
    // Must precede the attaches: with the old records in place fb_attach_surface could take its
    // early return and leave the framebuffer without the surface.
    fb_forget_attachments();
    if (r->color_binding) fb_attach_surface(r->color_binding);
    if (r->zeta_binding) fb_attach_surface(r->zeta_binding);
    g_fb_pending_color = g_fb_pending_zeta = true;
    fb_flush_pending(d);
}

// Makes no GL call and does not touch buffer_dirty; a caller that wants the part looked up again
// must set that flag itself.
void pgraph_gl_unbind_surface(NV2AState* d, bool color)
{
    PGRAPHGLState* r = d->pgraph.gl_renderer_state;
    if (color) {
        r->color_binding = nullptr;
        g_fb_pending_color = true;
    } else {
        r->zeta_binding = nullptr;
        g_fb_pending_zeta = true;
    }
}

// Matches the start address exactly and looks at live surfaces only. There is at most one answer,
// because create_surface refuses a second live surface at an address.
SurfaceBinding* pgraph_gl_surface_get(NV2AState* d, hwaddr addr)
{
    for (SurfaceBinding* s = d->pgraph.gl_renderer_state->surfaces.first; s; s = s->next)
        if (s->vram_addr == addr) return s;
    return nullptr;
}

// Accepts an address anywhere inside a live surface, unlike pgraph_gl_surface_get; the end address
// itself is outside. Parked surfaces are not considered.
SurfaceBinding* pgraph_gl_surface_get_within(NV2AState* d, hwaddr addr)
{
    for (SurfaceBinding* s = d->pgraph.gl_renderer_state->surfaces.first; s; s = s->next)
        if (addr >= s->vram_addr && addr < s->vram_addr + s->size) return s;
    return nullptr;
}

static void remove_access_trap(SurfaceBinding* s)
{
    // Surfaces with a zero width or height never got a trap, and parked ones have given theirs up.
    if (!s->access_cb) return;
    mem_access_callback_remove_by_ref(nullptr, s->access_cb);
    s->access_cb = nullptr;
}

static void surface_access_callback(void* opaque, MemoryRegion* mr, hwaddr addr, hwaddr len, bool write);

static void add_access_trap(NV2AState* d, SurfaceBinding* s)
{
    // A surface with no area has no bytes to watch; its access_cb stays null, which
    // remove_access_trap accepts.
    if (s->width && s->height)
        s->access_cb = mem_access_callback_insert(nullptr, d->vram, s->vram_addr, s->size, surface_access_callback, d);
}

// A bound surface taken away is looked up again at the next bind.
static void unbind_if_bound(NV2AState* d, SurfaceBinding* s)
{
    PGRAPHState* pg = &d->pgraph;
    PGRAPHGLState* r = pg->gl_renderer_state;
    if (r->color_binding == s) {
        // Besides forcing the new lookup, the flag satisfies the check in
        // pgraph_gl_surface_invalidate, which refuses to drop a surface that its part still counts
        // as current.
        pg->surface_color.buffer_dirty = true;
        pgraph_gl_unbind_surface(d, true);
    }
    if (r->zeta_binding == s) {
        pg->surface_zeta.buffer_dirty = true;
        pgraph_gl_unbind_surface(d, false);
    }
}

// The surface must already be off its list, unbound and without a trap, since nothing here looks
// for remaining references.
static void free_surface(SurfaceBinding* s)
{
    glDeleteTextures(1, &s->gl_buffer);
    free(s);
}

// Drops a live surface and its texture without writing anything back. Callers that must keep the
// drawing call pgraph_gl_surface_download_if_dirty first; afterwards the pointer is dead.
void pgraph_gl_surface_invalidate(NV2AState* d, SurfaceBinding* surface)
{
    ProfScope scope(PS_SURF_INVAL);
    PGRAPHState* pg = &d->pgraph;
    PGRAPHGLState* r = pg->gl_renderer_state;
    if (surface == r->color_binding) {
        // A clean buffer_dirty would mean the part believes its binding is up to date, and the
        // next update could return early with no surface bound at all.
        if (!pg->surface_color.buffer_dirty) fatal("nv2a: a bound colour surface invalidated while current");
        pgraph_gl_unbind_surface(d, true);
    }
    if (surface == r->zeta_binding) {
        if (!pg->surface_zeta.buffer_dirty) fatal("nv2a: a bound zeta surface invalidated while current");
        pgraph_gl_unbind_surface(d, false);
    }
    remove_access_trap(surface);
    list_remove(&r->surfaces, surface);
    free_surface(surface);
}

// Moves a live surface aside with its texture intact and without writing to guest RAM. The trap
// goes too, so from here on title writes reach it only through the parked-list walk in
// surface_access_callback.
static void surface_park(NV2AState* d, SurfaceBinding* s)
{
    PGRAPHGLState* r = d->pgraph.gl_renderer_state;
    unbind_if_bound(d, s);
    remove_access_trap(s);
    s->download_pending = false;
    list_remove(&r->surfaces, s);
    list_append(&r->parked_surfaces, s);
    g_sp_park++;
}

// The two describe the same memory in different layouts or formats.
static bool surfaces_reinterpret(const SurfaceBinding* a, const SurfaceBinding* b)
{
    // For example, R5G6B5 against A8R8G8B8 at one address differs in internal format and counts.
    // Linear X8R8G8B8 against linear A8R8G8B8 does not, as both are GL_RGBA8; nor does a change of
    // size alone, nor colour against zeta.
    return a->color == b->color && (a->swizzle != b->swizzle || a->fmt.gl_internal_format != b->fmt.gl_internal_format);
}

// Clears the way for a surface about to go live. Live overlaps are parked if they are
// reinterpretations, otherwise written back and dropped. Parked overlaps survive only if they are
// reinterpretations. The surface passed in must not be on either list, or it would overlap itself
// and be removed.
static void invalidate_overlapping_surfaces(NV2AState* d, const SurfaceBinding* surface)
{
    PGRAPHGLState* r = d->pgraph.gl_renderer_state;
    bool park = parking_enabled();
    for (SurfaceBinding *s = r->surfaces.first, *next; s; s = next) {
        next = s->next;
        if (!ranges_overlap(s, surface)) continue;
        if (park && surfaces_reinterpret(s, surface)) {
            surface_park(d, s);
        } else {
            // The write-back comes first because invalidating deletes the texture, the only place
            // the drawing exists.
            pgraph_gl_surface_download_if_dirty(d, s);
            unbind_if_bound(d, s);
            pgraph_gl_surface_invalidate(d, s);
        }
    }
    // With parking off nothing ever enters the parked list, so there is nothing to sweep.
    if (!park) return;
    for (SurfaceBinding *s = r->parked_surfaces.first, *next; s; s = next) {
        next = s->next;
        if (!ranges_overlap(s, surface) || surfaces_reinterpret(s, surface)) continue;
        list_remove(&r->parked_surfaces, s);
        free_surface(s);
    }
}

// Surface sizes and the candidate for a part.

static unsigned aa_width_factor(unsigned mode) { return mode == 1 || mode == 2 ? 2 : 1; }
// Together with the width factor, mode 0 gives 1x1, mode 1 gives 2x1 and mode 2 gives 2x2 samples
// per pixel.
static unsigned aa_height_factor(unsigned mode) { return mode == 2 ? 2 : 1; }

// The factor functions return 1 for unknown modes, so without this check a bad mode would pass as
// no anti-aliasing.
static void check_aa_mode(unsigned mode)
{
    if (mode > 2) fatal("nv2a: guest surface anti-aliasing mode %u is not one of 0, 1, 2", mode);
}

// Size in samples, before the renderer's own scale factor. A linear 640x480 clip in mode 1 gives
// 1280x480; a swizzled surface with log_width 8 and mode 0 is 256 wide.
static void surface_get_dimensions(PGRAPHState* pg, unsigned* width, unsigned* height)
{
    const SurfaceShape& sh = pg->surface_shape;
    bool swizzle = pg->surface_type == 2;
    unsigned w, h;
    if (swizzle) {
        // Shifting a 32-bit value by 32 or more is undefined in C++, so such a size becomes 0.
        w = sh.log_width < 32 ? 1u << sh.log_width : 0;
        h = sh.log_height < 32 ? 1u << sh.log_height : 0;
    } else {
        w = sh.clip_width;
        h = sh.clip_height;
    }
    check_aa_mode(sh.anti_aliasing);
    w *= aa_width_factor(sh.anti_aliasing);
    h *= aa_height_factor(sh.anti_aliasing);
    // The clip offset is added after the anti-aliasing factor and is not multiplied by it: width
    // 640 at clip_x 16 in mode 2 gives 640 * 2 + 16 = 1296. The surface thus reaches from its
    // origin to the far edge of the clip.
    if (!swizzle) {
        w += sh.clip_x;
        h += sh.clip_y;
    }
    *width = w;
    *height = h;
}

static void part_dimensions(PGRAPHState* pg, bool color, unsigned* width, unsigned* height)
{
    PGRAPHGLState* r = pg->gl_renderer_state;
    // Zeta follows the bound colour surface, which may be larger than the guest's current shape
    // asks for, because pgraph_gl_surface_update ends the process if the two differ in size.
    // Colour therefore has to be settled before zeta.
    if (!color && r->color_binding) {
        *width = r->color_binding->width;
        *height = r->color_binding->height;
        return;
    }
    surface_get_dimensions(pg, width, height);
}

// Fills the candidate binding for a part at a size; every bound on the guest's
// values is checked here, before anything reads or writes guest RAM.
static void populate_surface_binding_entry_sized(NV2AState* d, bool color, unsigned width, unsigned height,
                                                 SurfaceBinding* entry)
{
    PGRAPHState* pg = &d->pgraph;
    PGRAPHGLState* r = pg->gl_renderer_state;
    const char* part = color ? "colour" : "zeta";
    hwaddr dma_obj;
    const Surface* surface;
    SurfaceFormatInfo fmt;
    if (color) {
        unsigned f = pg->surface_shape.color_format;
        // Also keeps the table index in range; the test after it catches the empty rows in
        // between, such as format 2.
        if (f == 0 || f >= 11) fatal("nv2a: guest colour surface format 0x%x is not a surface format", f);
        fmt = kelvin_surface_color_format_gl_map[f];
        if (!fmt.bytes_per_pixel) fatal("nv2a: unimplemented color surface format 0x%x", f);
        dma_obj = pg->dma_color;
        surface = &pg->surface_color;
    } else {
        unsigned f = pg->surface_shape.zeta_format;
        if (f != 1 && f != 2) fatal("nv2a: guest zeta surface format 0x%x is not Z16 or Z24S8", f);
        fmt = pg->surface_shape.z_format ? kelvin_surface_zeta_float_format_gl_map[f]
                                         : kelvin_surface_zeta_fixed_format_gl_map[f];
        dma_obj = pg->dma_zeta;
        surface = &pg->surface_zeta;
    }

    DMAObject dma = nv_dma_load(d, dma_obj);
    if (dma.dma_class != NV_DMA_IN_MEMORY_CLASS)
        fatal("nv2a: guest %s surface DMA object %llx has class %x, not in-memory", part, (unsigned long long)dma_obj,
              dma.dma_class);
    if (dma.address & ~(kGuestRamLimit - 1))
        fatal("nv2a: guest %s surface DMA object at %llx lies outside guest RAM", part,
              (unsigned long long)dma.address);
    if (surface->pitch % fmt.bytes_per_pixel)
        fatal("nv2a: guest %s surface pitch %u is not a multiple of its %u-byte pixels", part, surface->pitch,
              fmt.bytes_per_pixel);
    // The range watched, hashed and written back must lie inside the DMA
    // object and inside guest RAM.
    uint64_t line = surface->pitch > (uint64_t)width * fmt.bytes_per_pixel ? surface->pitch
                                                                         : (uint64_t)width * fmt.bytes_per_pixel;
    // Uses the wider of pitch and pixel row, in 64 bits so the product cannot wrap at 32. For
    // 640x480 at 4 bytes and pitch 2560 this is 480 * 2560 = 1228800 bytes.
    uint64_t size = (uint64_t)height * line;
    // `limit` is the last valid offset, hence the + 1. Testing the offset first keeps the unsigned
    // subtraction from wrapping: with limit 0xFFFF and offset 0xF000, up to 0x1000 bytes fit.
    if (surface->offset > dma.limit || size > dma.limit + 1 - surface->offset)
        fatal("nv2a: guest %s surface at offset %llx, %llu bytes, runs past its DMA object (limit %llx)", part,
              (unsigned long long)surface->offset, (unsigned long long)size, (unsigned long long)dma.limit);
    if (dma.address + surface->offset + size > kGuestRamLimit)
        fatal("nv2a: guest %s surface at %llx, %llu bytes, runs past the end of guest RAM", part,
              (unsigned long long)(dma.address + surface->offset), (unsigned long long)size);

    // Fields not set below start at zero: no texture, no trap, not drawn, not cleared, and no
    // valid RAM hash.
    memset(entry, 0, sizeof *entry);
    // A zeta candidate takes the shape of the colour surface it is paired with, so bind_part
    // publishes the same clip rectangle for either part.
    entry->shape = (!color && r->color_binding) ? r->color_binding->shape : pg->surface_shape;
    entry->dma_addr = (uintptr_t)dma.address;
    entry->dma_len = (uintptr_t)dma.limit;
    entry->color = color;
    entry->swizzle = pg->surface_type == 2;
    entry->vram_addr = dma.address + surface->offset;
    entry->width = width;
    entry->height = height;
    entry->pitch = surface->pitch;
    entry->size = (size_t)size;
    // A new surface starts without contents of its own, so its first update has to load them from
    // guest RAM.
    entry->upload_pending = true;
    entry->frame_time = pg->frame_time;
    entry->draw_time = pg->draw_time;
    entry->fmt = fmt;
}

// Compares guest RAM with the hash kept on the surface. Without a valid hash the answer is false,
// which leads to an upload rather than to stale pixels. The hash runs over the full size, so
// callers ask only when the dirty bit was set.
static bool ram_unchanged(NV2AState* d, const SurfaceBinding* s)
{
    return s->ram_hash_valid && fast_hash(d->vram_ptr + s->vram_addr, s->size) == s->ram_hash;
}

// Both parts write the same surface_binding_dim, so the one bound last decides it.
static void bind_part(NV2AState* d, bool color, SurfaceBinding* s)
{
    PGRAPHState* pg = &d->pgraph;
    PGRAPHGLState* r = pg->gl_renderer_state;
    pg->surface_binding_dim.width = (int)s->width;
    pg->surface_binding_dim.height = (int)s->height;
    pg->surface_binding_dim.clip_x = (int)s->shape.clip_x;
    pg->surface_binding_dim.clip_y = (int)s->shape.clip_y;
    pg->surface_binding_dim.clip_width = (int)s->shape.clip_width;
    pg->surface_binding_dim.clip_height = (int)s->shape.clip_height;
    if (color) {
        // A zeta surface of the old size cannot stay beside the new colour surface. Marking it
        // dirty makes pgraph_gl_surface_update, which handles zeta second, unbind it and find
        // another.
        if (r->zeta_binding && (r->zeta_binding->width != s->width || r->zeta_binding->height != s->height))
            pg->surface_zeta.buffer_dirty = true;
        r->color_binding = s;
    } else {
        r->zeta_binding = s;
    }
}

static void log_surf_create(const PGRAPHState* pg, const SurfaceBinding* e, bool mem_dirty)
{
    // Unlike the parking switch, any non-empty value turns this on, "0" included.
    static const bool on = getenv("XB_SURF_LOG") && *getenv("XB_SURF_LOG");
    if (!on || !nv2a_take_log_slot(g_surf_logged, kSurfLogLimit)) return;
    logf("surf create %s clearing %d addr %08llx %ux%u pitch %u sz %d fmt %x memdirty %d | found %s %08llx %ux%u pitch "
         "%u sz %d",
         e->color ? "C" : "Z", (int)pg->clearing, (unsigned long long)e->vram_addr, e->width, e->height, e->pitch,
         (int)e->swizzle, e->color ? pg->surface_shape.color_format : pg->surface_shape.zeta_format, (int)mem_dirty,
         "-", 0ull, 0u, 0u, 0u, 0);
}

static void log_memdirty(const SurfaceBinding* e)
{
    static const bool on = getenv("XB_MEMDIRTY_LOG") && *getenv("XB_MEMDIRTY_LOG");
    if (!on || !nv2a_take_log_slot(g_memdirty_logged, kMemdirtyLogLimit)) return;
    logf("memdirty %s addr %08llx %ux%u pitch %u sz %d size %u frame %d", e->color ? "C" : "Z",
         (unsigned long long)e->vram_addr, e->width, e->height, e->pitch, (int)e->swizzle, (unsigned)e->size,
         e->frame_time);
}

// Whether an existing surface at the candidate's address can stand for it.
static bool surface_compatible(NV2AState* d, const SurfaceBinding* found, const SurfaceBinding* entry)
{
    PGRAPHState* pg = &d->pgraph;
    PGRAPHGLState* r = pg->gl_renderer_state;
    // The found surface may be larger: a 640x480 one can serve a 320x240 request of equal pitch
    // and format. A smaller one cannot, since drawing would run past its texture.
    bool compat = found->color == entry->color && found->fmt.gl_attachment == entry->fmt.gl_attachment &&
                  found->fmt.gl_internal_format == entry->fmt.gl_internal_format && found->pitch == entry->pitch &&
                  found->width >= entry->width && found->height >= entry->height;
    if (compat && found->swizzle != entry->swizzle) {
        // A layout change keeps the texture when it carries nothing the other
        // layout would misread: the old copy was all cleared, or a clear is
        // about to replace it. A clear of a swizzled surface over a linear one
        // gets a surface of its own instead.
        compat = !(entry->swizzle && pg->clearing) && (pg->clearing || found->cleared) &&
                 found->width == entry->width && found->height == entry->height;
    }
    if (compat && entry->color && (found->width > entry->width || found->height > entry->height) &&
        (pg->surface_shape.zeta_format == 1 || pg->surface_shape.zeta_format == 2)) {
        // A larger colour surface must not run into the zeta surface that
        // would be made at its size.
        SurfaceBinding zeta;
        populate_surface_binding_entry_sized(d, false, found->width, found->height, &zeta);
        compat = !ranges_overlap(found, &zeta);
    }
    // A zeta surface is held to the exact size of the bound colour surface, so being merely large
    // enough does not do here.
    if (compat && !entry->color && r->color_binding)
        compat = found->width == r->color_binding->width && found->height == r->color_binding->height;
    return compat;
}

// Looks for a parked surface equal to the candidate in address, layout, size, pitch and format,
// and makes it live again. The match on size is exact, unlike in surface_compatible.
static SurfaceBinding* restore_parked(NV2AState* d, const SurfaceBinding* e)
{
    PGRAPHGLState* r = d->pgraph.gl_renderer_state;
    for (SurfaceBinding* s = r->parked_surfaces.first; s; s = s->next) {
        if (s->vram_addr != e->vram_addr || s->color != e->color || s->swizzle != e->swizzle || s->width != e->width ||
            s->height != e->height || s->pitch != e->pitch || s->fmt.gl_internal_format != e->fmt.gl_internal_format ||
            s->fmt.gl_attachment != e->fmt.gl_attachment)
            continue;
        // Ends the search instead of moving on, as any other match would have the candidate's size
        // too and fail in the same way.
        if (!e->color && r->color_binding &&
            (s->width != r->color_binding->width || s->height != r->color_binding->height))
            return nullptr;
        // Has to come before the overlap sweep. The surface overlaps itself and is no
        // reinterpretation of itself, so the sweep would free it if it were still parked.
        list_remove(&r->parked_surfaces, s);
        invalidate_overlapping_surfaces(d, s);
        // Parking removed the trap, and without a new one title accesses to this memory would go
        // unnoticed.
        add_access_trap(d, s);
        list_append(&r->surfaces, s);
        g_sp_restore++;
        return s;
    }
    return nullptr;
}

static SurfaceBinding* create_surface(NV2AState* d, const SurfaceBinding* e, bool mem_dirty)
{
    PGRAPHState* pg = &d->pgraph;
    PGRAPHGLState* r = pg->gl_renderer_state;
    g_sp_create++;
    log_surf_create(pg, e, mem_dirty);
    unsigned scale = pg->surface_scale_factor;
    GLuint tex;
    glGenTextures(1, &tex);
    pgraph_gl_invalidate_texture_bindings(r);
    glBindTexture(GL_TEXTURE_2D, tex);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_BASE_LEVEL, 0);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAX_LEVEL, 0);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    // Allocates storage without contents, at the scaled size: 640x480 at scale 2 becomes 1280x960.
    // A zero dimension is raised to 1 so that the texture still has an image to attach.
    glTexImage2D(GL_TEXTURE_2D, 0, e->fmt.gl_internal_format, (GLsizei)(scale * (e->width ? e->width : 1)),
                 (GLsizei)(scale * (e->height ? e->height : 1)), 0, e->fmt.gl_format, e->fmt.gl_type, nullptr);
    // The caller has already reused, parked or dropped whatever was at this address, so a hit
    // means pgraph_gl_surface_get's one-answer rule has been broken.
    if (pgraph_gl_surface_get(d, e->vram_addr)) fatal("nv2a: two live surfaces at %llx", (unsigned long long)e->vram_addr);
    // Done before the new surface joins the live list, where it would match its own range and be
    // dropped.
    invalidate_overlapping_surfaces(d, e);
    SurfaceBinding* s = (SurfaceBinding*)malloc(sizeof *s);
    if (!s) abort();
    *s = *e;
    s->gl_buffer = tex;
    add_access_trap(d, s);
    list_append(&r->surfaces, s);
    return s;
}

// Brings one part up to date. Without `upload` it merely settles the part's draw_dirty flag. With
// it, the candidate is matched in turn against the live surface at its address, then the parked
// ones, and a new surface is created when neither fits.
static void update_surface_part(NV2AState* d, bool upload, bool color)
{
    ProfScope scope(PS_SURF_PART);
    PGRAPHState* pg = &d->pgraph;
    PGRAPHGLState* r = pg->gl_renderer_state;
    Surface* part = color ? &pg->surface_color : &pg->surface_zeta;

    unsigned width, height;
    part_dimensions(pg, color, &width, &height);
    SurfaceBinding entry;
    populate_surface_binding_entry_sized(d, color, width, height, &entry);
    bool mem_dirty;
    {
        ProfScope memcheck(PS_SURF_MEMCHECK);
        mem_dirty = memory_region_test_and_clear_dirty(d->vram, entry.vram_addr, entry.size, DIRTY_MEMORY_NV2A);
    }

    if (!upload) {
        if (part->draw_dirty) {
            part->write_enabled_cache = false;
            part->draw_dirty = false;
        }
        return;
    }
    // The part's setup and the memory below it are both unchanged, so the current binding stands.
    if (!part->buffer_dirty && !mem_dirty) return;

    g_sp_rebind++;
    g_dwp_flags |= DWP_SURF_UPLOAD;
    g_sp_memdirty += mem_dirty;
    if (mem_dirty) log_memdirty(&entry);
    pgraph_gl_unbind_surface(d, color);

    SurfaceBinding* found = pgraph_gl_surface_get(d, entry.vram_addr);
    if (found) {
        // The surface at this address may be serving as the other part. Releasing it there first
        // keeps pgraph_gl_surface_invalidate from finding it bound to a part that is not marked
        // dirty.
        if (color && r->zeta_binding == found) pgraph_gl_unbind_surface(d, false);
        if (!color && r->color_binding == found) pgraph_gl_unbind_surface(d, true);
        if (surface_compatible(d, found, &entry)) {
            // A dirty bit says that memory was touched, not that it changed. If the hash still
            // matches, the texture is kept and the upload saved.
            bool unchanged = mem_dirty && ram_unchanged(d, found);
            if (unchanged) g_sp_falsedirty++;
            // Or-ing keeps an upload already requested by surface_access_callback, even when this
            // check finds nothing new.
            found->upload_pending |= mem_dirty && !unchanged;
        } else {
            if (parking_enabled() && surfaces_reinterpret(found, &entry)) {
                surface_park(d, found);
            } else {
                // Writing back before dropping puts the drawing into guest RAM, from which the
                // replacement surface loads.
                pgraph_gl_surface_download_if_dirty(d, found);
                pgraph_gl_surface_invalidate(d, found);
            }
            found = nullptr;
        }
    }
    // Tried only once the address has no live surface, because a restored surface goes onto the
    // live list and that list holds one surface per address.
    if (!found && parking_enabled()) {
        found = restore_parked(d, &entry);
        if (found) {
            bool unchanged = mem_dirty && ram_unchanged(d, found);
            if (unchanged) g_sp_falsedirty++;
            found->upload_pending |= mem_dirty && !unchanged;
        }
    }
    if (found) {
        bind_part(d, color, found);
        // A reused colour surface can be larger than requested. If 640x480 serves a 320x240
        // request, zeta must be looked up again so that it is chosen at 640x480.
        if (color) pg->surface_zeta.buffer_dirty = true;
    } else {
        bind_part(d, color, create_surface(d, &entry, mem_dirty));
    }
    SurfaceBinding* bound = color ? r->color_binding : r->zeta_binding;
    // fb_attach_surface works on the bound framebuffer, and surface work before this point may
    // have left another one bound.
    glBindFramebuffer(GL_FRAMEBUFFER, r->gl_framebuffer);
    fb_attach_surface(bound);
    part->buffer_dirty = false;
}

// Runs after the caller has refreshed frame_time on the bound surfaces, so their age is 0 and they
// are not candidates. Parked surfaces are freed as they are; live ones are written back first.
static void evict_old_surfaces(NV2AState* d)
{
    PGRAPHState* pg = &d->pgraph;
    PGRAPHGLState* r = pg->gl_renderer_state;
    for (SurfaceBinding *s = r->parked_surfaces.first, *next; s; s = next) {
        next = s->next;
        if (pg->frame_time - s->frame_time <= kEvictAfterFrames) continue;
        list_remove(&r->parked_surfaces, s);
        free_surface(s);
    }
    for (SurfaceBinding *s = r->surfaces.first, *next; s; s = next) {
        next = s->next;
        if (pg->frame_time - s->frame_time <= kEvictAfterFrames) continue;
        pgraph_gl_surface_download_if_dirty(d, s);
        unbind_if_bound(d, s);
        pgraph_gl_surface_invalidate(d, s);
    }
}

void pgraph_gl_surface_update(NV2AState* d, bool upload, bool color_write, bool zeta_write)
{
    ProfScope scope(PS_SURFACE_UPDATE);
    PGRAPHState* pg = &d->pgraph;
    PGRAPHGLState* r = pg->gl_renderer_state;
    pg->surface_shape.z_format = (pg->regs_[NV_PGRAPH_SETUPRASTER] & kPgraphSetupRasterZFormat) ? 1 : 0;
    // A clear counts as a write whatever the write masks say, so its target surface gets bound.
    color_write = color_write && (pg->clearing || color_write_enabled(pg));
    zeta_write = zeta_write && (pg->clearing || zeta_write_enabled(pg));

    if (upload) {
        // Compares raw bytes, so z_format has to be refreshed above before this point. A shape
        // with both formats zero is ignored and leaves the current surfaces in place.
        if (memcmp(&pg->surface_shape, &pg->last_surface_shape, sizeof(SurfaceShape)) != 0 &&
            (pg->surface_shape.color_format || pg->surface_shape.zeta_format)) {
            pg->last_surface_shape = pg->surface_shape;
            pg->surface_color.buffer_dirty = true;
            pg->surface_zeta.buffer_dirty = true;
        }
        // Colour goes before zeta because the colour surface sets the zeta size. The zeta flag is
        // tested only after the colour step, which may have raised it.
        if (pg->surface_color.buffer_dirty) pgraph_gl_unbind_surface(d, true);
        if (color_write) update_surface_part(d, true, true);
        if (pg->surface_zeta.buffer_dirty) pgraph_gl_unbind_surface(d, false);
        if (zeta_write) update_surface_part(d, true, false);
        pg->draw_time++;
    } else {
        if ((color_write || pg->surface_color.write_enabled_cache) && pg->surface_color.draw_dirty)
            update_surface_part(d, false, true);
        if ((zeta_write || pg->surface_zeta.write_enabled_cache) && pg->surface_zeta.draw_dirty)
            update_surface_part(d, false, false);
    }

    for (SurfaceBinding* s : {r->color_binding, r->zeta_binding}) {
        if (!s) continue;
        s->frame_time = pg->frame_time;
        if (upload) {
            pgraph_gl_upload_surface_data(d, s, false);
            s->draw_time = pg->draw_time;
            // A surface kept across a layout change still carries the old flag; from here it
            // follows the current layout.
            s->swizzle = pg->surface_type == 2;
        }
    }
    if (r->color_binding && r->zeta_binding &&
        (r->color_binding->width != r->zeta_binding->width || r->color_binding->height != r->zeta_binding->height))
        fatal("nv2a: bound colour %ux%u and zeta %ux%u surfaces differ in size", r->color_binding->width,
              r->color_binding->height, r->zeta_binding->width, r->zeta_binding->height);
    // Must follow the loop above, which renews frame_time; otherwise a bound surface that had not
    // been updated for a while could be dropped here.
    evict_old_surfaces(d);
    // Comes last, when it is settled which parts ended up without a surface.
    fb_flush_pending(d);
}

// Records that a draw or clear hit the bound surfaces. A part counts only if its write masks let
// something through, so a depth-only draw does not mark colour for write-back.
void pgraph_gl_set_surface_dirty(PGRAPHState* pg, bool color, bool zeta)
{
    PGRAPHGLState* r = pg->gl_renderer_state;
    color = color && color_write_enabled(pg);
    zeta = zeta && zeta_write_enabled(pg);
    pg->surface_color.draw_dirty |= color;
    pg->surface_zeta.draw_dirty |= zeta;
    bool marked = false;
    if (r->color_binding && color) {
        r->color_binding->draw_dirty = true;
        r->color_binding->frame_time = pg->frame_time;
        // Ordinary drawing replaces the plain cleared contents, and surface_compatible relies on
        // this flag when it lets a surface change layout.
        r->color_binding->cleared = false;
        marked = true;
    }
    if (r->zeta_binding && zeta) {
        r->zeta_binding->draw_dirty = true;
        r->zeta_binding->frame_time = pg->frame_time;
        r->zeta_binding->cleared = false;
        marked = true;
    }
    // Memory under a drawn surface must trap from now on: whatever the title
    // can see next (a semaphore, a notification, a report) may lead it to read
    // that memory, and only the trap writes the drawing back first.
    if (marked) nv2a_arm_access_callbacks();
}

// Title threads: a title access to memory under surfaces.
static void surface_access_callback(void* opaque, MemoryRegion* mr, hwaddr addr, hwaddr len, bool write)
{
    NV2AState* d = (NV2AState*)opaque;
    PGRAPHState* pg = &d->pgraph;
    bool download = false;
    // Guards the surface lists, which are walked here on a title thread.
    os_mutex_lock(&pg->lock);
    PGRAPHGLState* r = pg->gl_renderer_state;
    for (SurfaceBinding* s = r->surfaces.first; s; s = s->next) {
        if (!(s->vram_addr < addr + len && addr < s->vram_addr + s->size)) continue;
        // Reading memory under a surface that was not drawn needs no wait, since guest RAM already
        // holds the right bytes.
        if (s->draw_dirty) {
            s->download_pending = true;
            download = true;
        }
        // The title is about to change this memory, so the texture has to be loaded again before
        // its next use.
        if (write) s->upload_pending = true;
    }
    if (write) {
        // Parked surfaces have no trap of their own. Marking them makes a later restore load the
        // new bytes instead of showing the old picture.
        for (SurfaceBinding* s = r->parked_surfaces.first; s; s = s->next)
            if (s->vram_addr < addr + len && addr < s->vram_addr + s->size) s->upload_pending = true;
    }
    // Released before the wait below, so the thread that carries out the downloads can take the
    // lock.
    os_mutex_unlock(&pg->lock);
    if (!download) return;
    os_mutex_lock(&d->pfifo.lock);
    // Reset before the request is raised. Afterwards it could erase the completion of this very
    // request and leave the title thread waiting for good.
    os_event_reset(&r->downloads_complete);
    r->downloads_pending = true;
    pfifo_kick(d);
    os_mutex_unlock(&d->pfifo.lock);
    os_event_wait(&r->downloads_complete);
}

// Serves the request raised by surface_access_callback. The flag is cleared and the event set
// after the last surface, so a title thread wakes only once the walk is complete.
void pgraph_gl_process_pending_downloads(NV2AState* d)
{
    PGRAPHGLState* r = d->pgraph.gl_renderer_state;
    for (SurfaceBinding* s = r->surfaces.first; s; s = s->next) pgraph_gl_surface_download(d, s, false);
    r->downloads_pending = false;
    os_event_set(&r->downloads_complete);
}

// Writes back the drawn live surfaces, bound or not, and then wakes the caller waiting in
// request_and_wait. Parked surfaces are not visited.
void pgraph_gl_download_dirty_surfaces(NV2AState* d)
{
    PGRAPHGLState* r = d->pgraph.gl_renderer_state;
    for (SurfaceBinding* s = r->surfaces.first; s; s = s->next) pgraph_gl_surface_download_if_dirty(d, s);
    r->download_dirty_surfaces_pending = false;
    os_event_set(&r->dirty_surfaces_download_complete);
}

// Discards live and parked surfaces alike with no write-back; drawing that must survive has to be
// downloaded beforehand.
static void flush_surfaces(NV2AState* d)
{
    PGRAPHState* pg = &d->pgraph;
    PGRAPHGLState* r = pg->gl_renderer_state;
    pg->surface_color.draw_dirty = false;
    pg->surface_zeta.draw_dirty = false;
    // A zeroed shape differs from any shape with a format set, so the next upload update marks
    // both parts dirty and looks their surfaces up afresh.
    memset(&pg->last_surface_shape, 0, sizeof pg->last_surface_shape);
    // Unbinding first means the invalidate calls below meet no bound surface and cannot hit their
    // fatal checks.
    pgraph_gl_unbind_surface(d, true);
    pgraph_gl_unbind_surface(d, false);
    while (SurfaceBinding* s = r->surfaces.first) pgraph_gl_surface_invalidate(d, s);
    while (SurfaceBinding* s = r->parked_surfaces.first) {
        list_remove(&r->parked_surfaces, s);
        free_surface(s);
    }
}

void pgraph_gl_surface_flush(NV2AState* d)
{
    PGRAPHState* pg = &d->pgraph;
    PGRAPHGLState* r = pg->gl_renderer_state;
    // Read before the flush, which clears both bindings.
    bool bound = r->color_binding || r->zeta_binding;
    flush_surfaces(d);
    // Takes effect between dropping the old surfaces and making new ones, so surfaces of two
    // scales never exist side by side.
    pgraph_gl_reload_surface_scale_factor(pg);
    if (bound) pgraph_gl_surface_update(d, true, true, true);
}

void pgraph_gl_reload_surface_scale_factor(PGRAPHState* pg)
{
    int s = g_config.display.quality.surface_scale;
    // Zero and negative settings become 1, so texture sizes are never multiplied by 0.
    pg->surface_scale_factor = s > 1 ? (uint32_t)s : 1;
}

unsigned pgraph_gl_get_surface_scale_factor(NV2AState* d) { return d->pgraph.surface_scale_factor; }

// One request to the PFIFO thread: the flag is set under the PGRAPH lock, the
// thread kicked under the PFIFO lock, and the caller waits for the event.
static void request_and_wait(NV2AState* d, bool* flag, OsEvent* done)
{
    os_mutex_lock(&d->pgraph.lock);
    // A signal left over from an earlier request would end the wait at once, so the event is reset
    // before the flag goes up.
    os_event_reset(done);
    *flag = true;
    os_mutex_unlock(&d->pgraph.lock);
    os_mutex_lock(&d->pfifo.lock);
    pfifo_kick(d);
    os_mutex_unlock(&d->pfifo.lock);
    os_event_wait(done);
}

// Blocks until the PFIFO thread has served two requests in turn, so it must not be called on that
// thread or with the PGRAPH or PFIFO lock held.
void pgraph_gl_set_surface_scale_factor(NV2AState* d, unsigned scale)
{
    PGRAPHState* pg = &d->pgraph;
    PGRAPHGLState* r = pg->gl_renderer_state;
    // Stored ahead of the requests because pgraph_gl_surface_flush rereads the setting; the factor
    // in use stays the old one until then.
    g_config.display.quality.surface_scale = scale > 1 ? (int)scale : 1;
    os_mutex_lock(&d->pfifo.lock);
    d->pfifo.halt = true;
    os_mutex_unlock(&d->pfifo.lock);
    // Everything drawn goes back to guest RAM at the old scale, then every
    // surface is dropped and made again at the new one.
    request_and_wait(d, &r->download_dirty_surfaces_pending, &r->dirty_surfaces_download_complete);
    // Has to be the second request: flushing discards the textures, and with them any drawing not
    // yet in guest RAM.
    request_and_wait(d, &pg->flush_pending, &pg->flush_complete);
    os_mutex_lock(&d->pfifo.lock);
    d->pfifo.halt = false;
    pfifo_kick(d);
    os_mutex_unlock(&d->pfifo.lock);
}

void pgraph_gl_init_surfaces(PGRAPHState* pg)
{
    PGRAPHGLState* r = pg->gl_renderer_state;
    pgraph_gl_reload_surface_scale_factor(pg);
    glGenFramebuffers(1, &r->gl_framebuffer);
    glBindFramebuffer(GL_FRAMEBUFFER, r->gl_framebuffer);
    // The new framebuffer has nothing attached, so records from an earlier one must not suppress
    // the first attaches.
    fb_forget_attachments();
    r->surfaces = {};
    r->parked_surfaces = {};
    r->downloads_pending = false;
    os_event_init(&r->downloads_complete, false);
    os_event_init(&r->dirty_surfaces_download_complete, false);
    pgraph_gl_init_surface_transfers(pg);
    nv2a_stats_register_counter(NV2A_STAT_SP_REBIND, take_rebind);
    nv2a_stats_register_counter(NV2A_STAT_SP_MEMDIRTY, take_memdirty);
    nv2a_stats_register_counter(NV2A_STAT_SP_FALSEDIRTY, take_falsedirty);
    nv2a_stats_register_counter(NV2A_STAT_SP_CREATE, take_create);
    nv2a_stats_register_counter(NV2A_STAT_SP_PARK, take_park);
    nv2a_stats_register_counter(NV2A_STAT_SP_RESTORE, take_restore);
}

void pgraph_gl_finalize_surfaces(PGRAPHState* pg)
{
    PGRAPHGLState* r = pg->gl_renderer_state;
    // Throws away drawing that has not been written back, and frees the textures before the
    // framebuffer they may be attached to.
    flush_surfaces(device_of(pg));
    glDeleteFramebuffers(1, &r->gl_framebuffer);
    r->gl_framebuffer = 0;
    pgraph_gl_finalize_surface_transfers(pg);
}
