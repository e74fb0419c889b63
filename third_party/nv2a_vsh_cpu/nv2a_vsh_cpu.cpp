#include "nv2a_vsh_cpu/nv2a_vsh_cpu.h"

#include <cmath>
#include <cstdint>
#include <cstring>

static inline uint32_t bits_of(float f)
{
    uint32_t u;
    memcpy(&u, &f, sizeof u);
    return u;
}
static inline float float_of(uint32_t u)
{
    float f;
    memcpy(&f, &u, sizeof f);
    return f;
}

// An overflow to infinity becomes the largest finite float of its sign; an
// infinity that came in as a factor or term stays.
static inline float saturate_overflow(float r) { return float_of((bits_of(r) & 0xFF000000u) | 0x007FFFFFu); }

static inline float product(float a, float b)
{
    float r = a * b;
    if (std::isinf(r) && !std::isinf(a) && !std::isinf(b)) r = saturate_overflow(r);
    return r;
}

static inline void replicate(float* out, float v) { out[0] = out[1] = out[2] = out[3] = v; }

// The sum of already saturated products; it saturates too unless one of the
// terms was itself infinite.
static float dot(const float* a, const float* b, int n)
{
    float sum = 0.0f;
    bool term_infinite = false;
    for (int i = 0; i < n; i++) {
        float p = product(a[i], b[i]);
        term_infinite |= std::isinf(p);
        sum = i ? sum + p : p;
    }
    if (std::isinf(sum) && !term_infinite) sum = saturate_overflow(sum);
    return sum;
}

void nv2a_vsh_cpu_mov(float* out, const float* in) { memcpy(out, in, 4 * sizeof(float)); }

void nv2a_vsh_cpu_mul(float* out, const float* in)
{
    for (int i = 0; i < 4; i++) out[i] = product(in[i], in[4 + i]);
}

// ADD takes A and C, which the parser places as its first two operands.
void nv2a_vsh_cpu_add(float* out, const float* in)
{
    for (int i = 0; i < 4; i++) out[i] = in[i] + in[4 + i];
}

void nv2a_vsh_cpu_mad(float* out, const float* in)
{
    for (int i = 0; i < 4; i++) out[i] = product(in[i], in[4 + i]) + in[8 + i];
}

void nv2a_vsh_cpu_dp3(float* out, const float* in) { replicate(out, dot(in, in + 4, 3)); }

void nv2a_vsh_cpu_dph(float* out, const float* in)
{
    // a.xyz . b.xyz + b.w is a four-term dot with a.w taken as 1.
    const float a[4] = {in[0], in[1], in[2], 1.0f};
    replicate(out, dot(a, in + 4, 4));
}

void nv2a_vsh_cpu_dp4(float* out, const float* in) { replicate(out, dot(in, in + 4, 4)); }

void nv2a_vsh_cpu_dst(float* out, const float* in)
{
    out[0] = 1.0f;
    out[1] = product(in[1], in[5]);
    out[2] = in[2];
    out[3] = in[7];
}

void nv2a_vsh_cpu_min(float* out, const float* in)
{
    for (int i = 0; i < 4; i++) out[i] = in[4 + i] <= in[i] ? in[4 + i] : in[i];
}

void nv2a_vsh_cpu_max(float* out, const float* in)
{
    for (int i = 0; i < 4; i++) out[i] = in[4 + i] >= in[i] ? in[4 + i] : in[i];
}

// -0 counts as less than +0.
static inline float less_than(float a, float b)
{
    if (a < b) return 1.0f;
    if (a == 0.0f && b == 0.0f && std::signbit(a) && !std::signbit(b)) return 1.0f;
    return 0.0f;
}

void nv2a_vsh_cpu_slt(float* out, const float* in)
{
    for (int i = 0; i < 4; i++) out[i] = less_than(in[i], in[4 + i]);
}

void nv2a_vsh_cpu_sge(float* out, const float* in)
{
    for (int i = 0; i < 4; i++) out[i] = 1.0f - less_than(in[i], in[4 + i]);
}

// The bias keeps an index computed as 16.9995 from landing on 16.
void nv2a_vsh_cpu_arl(float* out, const float* in) { replicate(out, std::floor(in[0] + 0.001f)); }

void nv2a_vsh_cpu_rcp(float* out, const float* in)
{
    float x = in[0], r;
    if (x == 1.0f)
        r = 1.0f;
    else if (x == 0.0f)
        r = std::signbit(x) ? -INFINITY : INFINITY;
    else
        r = 1.0f / x;
    replicate(out, r);
}

// The reciprocal kept away from zero and infinity, by sign.
void nv2a_vsh_cpu_rcc(float* out, const float* in)
{
    float x = in[0];
    float r = 1.0f;
    if (x != 1.0f) {
        r = 1.0f / x;
        if (r > 0.0f) {
            if (r < float_of(0x1F7FFFFD)) r = float_of(0x1F7FFFFD);
            if (r > float_of(0x5F82C2DC)) r = float_of(0x5F800000);
        } else if (r <= 0.0f) {  // a NaN takes neither arm
            if (r < float_of(0xDF82C2DC)) r = float_of(0xDF800000);
            if (r > float_of(0x9F7FFFFD)) r = float_of(0x9F7FFFFD);
        }
    }
    replicate(out, r);
}

void nv2a_vsh_cpu_rsq(float* out, const float* in)
{
    float x = in[0], t = std::fabs(x), r;
    if (t == 1.0f)
        r = 1.0f;
    else if (x == 0.0f)
        r = INFINITY;
    else
        r = 1.0f / std::sqrt(t);
    replicate(out, r);
}

void nv2a_vsh_cpu_exp(float* out, const float* in)
{
    float x = in[0], f = std::floor(x);
    out[0] = std::exp2(f);
    out[1] = x - f;
    out[2] = std::exp2(x);
    out[3] = 1.0f;
}

void nv2a_vsh_cpu_log(float* out, const float* in)
{
    float x = in[0], t = std::fabs(x);
    out[1] = 1.0f;
    out[3] = 1.0f;
    if (x == 0.0f) {
        out[0] = out[2] = -INFINITY;
    } else if (std::isinf(t)) {
        out[0] = out[2] = INFINITY;
    } else if (std::isnan(t)) {
        out[0] = out[1] = out[2] = t;
    } else {
        int e;
        float m = std::frexp(t, &e);  // t = m * 2^e, 0.5 <= m < 1
        out[0] = (float)(e - 1);
        out[1] = m * 2.0f;
        out[2] = std::log2(t);
    }
}

void nv2a_vsh_cpu_lit(float* out, const float* in)
{
    const float kPowerLimit = float_of(0x42FFFE01);  // 127.99610137939453
    float x = in[0], y = in[1], w = in[3];
    if (w < -kPowerLimit) w = -kPowerLimit;
    if (w > kPowerLimit) w = kPowerLimit;
    out[0] = 1.0f;
    out[1] = 0.0f;
    out[2] = 0.0f;
    out[3] = 1.0f;
    if (x > 0.0f) {
        out[1] = x;
        if (y > 0.0f) out[2] = std::pow(y, w);
    }
}
