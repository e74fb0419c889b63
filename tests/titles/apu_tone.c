/* The voice processor as a title drives it, with the DSPs off: a sequence of
 * scenes separated by silence, recorded by --audio-dump and judged by
 * tests/e2e/wav_check.py. In order: a looping 1 kHz tone in u8, s16, s24, s32
 * and IMA ADPCM; the s16 tone an octave down; the tone at volumes 0, 320 and
 * 1280; a constant level through an attack, hold, decay, sustain and release
 * envelope; and a stream of three segments of 600, 800 and 1200 Hz. The
 * title's interrupt routine on IRQ 5 takes the notifications and unlinks
 * voices that the idle-voice trap reports. Built with STEADY_SECONDS, it
 * plays only the s16 tone, for that long.
 * expect-exit: 0
 * expect-log: KeConnectInterrupt: irq 5 isr=[0-9a-f]{8} ctx=00000000$
 * expect-log: DbgPrint: apu: stream notifier 0 after [0-9]+ ms, not before 600 ms$
 * expect-log: DbgPrint: apu: [0-9]+ checks passed$
 * expect-nolog: FAIL
 */
#include "title.h"

typedef short s16;

KIMPORT(DbgPrint);
KIMPORT(HalGetInterruptVector);
KIMPORT(KeInitializeInterrupt);
KIMPORT(KeConnectInterrupt);
KIMPORT(KeDelayExecutionThread);
KIMPORT(MmAllocateContiguousMemory);

#define APU 0xFE800000u
#define REG(o) (*(volatile u32*)(APU + (o)))
#define VP(m) (*(volatile u32*)(APU + 0x20000 + (m)))

#define ISTS 0x1000
#define IEN 0x1004
#define FECTL 0x1100
#define FENADDR 0x115C
#define FETFORCE1 0x1504
#define SECTL 0x2000
#define VPVADDR 0x202C
#define VPSGEADDR 0x2030
#define VPSSLADDR 0x2034
#define TVL2D 0x2054

/* Layout of the title's 1 MiB of contiguous memory. */
#define VOICES 0x0
#define SGE 0x8000
#define SSL 0x9000
#define NOTIFY 0xA000
#define BUFS 0x10000

#define FMT_U8 0x00000000u
#define FMT_S16 0x50000000u
#define FMT_S24 0xE0000000u
#define FMT_S32 0xF0000000u
#define FMT_ADPCM 0x90000000u
#define FMT_LOOP 0x02000000u
#define FMT_STREAM 0x01000000u
#define FMT_PERSIST 0x00800000u

static u8* mem;
static u32 mem_pa;
static u32 checks, failed;
static volatile u32 traps, notes;

static void check(int ok, u32 what)
{
    checks++;
    if (!ok) {
        failed++;
        DbgPrint("apu: FAIL check %u\n", what);
    }
}

static void delay_ms(u32 ms)
{
    s64 d = -(s64)ms * 10000;
    KeDelayExecutionThread(0, 0, &d);
}

static u32* word(u32 off) { return (u32*)(mem + off); }

/* sin for the tone tables, by its series after reduction to [-pi, pi]. */
static double tsin(double x)
{
    const double pi = 3.14159265358979323846;
    while (x > pi) x -= 2 * pi;
    while (x < -pi) x += 2 * pi;
    double term = x, sum = x;
    for (int k = 1; k < 12; k++) {
        term *= -x * x / ((2 * k) * (2 * k + 1));
        sum += term;
    }
    return sum;
}

static s32 tone(u32 i, u32 period) { return (s32)(16384.0 * tsin(2 * 3.14159265358979323846 * i / period)); }

static const int ima_steps[89] = {
    7,     8,     9,     10,    11,    12,    13,    14,    16,    17,    19,    21,    23,    25,    28,
    31,    34,    37,    41,    45,    50,    55,    60,    66,    73,    80,    88,    97,    107,   118,
    130,   143,   157,   173,   190,   209,   230,   253,   279,   307,   337,   371,   408,   449,   494,
    544,   598,   658,   724,   796,   876,   963,   1060,  1166,  1282,  1411,  1552,  1707,  1878,  2066,
    2272,  2499,  2749,  3024,  3327,  3660,  4026,  4428,  4871,  5358,  5894,  6484,  7132,  7845,  8630,
    9493,  10442, 11487, 12635, 13899, 15289, 16818, 18500, 20350, 22385, 24623, 27086, 29794, 32767};
static const int ima_index[8] = {-1, -1, -1, -1, 2, 4, 6, 8};

/* Mono IMA ADPCM blocks of 64 frames (36 bytes each) for n frames of s. */
static void adpcm_encode(u8* out, const s32* s, u32 n)
{
    int index = 0;
    for (u32 b = 0; b < n / 64; b++) {
        const s32* in = s + 64 * b;
        u8* blk = out + 36 * b;
        int pred = in[0];
        blk[0] = (u8)pred;
        blk[1] = (u8)(pred >> 8);
        blk[2] = (u8)index;
        blk[3] = 0;
        memset(blk + 4, 0, 32);
        for (int k = 0; k < 63; k++) {
            int step = ima_steps[index], diff = in[k + 1] - pred, code = 0;
            if (diff < 0) {
                code = 8;
                diff = -diff;
            }
            int vp = step >> 3;
            if (diff >= step) { code |= 4; diff -= step; vp += step; }
            step >>= 1;
            if (diff >= step) { code |= 2; diff -= step; vp += step; }
            step >>= 1;
            if (diff >= step) { code |= 1; vp += step; }
            pred += (code & 8) ? -vp : vp;
            if (pred > 32767) pred = 32767;
            if (pred < -32768) pred = -32768;
            index += ima_index[code & 7];
            if (index < 0) index = 0;
            if (index > 88) index = 88;
            blk[4 + k / 2] |= (u8)((k & 1) ? code << 4 : code);
        }
    }
}

static u8 interrupt_object[112] __attribute__((aligned(16)));

/* Notifications count; an idle voice still linked is taken out of the list
 * and the front end released. */
static u8 __attribute__((stdcall)) apu_isr(void* interrupt, void* context)
{
    u32 ists = REG(ISTS);
    if (!(ists & 0x71)) return 0;
    if (ists & 0x10) {
        REG(TVL2D) = 0xFFFF;
        REG(FECTL) = 0;
        traps++;
    }
    if (ists & 0x60) notes++;
    REG(ISTS) = ists & 0x70;
    return 1;
}

static u32 buf_at = BUFS;

static u32 buffer(u32 bytes)
{
    u32 at = buf_at;
    buf_at += (bytes + 0xFFF) & ~0xFFFu;
    return at;
}

static void voice_setup(u32 v, u32 fmt, u32 ba, u32 frames, u32 vol, s32 pitch)
{
    u32* r = word(VOICES + v * 128);
    memset(r, 0, 128);
    r[0x00 / 4] = 1u << 5;  /* outputs 0 and 1 to bins 0 and 1 */
    r[0x04 / 4] = fmt;
    r[0x1C / 4] = 0xFFFF;
    r[0x20 / 4] = ba;
    r[0x5C / 4] = frames - 1;
    r[0x60 / 4] = 0x000F000F;
    r[0x64 / 4] = 0xFFFFFFFF;
    r[0x68 / 4] = 0xFFFFFFFF;
    r[0x7C / 4] = 0xFFFF;
    /* Volume and pitch through the methods, as a title sets them. */
    VP(0x2F8) = v;
    VP(0x360) = (vol << 4) | (vol << 20) | 0x000F000F;
    VP(0x37C) = (u32)pitch << 16;
}

static void voice_on(u32 v, u32 env_state)
{
    VP(0x120) = 1u << 16; /* the 2D list */
    VP(0x124) = v | (env_state << 28);
}

static int voice_active(u32 v) { return (*word(VOICES + v * 128 + 0x54) >> 21) & 1; }

/* Waits for the idle-voice trap that unlinks a voice just ended (by the
 * title, or by the voice itself when start_traps is given). */
static void wait_unlinked(u32 start_traps, u32 what)
{
    for (u32 w = 0; traps == start_traps && w < 2000; w += 5) delay_ms(5);
    check(traps != start_traps, what);
    delay_ms(200);
}

static void voice_off_unlinked(u32 v, u32 what)
{
    u32 t = traps;
    VP(0x128) = v;
    wait_unlinked(t, what);
}

/* Plays a voice for ms, then turns it off. */
static void play(u32 v, u32 ms)
{
    voice_on(v, 0);
    delay_ms(ms);
    voice_off_unlinked(v, 100 + v);
}

void title_main(void)
{
    u32 host = MmAllocateContiguousMemory(0x100000);
    check(host != 0, 1);
    mem = (u8*)host;
    mem_pa = host & 0x0FFFFFFF;
    memset(mem, 0, 0x100000);
    for (u32 p = 0; p < 256; p++) *word(SGE + 8 * p) = mem_pa + 4096 * p; /* VP space = our memory */

    u8 irql = 0;
    u32 vector = HalGetInterruptVector(5, &irql);
    KeInitializeInterrupt(interrupt_object, (u32)apu_isr, 0, vector, (u32)irql, 0, 0);
    check(KeConnectInterrupt(interrupt_object) == 1, 2);

    REG(VPVADDR) = mem_pa + VOICES;
    REG(VPSGEADDR) = mem_pa + SGE;
    REG(VPSSLADDR) = mem_pa + SSL;
    REG(FENADDR) = mem_pa + NOTIFY;
    for (u32 l = 0; l < 3; l++) REG(TVL2D + 12 * l) = 0xFFFF;
    REG(FETFORCE1) = 0x8000; /* idle voices trap to the title */
    REG(IEN) = 0x71;
    REG(SECTL) = 0x18;       /* frames run */
    delay_ms(300);

    /* The 1 kHz tone in every width: one cycle of 48 frames, looping. */
    static s32 cycle[192];
    for (u32 i = 0; i < 192; i++) cycle[i] = tone(i, 48);
    u32 b8 = buffer(48), b16 = buffer(96), b24 = buffer(192), b32 = buffer(192), bad = buffer(108);
    for (u32 i = 0; i < 48; i++) {
        mem[b8 + i] = (u8)(128 + (cycle[i] >> 8));
        ((s16*)(mem + b16))[i] = (s16)cycle[i];
        ((u32*)(mem + b24))[i] = ((u32)cycle[i] << 8) & 0xFFFFFF;
        ((s32*)(mem + b32))[i] = cycle[i] * 65536;
    }
    adpcm_encode(mem + bad, cycle, 192);
#ifdef STEADY_SECONDS
    voice_setup(100, FMT_S16 | FMT_LOOP, b16, 48, 0, 0);
    DbgPrint("steady: tone on\n");
    voice_on(100, 0);
    delay_ms(STEADY_SECONDS * 1000);
    DbgPrint("steady: tone off\n");
    voice_off_unlinked(100, 9);
    if (failed == 0) DbgPrint("apu: %u checks passed\n", checks);
    return;
#endif
    /* The widths, an octave down, then the volume steps. */
    const struct {
        u32 fmt, buf, frames, vol;
        s32 pitch;
        u32 ms;
    } scenes[] = {
        {FMT_U8, b8, 48, 0, 0, 400},       {FMT_S16, b16, 48, 0, 0, 400},    {FMT_S24, b24, 48, 0, 0, 400},
        {FMT_S32, b32, 48, 0, 0, 400},     {FMT_ADPCM, bad, 192, 0, 0, 400}, {FMT_S16, b16, 48, 0, -4096, 400},
        {FMT_S16, b16, 48, 0, 0, 300},     {FMT_S16, b16, 48, 320, 0, 300},  {FMT_S16, b16, 48, 1280, 0, 300},
    };
    for (u32 i = 0; i < sizeof scenes / sizeof scenes[0]; i++) {
        voice_setup(100, scenes[i].fmt | FMT_LOOP, scenes[i].buf, scenes[i].frames, scenes[i].vol, scenes[i].pitch);
        play(100, scenes[i].ms);
    }

    /* The envelope over a constant half-scale level: attack 16, hold 8,
     * decay 64 to sustain 0x80, then release 16 (counts of 16 frames). */
    u32 bdc = buffer(128);
    for (u32 i = 0; i < 64; i++) ((s16*)(mem + bdc))[i] = 16384;
    voice_setup(101, FMT_S16 | FMT_LOOP, bdc, 64, 0, 0);
    *word(VOICES + 101 * 128 + 0x08) = 16;
    *word(VOICES + 101 * 128 + 0x0C) = (0x80u << 24) | (8u << 12) | 64;
    *word(VOICES + 101 * 128 + 0x6C) = 16;
    u32 t = traps;
    voice_on(101, 2);
    delay_ms(800);
    VP(0x12C) = 101;
    /* The release ends the voice by itself; the trap unlinks it. */
    wait_unlinked(t, 3);
    check(!voice_active(101), 4);

    /* A stream: list A of three segments of 12000 frames, list B empty. */
    static const u32 periods[3] = {80, 60, 40};
    for (u32 s = 0; s < 3; s++) {
        u32 seg = buffer(24000);
        for (u32 i = 0; i < 12000; i++) ((s16*)(mem + seg))[i] = (s16)tone(i, periods[s]);
        VP(0x190) = 0;
        VP(0x600 + 8 * s) = mem_pa + seg;
        VP(0x604 + 8 * s) = 12000 | (1u << 16);
    }
    voice_setup(102, FMT_S16 | FMT_STREAM | FMT_PERSIST, 0, 1, 0, 0);
    VP(0x2F8) = 102;
    VP(0x320) = (0u << 8) | 3;
    VP(0x35C) = (3u << 8) | 0;
    volatile u8* n0 = mem + NOTIFY + 16 * (2 + 4 * 102 + 0);
    u32 n = notes;
    voice_on(102, 0);
    delay_ms(600);
    u32 early = n0[14] | n0[15];
    u32 waited = 600;
    for (; !(n0[14] && n0[15]) && waited < 3000; waited += 5) delay_ms(5);
    check(!early, 5);
    check(n0[14] == 1 && n0[15] == 1, 6);
    check(notes != n, 7);
    DbgPrint("apu: stream notifier 0 after %u ms, not before 600 ms\n", waited);
    voice_off_unlinked(102, 8);

    DbgPrint("apu: %u traps, %u notification interrupts\n", traps, notes);
    if (failed == 0) DbgPrint("apu: %u checks passed\n", checks);
}
