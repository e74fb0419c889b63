// Program binding: the binding and module caches, program assembly and
// linking, and the uniform updates of the bound program.
#include "nv2a/pgraph/gl/shaders.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "log.h"
#include "nv2a/pgraph/profile.h"

// The register state is turned into a ShaderState whose bytes key an LRU cache of linked programs.
// A new program is assembled from stage shaders held in a second LRU cache, so programs sharing a
// stage can share its compiled shader. pgraph_gl_shaders_bind drives this and ends with the
// uniforms, which are normally compared with the binding's own copy of what it last sent. Vertex
// constants are tracked apart, by generation numbers shared between programs. Uniform calls act on
// the current GL program, so a binding's program must be in use before its uniforms are updated.
static_assert(offsetof(VshUniformValues, c) == 0, "the constants lead the vertex values");

// Rises each time update_constants finds changed constants; g_vsh_row_gen holds its value at a
// row's last change. A binding stores the generation it has caught up with, so a row of generation
// 7 is new to a binding at 5 and old to one at 7. The dirty flags could not tell this, since they
// are cleared once for all programs.
uint32_t g_vsh_const_gen;
uint32_t g_vsh_row_gen[NV2A_VERTEXSHADER_CONSTANTS];

static bool gl_debug()
{
    static int on = -1;
    if (on < 0) {
        const char* v = getenv("XB_GL_DEBUG");
        on = v && *v;
    }
    return on;
}

static void* xcalloc(size_t n, size_t size)
{
    void* p = calloc(n, size);
    if (!p) abort();
    return p;
}

GLuint create_gl_shader(GLenum type, const char* code, const char* name)
{
    GLuint shader = glCreateShader(type);
    glShaderSource(shader, 1, &code, nullptr);
    glCompileShader(shader);
    GLint ok = GL_FALSE;
    glGetShaderiv(shader, GL_COMPILE_STATUS, &ok);
    if (!ok) {
        GLint len = 0;
        glGetShaderiv(shader, GL_INFO_LOG_LENGTH, &len);
        char* log = (char*)xcalloc((size_t)(len > 0 ? len : 1) + 1, 1);
        glGetShaderInfoLog(shader, len, nullptr, log);
        fprintf(stderr, "%s\n\nnv2a: %s compilation failed: %s\n", code, name, log);
        fatal("nv2a: %s compilation failed: %s", name, log);
    }
    return shader;
}

// One stage of a fixed program; a failure is a bug in that program's text.
static GLuint compile_fixed_stage(GLenum type, const char* src, const char* what)
{
    GLuint shader = glCreateShader(type);
    glShaderSource(shader, 1, &src, nullptr);
    glCompileShader(shader);
    GLint ok;
    glGetShaderiv(shader, GL_COMPILE_STATUS, &ok);
    if (!ok) {
        char log[512];
        glGetShaderInfoLog(shader, sizeof log, nullptr, log);
        fprintf(stderr, "%s shader compilation failed: %s\n", what, log);
        exit(1);
    }
    return shader;
}

// Leaves the new program current. pgraph_gl_shaders_bind does not notice this, as it calls
// glUseProgram only when the binding changes, so the caller has to restore the bound program.
GLuint pgraph_gl_compile_shader(const char* vs_src, const char* fs_src)
{
    GLuint vs = compile_fixed_stage(GL_VERTEX_SHADER, vs_src, "Vertex");
    GLuint fs = compile_fixed_stage(GL_FRAGMENT_SHADER, fs_src, "Fragment");
    GLuint prog = glCreateProgram();
    glAttachShader(prog, vs);
    glAttachShader(prog, fs);
    glLinkProgram(prog);
    glUseProgram(prog);
    // Attached shaders live on until the program lets go of them, so the program stays usable.
    glDeleteShader(vs);
    glDeleteShader(fs);
    return prog;
}

GLenum pgraph_gl_shader_primitive_mode(const GeomState* state)
{
    switch (state->primitive_mode) {
    case PRIM_TYPE_POINTS: return GL_POINTS;
    case PRIM_TYPE_LINES: return GL_LINES;
    case PRIM_TYPE_LINE_LOOP: return GL_LINE_LOOP;
    case PRIM_TYPE_LINE_STRIP: return GL_LINE_STRIP;
    case PRIM_TYPE_TRIANGLES: return GL_TRIANGLES;
    case PRIM_TYPE_TRIANGLE_STRIP: return GL_TRIANGLE_STRIP;
    case PRIM_TYPE_TRIANGLE_FAN: return GL_TRIANGLE_FAN;
    // The adjacency modes hand a geometry shader four vertices at a time: quads as separate groups
    // of four, a quad strip as a window that moves on by one vertex.
    case PRIM_TYPE_QUADS: return GL_LINES_ADJACENCY;
    case PRIM_TYPE_QUAD_STRIP: return GL_LINE_STRIP_ADJACENCY;
    case PRIM_TYPE_POLYGON:
        switch (pgraph_glsl_effective_polygon_mode(state)) {
        case POLY_MODE_LINE: return GL_LINE_LOOP;
        case POLY_MODE_FILL: return GL_TRIANGLE_FAN;
        default: return GL_POINTS;  // a polygon's points, without a geometry stage
        }
    default:
        return GL_POINTS;  // the geometry generator has said why
    }
}

// Module cache.

static ShaderModuleCacheEntry* module_entry(LruNode* n)
{
    // Steps back from the embedded node to the entry that contains it; binding_of does the same
    // for bindings.
    return (ShaderModuleCacheEntry*)((char*)n - offsetof(ShaderModuleCacheEntry, node));
}

// Fills an entry for a key that is new to the cache. The key is copied first because the
// generators read the state from the entry. Its kind both selects the generator and serves as the
// GL shader type.
static void shader_module_cache_entry_init(Lru*, LruNode* node, const void* key)
{
    ShaderModuleCacheEntry* e = module_entry(node);
    memcpy(&e->key, key, sizeof e->key);
    MString* text = nullptr;
    const char* name = nullptr;
    switch (e->key.kind) {
    case GL_VERTEX_SHADER:
        text = pgraph_glsl_gen_vsh(&e->key.vsh.state, e->key.vsh.glsl_opts);
        name = "vertex shader";
        break;
    case GL_GEOMETRY_SHADER:
        text = pgraph_glsl_gen_geom(&e->key.geom.state, e->key.geom.glsl_opts);
        name = "geometry shader";
        break;
    case GL_FRAGMENT_SHADER:
        text = pgraph_glsl_gen_psh(&e->key.psh.state, e->key.psh.glsl_opts);
        name = "fragment shader";
        break;
    default:
        fatal("Invalid shader module kind");
    }
    WM_CHECK(text != nullptr);
    e->gl_shader = create_gl_shader(e->key.kind, mstring_get_str(text), name);
    mstring_unref(text);
}

// True means different, following memcmp. Every byte counts, padding included, so keys are zeroed
// before they are filled.
static bool shader_module_cache_entry_compare(Lru*, LruNode* node, const void* key)
{
    return memcmp(&module_entry(node)->key, key, sizeof(ShaderModuleCacheKey)) != 0;
}

static void shader_module_cache_entry_post_evict(Lru*, LruNode* node)
{
    ShaderModuleCacheEntry* e = module_entry(node);
    // GL keeps a deleted shader while it is attached to a program, so evicting a module does not
    // break the programs that use it.
    glDeleteShader(e->gl_shader);
    e->gl_shader = 0;
}

// For a new key the lookup generates and compiles the module through
// shader_module_cache_entry_init, so the handle is ready on return.
static GLuint get_module(PGRAPHGLShaderState* s, const ShaderModuleCacheKey* key)
{
    uint64_t hash = fast_hash((const uint8_t*)key, sizeof *key);
    return module_entry(lru_lookup(&s->shader_module_cache, hash, key))->gl_shader;
}

// Binding cache.

static ShaderBinding* binding_of(LruNode* n) { return (ShaderBinding*)((char*)n - offsetof(ShaderBinding, node)); }

// Records only the state; pgraph_gl_shaders_bind builds the program later, when it finds
// initialized false. gl_program is not set here, being zero already from calloc or eviction.
// uniform_cache is overwritten without a free because eviction has released it.
static void shader_cache_entry_init(Lru*, LruNode* node, const void* state)
{
    ShaderBinding* b = binding_of(node);
    memcpy(&b->state, state, sizeof b->state);
    b->initialized = false;
    b->cached = false;
    b->program = nullptr;
    b->save_thread = nullptr;
    b->uniform_cache = nullptr;
}

static bool shader_cache_entry_compare(Lru*, LruNode* node, const void* state)
{
    return memcmp(&binding_of(node)->state, state, sizeof(ShaderState)) != 0;
}

static void shader_cache_entry_post_evict(Lru*, LruNode* node)
{
    ShaderBinding* b = binding_of(node);
    if (b->save_thread) {
        os_thread_join(b->save_thread);
        free(b->save_thread);
        b->save_thread = nullptr;
    }
    if (b->gl_program) glDeleteProgram(b->gl_program);
    b->gl_program = 0;
    free(b->uniform_cache);
    b->uniform_cache = nullptr;
    free(b->program);
    b->program = nullptr;
    b->cached = false;
    b->initialized = false;
    memset(&b->state, 0, sizeof b->state);
}

void pgraph_gl_shaders_init(PGRAPHState* pg, PGRAPHGLShaderState* s)
{
    os_mutex_init(&s->shader_cache_lock);
    os_event_init(&s->shader_cache_writeback_complete, false);

    // The arrays stay untouched until entries are used.
    s->shader_cache_entries = (ShaderBinding*)calloc(kShaderCacheEntries, sizeof(ShaderBinding));
    WM_CHECK(s->shader_cache_entries != nullptr);
    lru_init(&s->shader_cache, s->shader_cache_entries, sizeof(ShaderBinding), offsetof(ShaderBinding, node),
             kShaderCacheEntries);
    s->shader_cache.init_node = shader_cache_entry_init;
    s->shader_cache.compare_nodes = shader_cache_entry_compare;
    s->shader_cache.post_node_evict = shader_cache_entry_post_evict;

    s->shader_module_cache_entries =
        (ShaderModuleCacheEntry*)calloc(kShaderCacheEntries, sizeof(ShaderModuleCacheEntry));
    WM_CHECK(s->shader_module_cache_entries != nullptr);
    lru_init(&s->shader_module_cache, s->shader_module_cache_entries, sizeof(ShaderModuleCacheEntry),
             offsetof(ShaderModuleCacheEntry, node), kShaderCacheEntries);
    s->shader_module_cache.init_node = shader_module_cache_entry_init;
    s->shader_module_cache.compare_nodes = shader_module_cache_entry_compare;
    s->shader_module_cache.post_node_evict = shader_module_cache_entry_post_evict;

    s->shader_binding = nullptr;
    pgraph_gl_shader_cache_start(pg, s);
}

// The caches are flushed before their arrays are freed, because the eviction callbacks work on the
// entries. Those callbacks delete GL objects, so the GL context must still be current.
void pgraph_gl_shaders_finalize(PGRAPHState* pg, PGRAPHGLShaderState* s)
{
    pgraph_gl_shader_write_cache_reload_list(pg, s);
    for (size_t i = 0; i < s->shader_cache.next_fresh; i++) {
        free(s->shader_cache_entries[i].program);
        s->shader_cache_entries[i].program = nullptr;
    }
    lru_flush(&s->shader_module_cache);
    lru_destroy(&s->shader_cache);
    lru_destroy(&s->shader_module_cache);
    free(s->shader_cache_entries);
    free(s->shader_module_cache_entries);
    s->shader_cache_entries = nullptr;
    s->shader_module_cache_entries = nullptr;
    s->shader_binding = nullptr;
}

// A generated program that fails to link or validate is a generator bug: the
// driver's log goes to standard error and the process ends.
static void require_program_status(GLuint program, GLenum status, const char* what, size_t log_size)
{
    GLint ok = GL_FALSE;
    glGetProgramiv(program, status, &ok);
    if (ok) return;
    char log[2048] = "";
    glGetProgramInfoLog(program, (GLsizei)(log_size < sizeof log ? log_size : sizeof log), nullptr, log);
    fprintf(stderr, "nv2a: shader %s failed: %s\n", what, log);
    fatal("nv2a: shader %s failed: %s", what, log);
}

// Generates, compiles and links the program of a binding from its state.
static void generate_program(PGRAPHGLShaderState* s, ShaderBinding* b)
{
    const ShaderState& state = b->state;
    GLuint program = glCreateProgram();
    bool geom = pgraph_glsl_need_geom(&state.geom);

    // One key serves the stages in turn and is zeroed before each. It is hashed and compared as
    // raw bytes, so leftovers of the previous stage could give the same shader a second module.
    ShaderModuleCacheKey key;
    if (geom) {
        memset(&key, 0, sizeof key);
        key.kind = GL_GEOMETRY_SHADER;
        key.geom.state = state.geom;
        glAttachShader(program, get_module(s, &key));
    }
    memset(&key, 0, sizeof key);
    key.kind = GL_VERTEX_SHADER;
    key.vsh.state = state.vsh;
    // The vertex key records whether a geometry stage follows, so one vertex state can have two
    // modules.
    key.vsh.glsl_opts.prefix_outputs = geom;
    glAttachShader(program, get_module(s, &key));
    memset(&key, 0, sizeof key);
    key.kind = GL_FRAGMENT_SHADER;
    key.psh.state = state.psh;
    glAttachShader(program, get_module(s, &key));

    glLinkProgram(program);
    require_program_status(program, GL_LINK_STATUS, "linking", 2048);

    glUseProgram(program);
    b->gl_program = program;
    b->gl_primitive_mode = pgraph_gl_shader_primitive_mode(&state.geom);
    b->initialized = true;
    // Has to come between glUseProgram and validation: glUniform1i acts on the current program,
    // and samplers left at their default all point to unit 0, which fails validation when their
    // types differ.
    set_texture_sampler_uniforms(b);
    glValidateProgram(program);
    require_program_status(program, GL_VALIDATE_STATUS, "validation", 1024);
    update_shader_uniform_locs(b);
}

void pgraph_gl_shaders_bind(PGRAPHState* pg, PGRAPHGLShaderState* s, const float tex_scale[4])
{
    ProfScope scope(PS_SHADERS);
    ShaderBinding* before = s->shader_binding;
    // An unchanged state keeps the program and skips hashing and lookup. Uniform values can change
    // without it, so they are still updated.
    if (before && !pgraph_glsl_check_shader_state_dirty(pg, &before->state)) {
        nv2a_profile_inc_counter(NV2A_PROF_SHADER_BIND_NOTDIRTY);
        pgraph_gl_update_shader_uniforms(pg, before, tex_scale);
        return;
    }

    ShaderState state = pgraph_glsl_get_shader_state(pg);
    os_mutex_lock(&s->shader_cache_lock);
    uint64_t hash = fast_hash((const uint8_t*)&state, sizeof state);
    ShaderBinding* b = binding_of(lru_lookup(&s->shader_cache, hash, &state));

    if (!b->initialized && !pgraph_gl_shader_load_from_memory(b)) {
        nv2a_profile_inc_counter(NV2A_PROF_SHADER_GEN);
        int64_t t0 = os_clock_get_ns(OS_CLOCK_HOST);
        generate_program(s, b);
        static int n;
        n++;
        int64_t ns = os_clock_get_ns(OS_CLOCK_HOST) - t0;
        // Builds of 2 ms or more are logged, in whole milliseconds: 7900000 ns is shown as 7. The
        // number counts all programs generated so far, logged or not.
        if (ns >= 2000000) nv2a_log("shader: compiled #%d in %lld ms", n, (long long)(ns / 1000000));
        if (g_config.perf.cache_shaders) {
            pgraph_gl_shader_cache_to_disk(b);
            g_reload_list_dirty = 1;
        }
    }

    s->shader_binding = b;
    pg->program_data_dirty = false;
    os_mutex_unlock(&s->shader_cache_lock);
    pgraph_gl_shader_write_reload_list_noflush(pg, s);
    if (b != before) {
        nv2a_profile_inc_counter(NV2A_PROF_SHADER_BIND);
        glUseProgram(b->gl_program);
    }
    pgraph_clear_dirty_reg_map(pg);
    pgraph_gl_update_shader_uniforms(pg, b, tex_scale);
}

// Uniforms.

// An array is found by its first element.
static void lookup_locations(GLuint program, const UniformInfo* info, int count, GLint* locs)
{
    char name[64];
    for (int i = 0; i < count; i++) {
        snprintf(name, sizeof name, info[i].count > 1 ? "%s[0]" : "%s", info[i].name);
        // A uniform that is not active in the program gets -1, which later updates skip.
        locs[i] = glGetUniformLocation(program, name);
    }
}

void update_shader_uniform_locs(ShaderBinding* b)
{
    // The copy describes values sent before the locations were looked up. Dropping it makes the
    // next update send everything again.
    free(b->uniform_cache);
    b->uniform_cache = nullptr;
    lookup_locations(b->gl_program, VshUniformInfo, VshUniform__COUNT, b->uniform_locs.vsh);
    lookup_locations(b->gl_program, PshUniformInfo, PshUniform__COUNT, b->uniform_locs.psh);
}

// Sampler i reads texture unit i. The program must be current.
void set_texture_sampler_uniforms(ShaderBinding* b)
{
    char name[16];
    for (int i = 0; i < 4; i++) {
        snprintf(name, sizeof name, "texSamp%d", i);
        GLint loc = glGetUniformLocation(b->gl_program, name);
        if (loc != -1) glUniform1i(loc, i);
    }
}

// values and previous share the layout that info describes. A null previous sends everything and
// remembers nothing. With previous set but valid false, everything is sent and remembered; once
// valid is true, only uniforms that differ go out.
void apply_uniform_updates(const UniformInfo* info, const GLint* locs, const void* values, void* previous,
                           bool valid, int count)
{
    for (int i = 0; i < count; i++) {
        GLint loc = locs[i];
        if (loc == -1) continue;
        const UniformInfo& u = info[i];
        const uint8_t* v = (const uint8_t*)values + u.val_offs;
        size_t len = u.size * u.count;
        if (previous) {
            uint8_t* p = (uint8_t*)previous + u.val_offs;
            // The valid test matters on the first pass: a fresh copy is zeroed, so a value of zero
            // would otherwise pass for already sent.
            if (valid && memcmp(p, v, len) == 0) continue;
            memcpy(p, v, len);
        }
        GLsizei n = (GLsizei)u.count;
        switch (u.type) {
        case UniformElementType_float: glUniform1fv(loc, n, (const GLfloat*)v); break;
        case UniformElementType_int: glUniform1iv(loc, n, (const GLint*)v); break;
        case UniformElementType_ivec2: glUniform2iv(loc, n, (const GLint*)v); break;
        case UniformElementType_ivec4: glUniform4iv(loc, n, (const GLint*)v); break;
        case UniformElementType_mat2: glUniformMatrix2fv(loc, n, GL_FALSE, (const GLfloat*)v); break;
        case UniformElementType_uint: glUniform1uiv(loc, n, (const GLuint*)v); break;
        case UniformElementType_vec2: glUniform2fv(loc, n, (const GLfloat*)v); break;
        case UniformElementType_vec3: glUniform3fv(loc, n, (const GLfloat*)v); break;
        case UniformElementType_vec4: glUniform4fv(loc, n, (const GLfloat*)v); break;
        default: fatal("not reached");
        }
    }
    // GL holds an error until it is read, so this can also catch one raised by an earlier call.
    if (gl_debug()) WM_CHECK(glGetError() == GL_NO_ERROR);
}

void pgraph_gl_override_ui_squash(ShaderBinding* b, float squash)
{
    GLint loc = b->uniform_locs.vsh[VshUniform_uiSquash];
    if (loc != -1) glUniform1f(loc, squash);
    // Without this the override would stick: if the copy still said 1.0 while the program had 0.5,
    // the next update to 1.0 would be skipped as unchanged.
    if (b->uniform_cache) b->uniform_cache->vsh.uiSquash[0] = squash;
}

// Sends the vertex constants that changed since this program last got them.
static void update_constants(PGRAPHState* pg, ShaderBinding* b)
{
    bool any = false;
    // The dirty flags become generations before the location is tested, so a program that does not
    // use the constants still passes the change on to others.
    for (int r = 0; r < NV2A_VERTEXSHADER_CONSTANTS; r++) any |= pg->vsh_constants_dirty[r];
    if (any) {
        g_vsh_const_gen++;
        for (int r = 0; r < NV2A_VERTEXSHADER_CONSTANTS; r++) {
            if (!pg->vsh_constants_dirty[r]) continue;
            g_vsh_row_gen[r] = g_vsh_const_gen;
            pg->vsh_constants_dirty[r] = false;
        }
    }

    GLint loc = b->uniform_locs.vsh[VshUniform_c];
    if (loc == -1) return;
    ShaderUniformCache* c = b->uniform_cache;
    // The first update of a program sends all constants, whatever their generation.
    if (!c->c_valid) {
        memcpy(c->vsh.c, pg->vsh_constants, sizeof c->vsh.c);
        glUniform4fv(loc, NV2A_VERTEXSHADER_CONSTANTS, &c->vsh.c[0][0]);
        c->c_valid = true;
        c->c_gen = g_vsh_const_gen;
        // With consecutive element locations, part of the array can be sent from loc + first. Two
        // elements are sampled and the answer is kept: -1 is unknown, 0 no, 1 yes.
        if (c->c_consecutive == -1)
            c->c_consecutive = glGetUniformLocation(b->gl_program, "c[1]") == loc + 1 &&
                               glGetUniformLocation(b->gl_program, "c[191]") == loc + 191;
        return;
    }
    if (c->c_gen == g_vsh_const_gen) return;
    int first = -1, last = -1;
    for (int r = 0; r < NV2A_VERTEXSHADER_CONSTANTS; r++) {
        if (g_vsh_row_gen[r] <= c->c_gen) continue;
        // A row rewritten with the same 16 bytes is not sent.
        if (memcmp(c->vsh.c[r], pg->vsh_constants[r], 16) == 0) continue;
        memcpy(c->vsh.c[r], pg->vsh_constants[r], 16);
        if (first < 0) first = r;
        last = r;
    }
    c->c_gen = g_vsh_const_gen;
    if (first < 0) return;
    // Changes in rows 10 and 14 send five rows from loc + 10. The rows between come from the copy
    // and repeat what the program already has.
    if (c->c_consecutive == 1)
        glUniform4fv(loc + first, last - first + 1, &c->vsh.c[first][0]);
    else
        glUniform4fv(loc, NV2A_VERTEXSHADER_CONSTANTS, &c->vsh.c[0][0]);
}

void pgraph_gl_update_shader_uniforms(PGRAPHState* pg, ShaderBinding* b, const float tex_scale[4])
{
    static int no_fast = -1;
    if (no_fast < 0) {
        const char* v = getenv("XB_NO_FAST_UNIFORMS");
        no_fast = v && *v;
    }

    GLint vlocs[VshUniform__COUNT];
    memcpy(vlocs, b->uniform_locs.vsh, sizeof vlocs);
    VshUniformValues vv;
    PshUniformValues pv;
    // Values are compared byte by byte, so fields the setter leaves alone have to be zero rather
    // than stack leftovers.
    memset(&pv, 0, sizeof pv);
    ShaderUniformCache* c = nullptr;
    if (!no_fast) {
        // The constants go their own way: the rest is zeroed.
        memset((char*)&vv + sizeof vv.c, 0, sizeof vv - sizeof vv.c);
        if (!b->uniform_cache) b->uniform_cache = (ShaderUniformCache*)xcalloc(1, sizeof(ShaderUniformCache));
        c = b->uniform_cache;
        // The zero left by calloc would mean not consecutive; -1 makes update_constants ask GL.
        if (!c->valid) c->c_consecutive = -1;
        update_constants(pg, b);
        // Hides the constants from the generic update, in this local copy only. vv.c is not zeroed
        // above, and applying it would overwrite c->vsh.c, which update_constants has just brought
        // up to date.
        vlocs[VshUniform_c] = -1;
        pgraph_glsl_set_vsh_uniform_values(pg, &b->state.vsh, vlocs, &vv);
        apply_uniform_updates(VshUniformInfo, vlocs, &vv, &c->vsh, c->valid, VshUniform__COUNT);
    } else {
        memset(&vv, 0, sizeof vv);
        pgraph_glsl_set_vsh_uniform_values(pg, &b->state.vsh, vlocs, &vv);
        apply_uniform_updates(VshUniformInfo, vlocs, &vv, nullptr, false, VshUniform__COUNT);
    }

    pgraph_glsl_set_psh_uniform_values(pg, b->uniform_locs.psh, &pv);
    // Set after the other fragment values, so it has the last word. Without tex_scale each factor
    // is 1.
    for (int i = 0; i < 4; i++) pv.texScale[i] = tex_scale ? tex_scale[i] : 1.0f;
    if (c) {
        apply_uniform_updates(PshUniformInfo, b->uniform_locs.psh, &pv, &c->psh, c->valid, PshUniform__COUNT);
        // Set only after both stages: any sooner, and the first fragment update would be compared
        // with a zeroed copy.
        c->valid = true;
    } else {
        apply_uniform_updates(PshUniformInfo, b->uniform_locs.psh, &pv, nullptr, false, PshUniform__COUNT);
    }
}
