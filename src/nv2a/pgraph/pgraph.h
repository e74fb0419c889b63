// PGRAPH, the NV2A's graphics engine: its state record, register block,
// method dispatch and the operation table through which it drives a renderer.
// Free of <windows.h> and of any GL type.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>

#include "nv2a/compat/nv2a_compat.h"
#include "nv2a/pgraph/pgraph_regs.h"

struct NV2AState;
struct PGRAPHState;
struct PGRAPHGLState;

// What the renderer's start-up probe found: the order in which the host
// driver hands a triangle's vertices to a geometry shader (0, 1 or 2), for
// separate triangles, the even and odd triangles of a strip, and fans.
struct GPUProperties {
    struct {
        int16_t tri;
        int16_t tri_strip0;
        int16_t tri_strip1;
        int16_t tri_fan;
    } geom_shader_winding;
};

// PGRAPH control registers, by byte offset; the 3D state registers are in
// pgraph_regs.h.
enum {
    NV_PGRAPH_INTR = 0x100,  // bit 12 context switch, bit 20 error/notification
    NV_PGRAPH_NSOURCE = 0x108,
    NV_PGRAPH_INTR_EN = 0x140,
    NV_PGRAPH_CTX_CONTROL = 0x144,
    NV_PGRAPH_CTX_USER = 0x148,
    NV_PGRAPH_CTX_SWITCH1 = 0x14C,  // .. 0x15C: the current subchannel's object
    NV_PGRAPH_CTX_CACHE1 = 0x160,   // one word per subchannel
    NV_PGRAPH_CTX_CACHE2 = 0x180,
    NV_PGRAPH_CTX_CACHE3 = 0x1A0,
    NV_PGRAPH_CTX_CACHE4 = 0x1C0,
    NV_PGRAPH_CTX_CACHE5 = 0x1E0,
    NV_PGRAPH_TRAPPED_ADDR = 0x704,
    NV_PGRAPH_TRAPPED_DATA = 0x708,
    NV_PGRAPH_SURFACE = 0x710,
    NV_PGRAPH_INCREMENT = 0x71C,
    NV_PGRAPH_FIFO = 0x720,
    NV_PGRAPH_RDI_INDEX = 0x750,
    NV_PGRAPH_RDI_DATA = 0x754,
    NV_PGRAPH_CHANNEL_CTX_POINTER = 0x784,
    NV_PGRAPH_CHANNEL_CTX_TRIGGER = 0x788,
    NV_PGRAPH_PATTERN_SHAPE = 0xB10,
};
constexpr uint32_t kPgraphIntrContextSwitch = 1u << 12;
constexpr uint32_t kPgraphIntrError = 1u << 20;
constexpr uint32_t kPgraphCtxControlChidValid = 1u << 16;
constexpr unsigned kPgraphCtxUserChidShift = 24;
constexpr uint32_t kPgraphCtxUserChidMask = 0x1Fu << 24;
constexpr uint32_t kPgraphFifoAccess = 1u << 0;
constexpr uint32_t kPgraphIncrementReadBuffer = 1u << 1;
// Surface/flip register fields.
constexpr unsigned kPgraphSurfaceWriteShift = 20;
constexpr unsigned kPgraphSurfaceReadShift = 24;
constexpr unsigned kPgraphSurfaceModuloShift = 28;

static inline unsigned pgraph_surface_field(uint32_t surface, unsigned shift) { return (surface >> shift) & 7; }

struct ContextSurfaces2DState {
    hwaddr object_instance;
    hwaddr dma_image_source;
    hwaddr dma_image_dest;
    uint32_t color_format;
    uint32_t source_pitch, dest_pitch;
    hwaddr source_offset, dest_offset;
};

struct ImageBlitState {
    hwaddr object_instance;
    hwaddr context_surfaces;
    uint32_t operation;
    uint32_t in_x, in_y;
    uint32_t out_x, out_y;
    uint32_t width, height;
};

struct KelvinState {
    hwaddr object_instance;
};

struct BetaState {
    hwaddr object_instance;
    uint32_t beta;
};

struct Surface {
    bool draw_dirty;
    bool buffer_dirty;
    bool write_enabled_cache;
    uint32_t pitch;
    hwaddr offset;
};

struct SurfaceShape {
    uint32_t z_format;
    uint32_t color_format;
    uint32_t zeta_format;
    uint32_t log_width, log_height;
    uint32_t clip_x, clip_y;
    uint32_t clip_width, clip_height;
    uint32_t anti_aliasing;
};

struct VertexAttribute {
    bool dma_select;
    hwaddr offset;
    uint32_t inline_array_offset;
    float inline_value[4];
    uint32_t format;
    uint32_t size;
    uint32_t count;
    uint32_t stride;
    bool needs_conversion;
    float* inline_buffer;
    bool inline_buffer_populated;
};

constexpr int NV2A_VERTEXSHADER_ATTRIBUTES = 16;
constexpr int NV2A_MAX_BATCH_LENGTH = 0x7FFFF;
constexpr int NV2A_MAX_TRANSFORM_PROGRAM_LENGTH = 136;
constexpr int NV2A_VERTEXSHADER_CONSTANTS = 192;
constexpr int NV2A_LTCTXA_COUNT = 26;
constexpr int NV2A_LTCTXB_COUNT = 52;
constexpr int NV2A_LTC1_COUNT = 20;
constexpr int NV2A_MAX_LIGHTS = 8;
constexpr int NV2A_MAX_DRAW_ARRAYS = 1250;
constexpr int NV2A_PGRAPH_REGS = 0x2000;  // entries, one per byte offset

enum PGRAPHRendererSwitchPhase {
    PGRAPH_RENDERER_SWITCH_PHASE_IDLE = 0,
    PGRAPH_RENDERER_SWITCH_PHASE_STARTED = 1,
    PGRAPH_RENDERER_SWITCH_PHASE_CPU_WAITING = 2,
};

struct PGRAPHRenderer;

struct PGRAPHState {
    OsMutex lock;
    OsMutex renderer_lock;

    uint32_t pending_interrupts;
    uint32_t enabled_interrupts;

    int frame_time;
    int draw_time;

    ContextSurfaces2DState context_surfaces_2d;
    ImageBlitState image_blit;
    KelvinState kelvin;
    BetaState beta;

    hwaddr dma_color, dma_zeta;
    Surface surface_color, surface_zeta;
    uint32_t surface_type;
    SurfaceShape surface_shape;
    SurfaceShape last_surface_shape;
    struct {
        int clip_x, clip_width, clip_y, clip_height;
        int width, height;
    } surface_binding_dim;
    bool ui_stage0_is_surface;
    float ui_squash_value;

    hwaddr dma_a, dma_b;
    bool texture_dirty[4];
    bool texture_matrix_enable[4];
    hwaddr dma_state;
    hwaddr dma_notifies;
    hwaddr dma_semaphore;
    hwaddr dma_report;
    hwaddr report_offset;
    bool zpass_pixel_count_enable;
    hwaddr dma_vertex_a, dma_vertex_b;

    uint32_t primitive_mode;

    bool enable_vertex_program_write;
    uint32_t vertex_state_shader_v0[4];
    uint32_t program_data[NV2A_MAX_TRANSFORM_PROGRAM_LENGTH][4];
    bool program_data_dirty;
    uint32_t vsh_constants[NV2A_VERTEXSHADER_CONSTANTS][4];
    bool vsh_constants_dirty[NV2A_VERTEXSHADER_CONSTANTS];
    uint32_t ltctxa[NV2A_LTCTXA_COUNT][4];
    bool ltctxa_dirty[NV2A_LTCTXA_COUNT];
    uint32_t ltctxb[NV2A_LTCTXB_COUNT][4];
    bool ltctxb_dirty[NV2A_LTCTXB_COUNT];
    uint32_t ltc1[NV2A_LTC1_COUNT][4];
    bool ltc1_dirty[NV2A_LTC1_COUNT];
    float material_alpha;
    float light_infinite_half_vector[NV2A_MAX_LIGHTS][3];
    float light_infinite_direction[NV2A_MAX_LIGHTS][3];
    float light_local_position[NV2A_MAX_LIGHTS][3];
    float light_local_attenuation[NV2A_MAX_LIGHTS][3];
    float specular_params[6];
    float specular_power;
    float specular_params_back[6];
    float specular_power_back;
    float point_params[8];

    VertexAttribute vertex_attributes[NV2A_VERTEXSHADER_ATTRIBUTES];
    uint16_t compressed_attrs;
    uint16_t uniform_attrs;
    uint16_t swizzle_attrs;
    uint32_t inline_array_length;
    uint32_t inline_array[NV2A_MAX_BATCH_LENGTH];
    uint32_t inline_elements_length;
    uint32_t inline_elements[NV2A_MAX_BATCH_LENGTH];
    uint64_t hle_vertex_resources[NV2A_VERTEXSHADER_ATTRIBUTES];
    uint32_t hle_vertex_offsets[NV2A_VERTEXSHADER_ATTRIBUTES];
    bool hle_indexed_draw_active;
    uint32_t inline_buffer_length;
    uint32_t draw_arrays_length;
    uint32_t draw_arrays_min_start;
    uint32_t draw_arrays_max_count;
    int32_t draw_arrays_start[NV2A_MAX_DRAW_ARRAYS];
    int32_t draw_arrays_count[NV2A_MAX_DRAW_ARRAYS];
    bool draw_arrays_prevent_connect;

    uint32_t regs_[NV2A_PGRAPH_REGS];
    uint32_t regs_dirty[64];  // one bit per 32-bit register

    bool clearing;
    bool waiting_for_nop;
    bool waiting_for_flip;
    bool waiting_for_context_switch;
    bool flush_pending;
    OsEvent flush_complete;
    bool sync_pending;
    OsEvent sync_complete;
    bool framebuffer_in_use;
    OsCond framebuffer_released;
    PGRAPHRendererSwitchPhase renderer_switch_phase;
    OsEvent renderer_switch_complete;
    uint32_t surface_scale_factor;
    uint8_t* scale_buf;
    const PGRAPHRenderer* renderer;
    union {
        void* null_renderer_state;
        PGRAPHGLState* gl_renderer_state;
        void* vk_renderer_state;
    };
};

// The renderer's operations in their fixed slot order; d is the device.
struct PGRAPHRendererOps {
    void (*early_context_init)(void);
    void (*init)(NV2AState* d, Error** errp);
    void (*finalize)(NV2AState* d);
    void (*clear_report_value)(NV2AState* d);
    void (*clear_surface)(NV2AState* d, uint32_t parameter);
    void (*draw_begin)(NV2AState* d);
    void (*draw_end)(NV2AState* d);
    void (*flip_stall)(NV2AState* d);
    void (*flush_draw)(NV2AState* d);
    void (*get_report)(NV2AState* d, uint32_t parameter);
    void (*image_blit)(NV2AState* d);
    void (*pre_savevm_trigger)(NV2AState* d);
    void (*pre_savevm_wait)(NV2AState* d);
    void (*pre_shutdown_trigger)(NV2AState* d);
    void (*pre_shutdown_wait)(NV2AState* d);
    void (*process_pending)(NV2AState* d);
    void (*process_pending_reports)(NV2AState* d);
    void (*surface_flush)(NV2AState* d);
    void (*surface_update)(NV2AState* d, bool upload, bool color_write, bool zeta_write);
    void (*set_surface_scale_factor)(NV2AState* d, unsigned scale);
    unsigned (*get_surface_scale_factor)(NV2AState* d);
    int (*get_framebuffer_surface)(NV2AState* d);
    void (*release_framebuffer_surface)(NV2AState* d);
    GPUProperties* (*get_gpu_properties)(void);
};
static_assert(sizeof(PGRAPHRendererOps) == 24 * sizeof(void*), "the renderer has 24 operation slots");

struct PGRAPHRenderer {
    CONFIG_DISPLAY_RENDERER type;
    const char* name;
    PGRAPHRendererOps ops;
};

// Stores the renderer in its type's slot; called from a static constructor.
void pgraph_renderer_register(const PGRAPHRenderer* renderer);
// The renderer registered for a type, or null.
const PGRAPHRenderer* pgraph_renderer_for(int type);
// Empties the registry; for tests that register renderers of their own.
void pgraph_renderer_registry_clear();

void pgraph_init(NV2AState* d);
// Releases what pgraph_init allocated. The one device lives for the process;
// tests make and drop devices of their own.
void pgraph_destroy(NV2AState* d);
// Chooses the renderer and lets every registered one create its contexts;
// on the main thread before the window's own context exists.
void nv2a_context_init();
// First thing on the PFIFO thread: starts the renderer (fatal when it cannot).
void pgraph_init_thread(NV2AState* d);

uint64_t pgraph_read(void* opaque, hwaddr addr, unsigned size);
void pgraph_write(void* opaque, hwaddr addr, uint64_t val, unsigned size);

// Executes one method; returns the words consumed (at least 1). `parameters`
// points at `parameter` in the push buffer; up to `num_words_available` words
// of the burst may be consumed and up to `max_lookahead_words` read.
int pgraph_method(NV2AState* d, unsigned subchannel, unsigned method, uint32_t parameter, uint32_t* parameters,
                  size_t num_words_available, size_t max_lookahead_words, bool inc);
// With the PGRAPH lock held.
void pgraph_context_switch(NV2AState* d, unsigned channel_id);
void pgraph_process_pending(NV2AState* d);
void pgraph_process_pending_reports(NV2AState* d);
// Whether the renderer asks the PFIFO thread to wake every millisecond for
// occlusion reports; null (the default) means never.
extern bool (*g_pgraph_reports_pending)(NV2AState* d);

// The window loop's display hand-off; always paired.
int nv2a_get_framebuffer_surface();
void nv2a_release_framebuffer_surface();

void nv2a_trace_unhandled_method(uint32_t subchannel, uint32_t graphics_class, uint32_t method, uint32_t parameter);

// Draw-packet tokens in no-operation methods go to this consumer, which runs
// the packet and returns true when it knows the token. None: every token is
// unknown.
void pgraph_set_packet_consumer(bool (*consume)(uint32_t token));

// Changed-register map.
static inline bool pgraph_is_reg_dirty(const PGRAPHState* pg, unsigned addr)
{
    unsigned bit = (addr >> 2) & 0x7FF;
    return (pg->regs_dirty[bit >> 5] >> (bit & 31)) & 1;
}
static inline void pgraph_mark_reg_dirty(PGRAPHState* pg, unsigned addr)
{
    unsigned bit = (addr >> 2) & 0x7FF;
    pg->regs_dirty[bit >> 5] |= 1u << (bit & 31);
}
void pgraph_clear_dirty_reg_map(PGRAPHState* pg);

static inline uint32_t pgraph_reg_r(const PGRAPHState* pg, unsigned addr) { return pg->regs_[addr]; }
// Stores a register, marking it changed when its value differs.
static inline void pgraph_reg_w(PGRAPHState* pg, unsigned addr, uint32_t val)
{
    if (pg->regs_[addr] != val) {
        pg->regs_[addr] = val;
        pgraph_mark_reg_dirty(pg, addr);
    }
}
// Replaces the bits of `mask` in a register.
static inline void pgraph_reg_field_w(PGRAPHState* pg, unsigned addr, uint32_t mask, uint32_t bits)
{
    pgraph_reg_w(pg, addr, (pg->regs_[addr] & ~mask) | (bits & mask));
}
// Stores `value` into the field `mask` selects (pgraph_regs.h), or sets and
// clears a one-bit field.
static inline void pgraph_reg_set_field(PGRAPHState* pg, unsigned addr, uint32_t mask, uint32_t value)
{
    pgraph_reg_field_w(pg, addr, mask, pgraph_field_bits(mask, value));
}
static inline void pgraph_reg_set_flag(PGRAPHState* pg, unsigned addr, uint32_t mask, bool on)
{
    pgraph_reg_field_w(pg, addr, mask, on ? mask : 0);
}

// Vertex constants seen through the RDI window.
uint32_t pgraph_rdi_read(PGRAPHState* pg, unsigned select, unsigned address);
void pgraph_rdi_write(PGRAPHState* pg, unsigned select, unsigned address, uint32_t val);

// The parameters of every method handler (MethodFunc).
#define PGRAPH_METHOD_ARGS                                                                                     \
    NV2AState *d, PGRAPHState *pg, unsigned subchannel, unsigned method, uint32_t parameter, uint32_t *parameters, \
        size_t num_words_available, size_t *num_words_consumed, bool inc
typedef void (*MethodFunc)(PGRAPH_METHOD_ARGS);

struct KelvinMethodInfo {
    uint32_t base;  // first method of the method's array, or the method itself
    const char* name;
    MethodFunc handler;  // null: not a Kelvin method
};
extern const std::array<KelvinMethodInfo, 2048> pgraph_kelvin_methods;

// The renderer's operations; an empty table while none is in use.
const PGRAPHRendererOps* pgraph_renderer_ops(NV2AState* d);

// Whether handlers take the rest of an increasing burst in one call; off when
// XB_NO_BULK_METHODS is set (read once), so that every word goes through the
// dispatcher on its own. The setter is for tests that compare both ways.
bool pgraph_bulk_methods();
void pgraph_set_bulk_methods(bool on);
// The words of this call that a bulk handler applies: up to the end of the
// method's array in an increasing burst, else 1.
size_t pgraph_array_run(unsigned method, size_t num_words_available, bool inc);
// Applies each of those words as its own method through `word` and consumes
// them.
void pgraph_apply_array_run(PGRAPHState* pg, unsigned method, const uint32_t* parameters, size_t num_words_available,
                            size_t* num_words_consumed, bool inc, void (*word)(PGRAPHState* pg, unsigned method,
                                                                                uint32_t p));

// Clear values decoded by the current surface formats.
void pgraph_get_clear_color(PGRAPHState* pg, float rgba[4]);
void pgraph_get_clear_depth_stencil_value(PGRAPHState* pg, float* depth, int* stencil);
// Writes a 16-byte z-pass report at the parameter's offset in the report DMA
// object; a report that would not lie wholly inside it is dropped.
void pgraph_write_zpass_pixel_cnt_report(NV2AState* d, uint32_t parameter, uint32_t result);
// An exponent for the shader generator from the six specular parameters the
// title computed for the hardware.
float reconstruct_specular_power(const float p[6]);
