// Program binding for the OpenGL renderer: the binding cache of linked
// programs keyed by the whole shader state, the module cache of compiled
// stages, linking, and the uniforms of a bound program.
#pragma once
#include <glad/gl.h>

#include <cstddef>
#include <cstdint>

#include "nv2a/compat/nv2a_compat.h"
#include "nv2a/pgraph/gl/lru.h"
#include "nv2a/pgraph/glsl/shaders.h"
#include "nv2a/pgraph/pgraph.h"

// Zero-filled before its fields are set, hashed and compared whole.
struct ShaderModuleCacheKey {
    uint32_t kind;  // GL_VERTEX_SHADER, GL_GEOMETRY_SHADER or GL_FRAGMENT_SHADER
    union {
        struct {
            VshState state;
            GenVshGlslOptions glsl_opts;
        } vsh;
        struct {
            GeomState state;
            GenGeomGlslOptions glsl_opts;
        } geom;
        struct {
            PshState state;
            GenPshGlslOptions glsl_opts;
        } psh;
    };
};

struct ShaderModuleCacheEntry {
    LruNode node;
    ShaderModuleCacheKey key;
    GLuint gl_shader;
};

// The uniform values last sent to one program.
struct ShaderUniformCache {
    bool valid;
    VshUniformValues vsh;
    PshUniformValues psh;
    bool c_valid;
    int c_consecutive;  // -1 unknown, 1 c[0..191] at consecutive locations, 0 not
    uint32_t c_gen;
};

struct ShaderBinding {
    LruNode node;  // hash: the state's key
    bool initialized;
    bool cached;
    void* program;  // a program binary held for the disk cache
    size_t program_size;
    GLenum program_format;
    ShaderState state;
    OsThread* save_thread;
    GLuint gl_program;
    GLenum gl_primitive_mode;
    ShaderUniformCache* uniform_cache;
    struct {
        GLint psh[PshUniform__COUNT];
        GLint vsh[VshUniform__COUNT];
    } uniform_locs;
};

constexpr size_t kShaderCacheEntries = 51200;

// The renderer state's shader block (PGRAPHGLState.shaders).
struct PGRAPHGLShaderState {
    Lru shader_cache;
    ShaderBinding* shader_cache_entries;
    ShaderBinding* shader_binding;  // the bound program; none until the first draw
    OsMutex shader_cache_lock;      // the binding cache, against the disk cache's threads
    OsThread shader_disk_thread;
    Lru shader_module_cache;
    ShaderModuleCacheEntry* shader_module_cache_entries;
    bool shader_cache_writeback_pending;
    OsEvent shader_cache_writeback_complete;
};

// Creates the lock, the event and both caches, then starts the disk cache.
void pgraph_gl_shaders_init(PGRAPHState* pg, PGRAPHGLShaderState* s);
// Writes the disk cache's list, then releases both caches.
void pgraph_gl_shaders_finalize(PGRAPHState* pg, PGRAPHGLShaderState* s);
// Makes the program for the current PGRAPH state current and its uniforms up
// to date. `tex_scale` is the texel scale of the texture bound to each stage
// (1.0 for none).
void pgraph_gl_shaders_bind(PGRAPHState* pg, PGRAPHGLShaderState* s, const float tex_scale[4]);

// The GL primitive a state's program draws with.
GLenum pgraph_gl_shader_primitive_mode(const GeomState* state);

// Compiles one stage; a failure prints the source and the compiler's log and
// ends the process.
GLuint create_gl_shader(GLenum type, const char* code, const char* name);
// A fixed program of other renderer parts (display composition, copies).
GLuint pgraph_gl_compile_shader(const char* vs_src, const char* fs_src);

// Uniforms.
void update_shader_uniform_locs(ShaderBinding* binding);
void set_texture_sampler_uniforms(ShaderBinding* binding);
// Sends the rows of a table whose location is not -1; with `previous`, a row
// whose bytes equal the previous ones (when `valid`) is skipped, and sent
// rows are copied there.
void apply_uniform_updates(const UniformInfo* info, const GLint* locs, const void* values, void* previous,
                           bool valid, int count);
void pgraph_gl_override_ui_squash(ShaderBinding* binding, float squash);
// The last step of a bind: every uniform of the bound program up to date.
void pgraph_gl_update_shader_uniforms(PGRAPHState* pg, ShaderBinding* binding, const float tex_scale[4]);

// Vertex-constant generations: a row's generation is the constant write
// pass in which it last changed.
extern uint32_t g_vsh_const_gen;
extern uint32_t g_vsh_row_gen[NV2A_VERTEXSHADER_CONSTANTS];

// The disk cache's entry points; until it exists nothing is cached.
bool pgraph_gl_shader_load_from_memory(ShaderBinding* binding);
void pgraph_gl_shader_cache_to_disk(ShaderBinding* binding);
void pgraph_gl_shader_cache_start(PGRAPHState* pg, PGRAPHGLShaderState* s);
void pgraph_gl_shader_write_reload_list_noflush(PGRAPHState* pg, PGRAPHGLShaderState* s);
void pgraph_gl_shader_write_cache_reload_list(PGRAPHState* pg, PGRAPHGLShaderState* s);
extern int g_reload_list_dirty;
