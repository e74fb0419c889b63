// The growable strings in which all GLSL is built, the varyings that every
// stage agrees on, and the uniform-table rows shared by the generators and the
// uniform binder. Platform- and GL-free.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "log.h"

struct GString {
    char* str;  // always NUL-terminated
    size_t len;
    size_t allocated_len;
};

// Reference-counted; a new string holds one reference.
struct MString {
    GString* gstr;
    int refcnt;
};

MString* mstring_new();
// A new string with at least `reserve` bytes allocated.
MString* mstring_new_sized(size_t reserve);
MString* mstring_from_str(const char* text);
MString* mstring_from_fmt(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void mstring_append(MString* s, const char* text);
void mstring_append_fmt(MString* s, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
// Appends another string's text.
void mstring_append_mstring(MString* s, const MString* other);
const char* mstring_get_str(const MString* s);
size_t mstring_get_length(const MString* s);
MString* mstring_ref(MString* s);
void mstring_unref(MString* s);

// Appends the declarations of the 13 varyings in location order.
MString* pgraph_glsl_get_vtx_header(MString* out, bool location, bool smooth, bool in, bool prefix, bool array);

// A float as a GLSL literal, written the same in every C locale and exact
// enough to give back the same float: "1.0", "0.0625", "1.52587891e-05".
// Non-finite values become a bit-pattern expression.
struct GlslFloat {
    char s[40];
};
GlslFloat glsl_float(float v);

// Uniform-table rows.
enum UniformElementType {
    UniformElementType_float = 0,
    UniformElementType_int = 1,
    UniformElementType_ivec2 = 2,
    UniformElementType_ivec4 = 3,
    UniformElementType_mat2 = 4,
    UniformElementType_uint = 5,
    UniformElementType_vec2 = 6,
    UniformElementType_vec3 = 7,
    UniformElementType_vec4 = 8,
};

struct UniformInfo {
    const char* name;  // also the GLSL identifier
    UniformElementType type;
    size_t size;  // bytes of one element
    size_t count;  // above 1: an array
    size_t val_offs;  // offset of the row's field in the values record
};

const char* uniform_element_type_name(UniformElementType type);
// Appends "uniform <type> <name>;" or "uniform <type> <name>[<count>];" for
// each row of a table.
void pgraph_glsl_append_uniform_decls(MString* out, const UniformInfo* info, int count);

// Title-reachable states that the generators cannot reproduce are logged once
// per call site and replaced by a defined outcome.
#define GLSL_LOG_ONCE(...)                                   \
    do {                                                     \
        static std::atomic<bool> logged_once_{false};        \
        if (!logged_once_.exchange(true)) nv2a_log(__VA_ARGS__); \
    } while (0)
