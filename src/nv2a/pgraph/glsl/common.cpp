/*
 * Builds GLSL source text in a growable, reference-counted string, and supplies the pieces that go
 * into it: stage input and output declarations, uniform declarations and float literals. Appends
 * end in append_bytes, which keeps the text zero-terminated; formatted ones first pass through a
 * temporary buffer from vformat. A new string holds one reference, and the caller gives it up with
 * mstring_unref. Failed allocations abort, so no caller has to check for null.
 */
#include "nv2a/pgraph/glsl/common.h"

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

static void* xrealloc(void* p, size_t n)
{
    void* q = realloc(p, n);
    if (!q) abort();
    return q;
}

// Doubles until the request fits: 64 with 100 needed gives 128. A size of 0 starts at 64, since
// doubling 0 would never end.
static size_t grown_size(size_t allocated, size_t needed)
{
    size_t n = allocated ? allocated : 64;
    while (n < needed) n *= 2;
    return n;
}

MString* mstring_new_sized(size_t reserve)
{
    MString* s = (MString*)xrealloc(nullptr, sizeof(MString));
    s->gstr = (GString*)xrealloc(nullptr, sizeof(GString));
    s->refcnt = 1;
    size_t n = grown_size(64, reserve);
    s->gstr->str = (char*)xrealloc(nullptr, n);
    s->gstr->str[0] = 0;
    s->gstr->len = 0;
    s->gstr->allocated_len = n;
    return s;
}

MString* mstring_new() { return mstring_new_sized(64); }

// The extra byte is for the terminator: 60 bytes plus 4 need 65, so a 64-byte buffer grows to 128.
// The text must not lie in the string's own buffer, which growth may move.
static void append_bytes(MString* s, const char* text, size_t n)
{
    GString* g = s->gstr;
    if (g->len + n + 1 > g->allocated_len) {
        g->allocated_len = grown_size(g->allocated_len, g->len + n + 1);
        g->str = (char*)xrealloc(g->str, g->allocated_len);
    }
    memcpy(g->str + g->len, text, n);
    g->len += n;
    g->str[g->len] = 0;
}

MString* mstring_from_str(const char* text)
{
    size_t n = strlen(text);
    MString* s = mstring_new_sized(n + 1);
    append_bytes(s, text, n);
    return s;
}

// Formats into a new heap buffer of the exact length.
static char* vformat(const char* fmt, va_list ap, size_t* len)
{
    // Measuring uses up a va_list, so it works on a copy and leaves ap for the real formatting.
    va_list ap2;
    va_copy(ap2, ap);
    int n = vsnprintf(nullptr, 0, fmt, ap2);
    va_end(ap2);
    if (n < 0) abort();
    char* buf = (char*)xrealloc(nullptr, (size_t)n + 1);
    vsnprintf(buf, (size_t)n + 1, fmt, ap);
    *len = (size_t)n;
    return buf;
}

MString* mstring_from_fmt(const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    size_t n;
    char* buf = vformat(fmt, ap, &n);
    va_end(ap);
    MString* s = mstring_new_sized(n + 1);
    append_bytes(s, buf, n);
    free(buf);
    return s;
}

void mstring_append(MString* s, const char* text) { append_bytes(s, text, strlen(text)); }

void mstring_append_fmt(MString* s, const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    size_t n;
    char* buf = vformat(fmt, ap, &n);
    va_end(ap);
    append_bytes(s, buf, n);
    free(buf);
}

void mstring_append_mstring(MString* s, const MString* other) { append_bytes(s, other->gstr->str, other->gstr->len); }

const char* mstring_get_str(const MString* s) { return s->gstr->str; }
size_t mstring_get_length(const MString* s) { return s->gstr->len; }

MString* mstring_ref(MString* s)
{
    s->refcnt++;
    return s;
}

// The text and its GString go first, because they are reached through s.
void mstring_unref(MString* s)
{
    if (--s->refcnt > 0) return;
    free(s->gstr->str);
    free(s->gstr);
    free(s);
}

// Both sides of a stage interface are written from one table, so their order, types and locations
// agree. With location, in and array set and smooth clear, the first line is "layout(location = 0)
// flat in vec4 vtxD0[];".
MString* pgraph_glsl_get_vtx_header(MString* out, bool location, bool smooth, bool in, bool prefix, bool array)
{
    struct Varying {
        const char* name;
        const char* type;
        bool colour;  // flat unless smooth shading
        bool flat;
    };
    static const Varying varyings[13] = {
        {"vtxD0", "vec4", true, false},   {"vtxD1", "vec4", true, false},  {"vtxB0", "vec4", true, false},
        {"vtxB1", "vec4", true, false},   {"vtxFog", "float", false, false}, {"vtxT0", "vec4", false, false},
        {"vtxT1", "vec4", false, false},  {"vtxT2", "vec4", false, false}, {"vtxT3", "vec4", false, false},
        {"vtxPos0", "vec4", false, true}, {"vtxPos1", "vec4", false, true}, {"vtxPos2", "vec4", false, true},
        {"triMZ", "float", false, true},
    };
    for (int i = 0; i < 13; i++) {
        const Varying& v = varyings[i];
        if (location) mstring_append_fmt(out, "layout(location = %d) ", i);
        const char* qualifier = v.flat || (v.colour && !smooth) ? "flat " : "";
        mstring_append_fmt(out, "%s%s %s %s%s%s;\n", qualifier, in ? "in" : "out", v.type, prefix ? "v_" : "", v.name,
                           array ? "[]" : "");
    }
    return out;
}

GlslFloat glsl_float(float v)
{
    GlslFloat f;
    // GLSL has no literal for infinity or NaN, so the bits are passed instead: infinity becomes
    // uintBitsToFloat(0x7F800000u).
    if (!std::isfinite(v)) {
        uint32_t bits;
        memcpy(&bits, &v, 4);
        snprintf(f.s, sizeof f.s, "uintBitsToFloat(0x%08Xu)", bits);
        return f;
    }
    char raw[40];
    // Nine significant digits are enough to read back the same float.
    snprintf(raw, sizeof raw, "%.9g", (double)v);
    // The C runtime writes the locale's radix; GLSL wants '.', whatever the
    // locale (a run of other characters is one radix, however many bytes).
    size_t o = 0;
    bool point = false, exponent = false;
    // The bound keeps three bytes free, for a possible ".0" and the terminator.
    for (size_t i = 0; raw[i] && o + 3 < sizeof f.s; i++) {
        char c = raw[i];
        if ((c >= '0' && c <= '9') || c == '-' || c == '+') {
            f.s[o++] = c;
        } else if (c == 'e' || c == 'E') {
            exponent = true;
            f.s[o++] = 'e';
        } else if (o == 0 || f.s[o - 1] != '.') {
            point = true;
            f.s[o++] = '.';
        }
    }
    // A bare "1" would be an int in GLSL, so it becomes "1.0"; "1e+10" is already a float because
    // of its exponent.
    if (!point && !exponent) {
        f.s[o++] = '.';
        f.s[o++] = '0';
    }
    f.s[o] = 0;
    return f;
}

const char* uniform_element_type_name(UniformElementType type)
{
    switch (type) {
    case UniformElementType_float: return "float";
    case UniformElementType_int: return "int";
    case UniformElementType_ivec2: return "ivec2";
    case UniformElementType_ivec4: return "ivec4";
    case UniformElementType_mat2: return "mat2";
    case UniformElementType_uint: return "uint";
    case UniformElementType_vec2: return "vec2";
    case UniformElementType_vec3: return "vec3";
    case UniformElementType_vec4: return "vec4";
    }
    // Reached only for a value outside the cases above.
    return "float";
}

void pgraph_glsl_append_uniform_decls(MString* out, const UniformInfo* info, int count)
{
    for (int i = 0; i < count; i++) {
        const char* type = uniform_element_type_name(info[i].type);
        // Only counts above 1 make an array; 0 and 1 both declare a plain uniform.
        if (info[i].count > 1)
            mstring_append_fmt(out, "%s%s %s[%u];\n", "uniform ", type, info[i].name, (unsigned)info[i].count);
        else
            mstring_append_fmt(out, "%s%s %s;\n", "uniform ", type, info[i].name);
    }
}
