// The shader disk cache's entry points, as the program binding calls them.
// Nothing is stored or loaded yet: every program is generated and compiled.
#include "nv2a/pgraph/gl/shaders.h"

int g_reload_list_dirty;

bool pgraph_gl_shader_load_from_memory(ShaderBinding* binding)
{
    (void)binding;  // no binding holds a stored binary
    return false;
}

void pgraph_gl_shader_cache_to_disk(ShaderBinding* binding) { (void)binding; }

void pgraph_gl_shader_cache_start(PGRAPHState* pg, PGRAPHGLShaderState* s)
{
    (void)pg;
    (void)s;
}

void pgraph_gl_shader_write_reload_list_noflush(PGRAPHState* pg, PGRAPHGLShaderState* s)
{
    (void)pg;
    (void)s;
}

// With no list to write, what remains is emptying the binding cache.
void pgraph_gl_shader_write_cache_reload_list(PGRAPHState* pg, PGRAPHGLShaderState* s)
{
    (void)pg;
    os_mutex_lock(&s->shader_cache_lock);
    lru_flush(&s->shader_cache);
    s->shader_binding = nullptr;
    os_mutex_unlock(&s->shader_cache_lock);
    s->shader_cache_writeback_pending = false;
    os_event_set(&s->shader_cache_writeback_complete);
}
