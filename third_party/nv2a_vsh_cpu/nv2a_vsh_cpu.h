// The NV2A vertex unit's operations on the processor, with its arithmetic
// rules (products that overflow saturate, the reciprocal's clamps, signed
// zero in comparisons). Each takes its prepared operands as three vec4s one
// after the other (a at 0, b at 4, c at 8; unused ones are ignored) and
// writes a vec4.
#pragma once

void nv2a_vsh_cpu_mov(float* out, const float* inputs);
void nv2a_vsh_cpu_mul(float* out, const float* inputs);
void nv2a_vsh_cpu_add(float* out, const float* inputs);
void nv2a_vsh_cpu_mad(float* out, const float* inputs);
void nv2a_vsh_cpu_dp3(float* out, const float* inputs);
void nv2a_vsh_cpu_dph(float* out, const float* inputs);
void nv2a_vsh_cpu_dp4(float* out, const float* inputs);
void nv2a_vsh_cpu_dst(float* out, const float* inputs);
void nv2a_vsh_cpu_min(float* out, const float* inputs);
void nv2a_vsh_cpu_max(float* out, const float* inputs);
void nv2a_vsh_cpu_slt(float* out, const float* inputs);
void nv2a_vsh_cpu_sge(float* out, const float* inputs);
void nv2a_vsh_cpu_arl(float* out, const float* inputs);
// The ILU operations read the x component of their one operand (after its
// swizzle, which the parser makes scalar); LIT reads x, y and w.
void nv2a_vsh_cpu_rcp(float* out, const float* inputs);
void nv2a_vsh_cpu_rcc(float* out, const float* inputs);
void nv2a_vsh_cpu_rsq(float* out, const float* inputs);
void nv2a_vsh_cpu_exp(float* out, const float* inputs);
void nv2a_vsh_cpu_log(float* out, const float* inputs);
void nv2a_vsh_cpu_lit(float* out, const float* inputs);
