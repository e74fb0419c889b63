// The fixed-function transform, lighting, texture-coordinate generation, fog
// distance and point size of the vertex stage.
#include "nv2a/pgraph/glsl/vsh.h"

// Writes the GLSL for fixed-function vertex processing from a captured VshState, with macro
// definitions going to one string and statements to another. pgraph_glsl_gen_vsh_ff drives the
// work, and because the emitted statements share shader variables, the order of its steps matters.
// Skinning declares tPosition and tNormal, texture coordinates and lighting read them, and the
// specular, fog, position and point-size steps follow. Modes in the record decide which statements
// are emitted, while matrices, planes and light colours are read when the shader runs, through
// macros over c, ltctxa, ltctxb and ltc1. Undefined mode values are logged and replaced by a
// defined behaviour.
static const char kFfHeader[] =
    "#define position      v0\n"
    "#define weight        v1\n"
    "#define normal        v2.xyz\n"
    "#define diffuse       v3\n"
    "#define specular      v4\n"
    "#define fogCoord      v5.x\n"
    "#define pointSize     v6\n"
    "#define backDiffuse   v7\n"
    "#define backSpecular  v8\n"
    "#define texture0      v9\n"
    "#define texture1      v10\n"
    "#define texture2      v11\n"
    "#define texture3      v12\n"
    "#define reserved1     v13\n"
    "#define reserved2     v14\n"
    "#define reserved3     v15\n"
    "\n"
    "#define compositeMat mat4(c[0], c[1], c[2], c[3])\n"
    "#define projectionMat mat4(c[4], c[5], c[6], c[7])\n"
    "#define modelViewMat0 mat4(c[8], c[9], c[10], c[11])\n"
    "#define invModelViewMat0 mat4(c[12], c[13], c[14], c[15])\n"
    "#define modelViewMat1 mat4(c[16], c[17], c[18], c[19])\n"
    "#define invModelViewMat1 mat4(c[20], c[21], c[22], c[23])\n"
    "#define modelViewMat2 mat4(c[24], c[25], c[26], c[27])\n"
    "#define invModelViewMat2 mat4(c[28], c[29], c[30], c[31])\n"
    "#define modelViewMat3 mat4(c[32], c[33], c[34], c[35])\n"
    "#define invModelViewMat3 mat4(c[36], c[37], c[38], c[39])\n"
    "#define eyePosition c[0x38]\n"
    "#define texPlaneS0 c[0x40]\n"
    "#define texPlaneT0 c[0x41]\n"
    "#define texPlaneR0 c[0x42]\n"
    "#define texPlaneQ0 c[0x43]\n"
    "#define texPlaneS1 c[0x48]\n"
    "#define texPlaneT1 c[0x49]\n"
    "#define texPlaneR1 c[0x4A]\n"
    "#define texPlaneQ1 c[0x4B]\n"
    "#define texPlaneS2 c[0x50]\n"
    "#define texPlaneT2 c[0x51]\n"
    "#define texPlaneR2 c[0x52]\n"
    "#define texPlaneQ2 c[0x53]\n"
    "#define texPlaneS3 c[0x58]\n"
    "#define texPlaneT3 c[0x59]\n"
    "#define texPlaneR3 c[0x5A]\n"
    "#define texPlaneQ3 c[0x5B]\n"
    "#define lightAmbientColor(i) ltctxb[6 * (i)].xyz\n"
    "#define lightDiffuseColor(i) ltctxb[6 * (i) + 1].xyz\n"
    "#define lightSpecularColor(i) ltctxb[6 * (i) + 2].xyz\n"
    "#define lightSpotFalloff(i) ltctxa[2 * (i)].xyz\n"
    "#define lightSpotDirection(i) ltctxa[2 * (i) + 1]\n"
    "#define lightLocalRange(i) ltc1[4 + (i)].x\n"
    "#define sceneAmbientColor ltctxa[0x11].xyz\n"
    "#define materialEmissionColor ltctxa[0x13].xyz\n"
    "\n";

// Emits the declaration of `output` and the sum that fills it, one term per matrix, using the
// names `matrix`0, `matrix`1 and so on. `count` must not exceed 4, since each weight is picked
// from the four letters of "xyzw".
void append_skinning_code(MString* out, bool mix_last, int count, const char* type, const char* output,
                          const char* input, const char* matrix, const char* swizzle)
{
    // No blending: matrix 0 alone is applied and the weight attribute is not read. The matrix
    // macros pass rows of c as mat4 columns, so in `input * matrix` each result component is the
    // dot product of the input with one row of c.
    if (count == 0) {
        mstring_append_fmt(out, "%s %s = (%s * %s0).%s;\n", type, output, input, matrix, swizzle);
        return;
    }
    // The output is declared outside the block emitted below, so that later shader code can still
    // see it, and starts at zero because the terms are added to it.
    mstring_append_fmt(out, "%s %s = %s(0.0);\n", type, output, type);
    if (!mix_last) {
        for (int i = 0; i < count; i++)
            mstring_append_fmt(out, "%s += (%s * %s%d).%s * weight.%c;\n", output, input, matrix, i, swizzle,
                               "xyzw"[i]);
        return;
    }
    // The last matrix takes what the given weights leave over.
    mstring_append(out, "{\n  float weight_i;\n  float weight_n = 1.0;\n");
    // With count 3 and weights x = 0.5 and y = 0.3, weight_n falls from 1.0 to 0.5 to 0.2, and
    // matrix 2 gets 0.2; weight.z is not read. Weights that sum to more than 1 give the last
    // matrix a negative share.
    for (int i = 0; i < count; i++) {
        if (i < count - 1)
            mstring_append_fmt(out, "  weight_i = weight.%c;\n  weight_n -= weight_i;\n", "xyzw"[i]);
        else
            mstring_append(out, "  weight_i = weight_n;\n");
        mstring_append_fmt(out, "  %s += (%s * %s%d).%s * weight_i;\n", output, input, matrix, i, swizzle);
    }
    // The braces keep weight_i and weight_n local, so the position and normal calls can both emit
    // this code into one shader function.
    mstring_append(out, "}\n");
}

// Emits one assignment for each component of the four texture coordinates, then the texture
// matrices. It reads tPosition and tNormal, so it has to run after skinning and while tPosition
// has not yet been put back to the object-space position.
static void append_texgen(const VshState* state, MString* body)
{
    const FixedFunctionVshState* ff = &state->fixed_function;
    for (int i = 0; i < 4; i++) {
        mstring_append_fmt(body, "/* Texgen for stage %d */\n", i);
        for (int j = 0; j < 4; j++) {
            char c = "xyzw"[j];
            char plane = "STRQ"[j];
            VshTexgen mode = ff->texgen[i][j];
            // Sphere mapping is accepted for S and T only, normal and reflection mapping for S, T
            // and R. For example, sphere mapping on stage 0 with j = 2 falls back to `oT0.z =
            // texture0.z`.
            bool supported = mode <= TEXGEN_REFLECTION_MAP && !(mode == TEXGEN_SPHERE_MAP && j >= 2) &&
                             !((mode == TEXGEN_NORMAL_MAP || mode == TEXGEN_REFLECTION_MAP) && j == 3);
            if (!supported) {
                GLSL_LOG_ONCE("nv2a: texture generation mode %u on component %c is undefined, coordinate passed",
                              (unsigned)mode, plane);
                mode = TEXGEN_DISABLE;
            }
            switch (mode) {
            case TEXGEN_DISABLE:
                mstring_append_fmt(body, "oT%d.%c = texture%d.%c;\n", i, c, i, c);
                break;
            case TEXGEN_EYE_LINEAR:
                mstring_append_fmt(body, "oT%d.%c = dot(texPlane%c%d, tPosition);\n", i, c, plane, i);
                break;
            // Uses the untransformed position attribute, whereas eye-linear takes the same plane
            // against the skinned tPosition.
            case TEXGEN_OBJECT_LINEAR:
                mstring_append_fmt(body, "oT%d.%c = dot(texPlane%c%d, position);\n", i, c, plane, i);
                break;
            case TEXGEN_SPHERE_MAP:
            case TEXGEN_REFLECTION_MAP:
                // This text is emitted again for each component that uses it, so it sits in its
                // own braces to avoid declaring u, r and invM twice in one scope.
                mstring_append(body, "{\n"
                                     "  vec3 u = normalize(tPosition.xyz);\n"
                                     "  vec3 r = reflect(u, tNormal);\n"
                                     "  float invM = 1.0 / (2.0 * length(r + vec3(0.0, 0.0, 1.0)));\n");
                if (mode == TEXGEN_SPHERE_MAP)
                    mstring_append_fmt(body, "  oT%d.%c = r.%c * invM + 0.5;\n", i, c, c);
                else
                    mstring_append_fmt(body, "  oT%d.%c = r.%c;\n", i, c, c);
                mstring_append(body, "}\n");
                break;
            case TEXGEN_NORMAL_MAP:
                mstring_append_fmt(body, "oT%d.%c = tNormal.%c;\n", i, c, c);
                break;
            }
        }
    }
    // A separate pass, because a matrix mixes all four components of a coordinate and so needs
    // them all generated first.
    for (int i = 0; i < 4; i++)
        if (ff->texture_matrix_enable[i]) mstring_append_fmt(body, "oT%d = oT%d * texMat%d;\n", i, i, i);
}

// Limits the source to 0..2, which the callers rely on when they index their three-entry tables
// with the result.
static MaterialColorSource material_source(MaterialColorSource src)
{
    if (src <= MATERIAL_COLOR_SRC_SPECULAR) return src;
    GLSL_LOG_ONCE("nv2a: material colour source %u is undefined, material used", (unsigned)src);
    return MATERIAL_COLOR_SRC_MATERIAL;
}

// Emits one light as a braced block that adds to oD0.xyz and oD1.xyz. Both branches leave one
// inner brace open and define attenuation, nDotVP and nDotHV in it, which the common tail uses
// before closing the two braces. With local_eye set, VPeye must already be declared.
static void append_light(const FixedFunctionVshState* ff, int i, MString* body)
{
    VshLight type = ff->light[i];
    mstring_append_fmt(body, "/* Light %d */ {\n", i);
    if (type == LIGHT_LOCAL || type == LIGHT_SPOT) {
        // The range test encloses the whole contribution, so a vertex beyond the range gets no
        // ambient term from this light either. The distance d is taken before VP is normalised, as
        // attenuation needs the real length.
        mstring_append_fmt(body,
                           "  vec3 VP = lightLocalPosition[%d] - tPosition.xyz / tPosition.w;\n"
                           "  float d = length(VP);\n"
                           "  if (d <= lightLocalRange(%d)) {\n"
                           "    VP = normalize(VP);\n"
                           "    float attenuation = 1.0 / (lightLocalAttenuation[%d].x\n"
                           "                               + lightLocalAttenuation[%d].y * d\n"
                           "                               + lightLocalAttenuation[%d].z * d * d);\n",
                           i, i, i, i, i);
        mstring_append(body, ff->local_eye ? "    vec3 halfVector = normalize(VP + VPeye);\n"
                                           : "    vec3 halfVector = normalize(VP + vec3(0.0, 0.0, 0.0));\n");
        mstring_append(body, "    float nDotVP = max(0.0, dot(tNormal, VP));\n"
                             "    float nDotHV = max(0.0, dot(tNormal, halfVector));\n");
        // The length of spotDir.xyz carries the cone scale. With length 5 and w = -4, cosHalfPhi
        // is 0.8 and cosHalfTheta is 0.2 + 0.8 = 1.0. At rho = 0.9 the factor is 5 * 0.9 - 4 =
        // 0.5; it runs from 0 at the outer cone to 1 at the inner one, so the edges join without a
        // step.
        if (type == LIGHT_SPOT)
            mstring_append_fmt(body,
                               "    vec4 spotDir = lightSpotDirection(%d);\n"
                               "    float invScale = 1.0 / length(spotDir.xyz);\n"
                               "    float cosHalfPhi = -invScale * spotDir.w;\n"
                               "    float cosHalfTheta = invScale + cosHalfPhi;\n"
                               "    float spotDirDotVP = dot(spotDir.xyz, VP);\n"
                               "    float rho = invScale * spotDirDotVP;\n"
                               "    if (rho > cosHalfTheta) {\n"
                               "    } else if (rho <= cosHalfPhi) {\n"
                               "      attenuation = 0.0;\n"
                               "    } else {\n"
                               "      attenuation = attenuation * (spotDirDotVP + spotDir.w);\n"
                               "    }\n",
                               i);
    } else {
        // The bare brace stands in for the range test of the other branch, and attenuation is a
        // constant 1.0, so that the common tail fits both kinds of light.
        mstring_append_fmt(body,
                           "  {\n"
                           "    float attenuation = 1.0;\n"
                           "    vec3 lightDirection = normalize(lightInfiniteDirection[%d]);\n"
                           "    float nDotVP = max(0.0, dot(tNormal, lightDirection));\n",
                           i);
        // A local eye makes the half vector differ per vertex, so it is computed in the shader;
        // otherwise the one supplied as a uniform is used.
        if (ff->local_eye)
            mstring_append(body, "    float nDotHV = max(0.0, dot(tNormal, normalize(lightDirection + VPeye)));\n");
        else
            mstring_append_fmt(body, "    float nDotHV = max(0.0, dot(tNormal, lightInfiniteHalfVector[%d]));\n", i);
    }
    // The zero test removes the highlight from surfaces facing away from the light and keeps pow
    // from being called with a base of 0, which GLSL leaves undefined for exponents of 0 or less.
    mstring_append_fmt(body,
                       "    float pf;\n"
                       "    if (nDotVP == 0.0 || nDotHV == 0.0) {\n"
                       "      pf = 0.0;\n"
                       "    } else {\n"
                       "      pf = pow(nDotHV, specularPower);\n"
                       "    }\n"
                       "    vec3 lightAmbient = lightAmbientColor(%d) * attenuation;\n"
                       "    vec3 lightDiffuse = lightDiffuseColor(%d) * attenuation * nDotVP;\n"
                       "    vec3 lightSpecular = lightSpecularColor(%d) * attenuation * pf;\n"
                       "    oD0.xyz += lightAmbient;\n",
                       i, i, i);
    // Indexed by MaterialColorSource. The material entry is empty, so the light colour is then
    // added without a vertex-colour factor.
    static const char* const kSource[3] = {"", "diffuse.xyz * ", "specular.xyz * "};
    mstring_append_fmt(body, "    oD0.xyz += %slightDiffuse;\n", kSource[material_source(ff->diffuse_src)]);
    mstring_append_fmt(body, "    oD1.xyz += %slightSpecular;\n", kSource[material_source(ff->specular_src)]);
    mstring_append(body, "  }\n}\n");
}

// Emits the starting values of oD0 and oD1 and then one block per active light, which accumulates
// into them.
static void append_lighting(const FixedFunctionVshState* ff, MString* body)
{
    // Without lighting the vertex colours pass straight through, and the outputs are still all
    // assigned for the specular step that follows.
    if (!ff->lighting) {
        mstring_append(body, "  oD0 = diffuse;\n"
                             "  oD1 = specular;\n"
                             "  oB0 = backDiffuse;\n"
                             "  oB1 = backSpecular;\n");
        return;
    }
    // Alpha follows the diffuse source whatever the ambient source is. The lights add to xyz only,
    // so the alpha set here is not changed by them.
    static const char* const kAlpha[3] = {"material_alpha", "diffuse.a", "specular.a"};
    const char* alpha = kAlpha[material_source(ff->diffuse_src)];
    switch (material_source(ff->ambient_src)) {
    case MATERIAL_COLOR_SRC_DIFFUSE: mstring_append_fmt(body, "oD0 = vec4(diffuse.rgb, %s);\n", alpha); break;
    case MATERIAL_COLOR_SRC_SPECULAR: mstring_append_fmt(body, "oD0 = vec4(specular.rgb, %s);\n", alpha); break;
    default: mstring_append_fmt(body, "oD0 = vec4(sceneAmbientColor, %s);\n", alpha); break;
    }
    // The product has to be formed before the emission term is added, or that term would be scaled
    // as well.
    mstring_append(body, "oD0.rgb *= materialEmissionColor.rgb;\n");
    switch (material_source(ff->emission_src)) {
    case MATERIAL_COLOR_SRC_DIFFUSE: mstring_append(body, "oD0.rgb += diffuse.rgb;\n"); break;
    case MATERIAL_COLOR_SRC_SPECULAR: mstring_append(body, "oD0.rgb += specular.rgb;\n"); break;
    default: mstring_append(body, "oD0.rgb += sceneAmbientColor;\n"); break;
    }
    mstring_append(body, "oD1 = vec4(0.0, 0.0, 0.0, specular.a);\n");
    // Declared outside the light blocks because each of them may use it. Both points are divided
    // by w before they are subtracted.
    if (ff->local_eye)
        mstring_append(body, "vec3 VPeye = normalize(eyePosition.xyz / eyePosition.w - tPosition.xyz / tPosition.w);\n");

    for (int i = 0; i < 8; i++) {
        VshLight type = ff->light[i];
        if (type == LIGHT_OFF) continue;
        if (type > LIGHT_SPOT) {
            GLSL_LOG_ONCE("nv2a: light type %u is undefined, light left off", (unsigned)type);
            continue;
        }
        append_light(ff, i, body);
    }
    mstring_append(body, "  oB0 = backDiffuse;\n"
                         "  oB1 = backSpecular;\n");
}

// Appends to both strings without clearing them. Texture coordinates, lighting and fog need
// tPosition as skinning left it, so they must stay ahead of the final position code.
void pgraph_glsl_gen_vsh_ff(const VshState* state, MString* header, MString* body)
{
    const FixedFunctionVshState* ff = &state->fixed_function;
    mstring_append(header, kFfHeader);

    // Skinning: (blend the last matrix with the remaining weight, matrices).
    static const struct {
        // True for the modes that supply one weight fewer than they have matrices:
        // SKINNING_2WEIGHTS maps to {true, 3}, with two weights read and the third derived.
        bool mix_last;
        // Number of matrices blended; 0 selects matrix 0 without weights.
        int count;
    } kSkinning[7] = {{false, 0}, {true, 2}, {false, 2}, {true, 3}, {false, 3}, {true, 4}, {false, 4}};
    VshSkinning skinning = ff->skinning;
    // The mode indexes the seven-entry table, so it must be brought into range first.
    if (skinning > SKINNING_4WEIGHTS4MATRICES) {
        GLSL_LOG_ONCE("nv2a: skinning mode %u is undefined, drawn without skinning", (unsigned)skinning);
        skinning = SKINNING_OFF;
    }
    mstring_append_fmt(body, "/* Skinning mode %d */\n", (int)skinning);
    append_skinning_code(body, kSkinning[skinning].mix_last, kSkinning[skinning].count, "vec4", "tPosition",
                         "position", "modelViewMat", "xyzw");
    // The normal goes through the inverse matrices with the same weights as the position. Its w of
    // 0 leaves the fourth element of each row out of the result.
    append_skinning_code(body, kSkinning[skinning].mix_last, kSkinning[skinning].count, "vec3", "tNormal",
                         "vec4(normal, 0.0)", "invModelViewMat", "xyz");

    // Comes after blending, which can change the length, and before texture generation and
    // lighting, which read the normal.
    if (ff->normalization) mstring_append(body, "tNormal = normalize(tNormal);\n");

    append_texgen(state, body);
    append_lighting(ff, body);

    if (state->specular_enable) {
        // With separate specular, oD1 keeps what lighting produced. Otherwise the lit specular is
        // folded into oD0 first, because the next statement overwrites oD1 with the vertex colour.
        if (!state->separate_specular) {
            if (ff->lighting) mstring_append(body, "  oD0.xyz += oD1.xyz;\n  oB0.xyz += oB1.xyz;\n");
            mstring_append(body, "  oD1 = specular;\n  oB1 = backSpecular;\n");
            // Must follow the assignments above, which would otherwise bring the vertex alpha
            // back.
            if (state->ignore_specular_alpha) mstring_append(body, "  oD1.a = 1.0;\n  oB1.a = 1.0;\n");
        }
    } else {
        mstring_append(body, "  oD1 = vec4(0.0, 0.0, 0.0, 1.0);\n"
                             "  oB1 = vec4(0.0, 0.0, 0.0, 1.0);\n");
    }

    // fogDistance is declared only when fog is enabled, so shader code that reads it has to be
    // emitted under the same condition.
    if (state->fog_enable) {
        VshFoggen foggen = ff->foggen;
        if (foggen > FOGGEN_FOG_X) {
            GLSL_LOG_ONCE("nv2a: fog generation mode %u is undefined, specular alpha used", (unsigned)foggen);
            foggen = FOGGEN_SPEC_ALPHA;
        }
        switch (foggen) {
        case FOGGEN_SPEC_ALPHA:
            mstring_append(body, "  float fogDistance = clamp(specular.a, 0.0, 1.0);\n");
            break;
        case FOGGEN_RADIAL:
            mstring_append(body, "  float fogDistance = length(tPosition.xyz);\n");
            break;
        case FOGGEN_PLANAR:
        case FOGGEN_ABS_PLANAR:
            mstring_append(body, "  float fogDistance = dot(fogPlane.xyz, tPosition.xyz) + fogPlane.w;\n");
            if (foggen == FOGGEN_ABS_PLANAR) mstring_append(body, "  fogDistance = abs(fogDistance);\n");
            break;
        case FOGGEN_FOG_X:
            mstring_append(body, "  float fogDistance = fogCoord;\n");
            break;
        }
    }

    // The composite matrix takes the object-space position to the window
    // when there is no skinning.
    if (skinning == SKINNING_OFF) mstring_append(body, "  tPosition = position;\n");

    // The position is divided by w and adjusted in window pixels, then mapped to -1..1 and
    // multiplied by w again to cancel the later perspective divide. On a 640-wide surface, x = 320
    // maps to 0 and x = 640 to 1. The squash applies only where w is exactly 1.0 and pulls x
    // towards the centre: with uiSquash 0.75, x = 0 becomes 320 - 240 = 80. vtxPos is taken before
    // the mapping, so it holds window coordinates.
    mstring_append(body,
                   "  oPos = tPosition * compositeMat;\n"
                   "  oPos.w = clampAwayZeroInf(oPos.w);\n"
                   "  oPos.xy /= oPos.w;\n"
                   "  oPos.xy += c[0x3b].xy;\n"
                   "  if (oPos.w == 1.0) oPos.x = 0.5 * surfaceSize.x + (oPos.x - 0.5 * surfaceSize.x) * uiSquash;\n"
                   "  oPos.xy = roundScreenCoords(oPos.xy);\n"
                   "  vec4 vtxPos = vec4(oPos.xy, oPos.z / oPos.w, oPos.w);\n"
                   "  oPos.z = oPos.z / clipRange.y;\n"
                   "  oPos.xy = (2.0f * oPos.xy - surfaceSize) / surfaceSize;\n"
                   "  oPos.xy *= oPos.w;\n");

    if (!state->point_params_enable) {
        // Sizes below 1 are raised to 1 before scaling, so 0.5 at scale factor 2 gives 2 pixels.
        float size = state->point_size > 1.0f ? state->point_size : 1.0f;
        mstring_append_fmt(body, "  oPts.x = %s * %u;\n", glsl_float(size).s, state->surface_scale_factor);
    } else {
        // Distance is recomputed from the position attribute, as tPosition may no longer be in eye
        // space; it uses matrix 0 even when skinning is on. With pointParams[7] = 2 and
        // pointParams[3] = 10, the size is clamped to 2..12 before the surface scale is applied.
        // The cap of 63.875 also precedes that scale.
        mstring_append_fmt(body,
                           "  float d_e = length((position * modelViewMat0).xyz);\n"
                           "  float ptMinSize = min(pointParams[7], 63.875);\n"
                           "  float ptMaxSize = min(pointParams[3] + ptMinSize, 63.875);\n"
                           "  oPts.x = 1.0 / sqrt(pointParams[0] + pointParams[1] * d_e + pointParams[2] * d_e * d_e)"
                           " + pointParams[6];\n"
                           "  oPts.x = clamp(oPts.x * pointParams[3] + pointParams[7], ptMinSize, ptMaxSize) * %u;\n",
                           state->surface_scale_factor);
    }
}
