// AC97 controller registers: the codec mixer (offsets 0x000-0x0FF) and the
// bus-master area (0x100-0x17F) with its four DMA boxes. Descriptor lists are
// never processed, so a box only reports halted or running.
#include "audio/aci.h"

#include <atomic>
#include <cstring>
#include <mutex>

#include "cpu/mmio.h"
#include "log.h"
#include "nv2a/compat/nv2a_compat.h"

// Keeps the register state in two arrays, g_nam for the mixer as 16-bit words and g_nabm for the
// bus-master area as bytes. aci_init fills them through aci_reset and then registers aci_read and
// aci_write, which share the arrays under g_lock. Plain registers read back what was stored, while
// codec status, box status and box control follow rules of their own. Offsets past both areas read
// as 0 and ignore writes.
constexpr uint32_t kNamEnd = 0x100;
constexpr uint32_t kNabmBase = 0x100;
constexpr uint32_t kNabmSize = 0x80;
constexpr uint32_t kCodecStatus = 0x130;     // both codecs ready, whatever was written
constexpr uint32_t kCodecReady = 0x300;
constexpr uint32_t kBoxStatus = 0x6;
constexpr uint32_t kBoxControl = 0xB;
constexpr uint8_t kStatusHalted = 0x01;
constexpr uint8_t kStatusW1c = 0x1C;
constexpr uint8_t kControlRun = 0x01;
constexpr uint8_t kControlReset = 0x02;
constexpr int kLogLimit = 40;

static const uint32_t kBoxes[4] = {0x00, 0x10, 0x20, 0x70};

static OsMutex g_lock;
static uint16_t g_nam[128];
static uint8_t g_nabm[kNabmSize];
static std::atomic<int> g_logged;

// The box whose register a bus-master offset names, or -1.
static int box_of(uint32_t nabm_off)
{
    for (uint32_t b : kBoxes)
        if ((nabm_off & ~0xFu) == b) return (int)b;
    return -1;
}

void aci_reset(void)
{
    // Both register handlers take the lock, so it must exist before they are registered; call_once
    // keeps a later reset from initialising it again.
    static std::once_flag lock_once;
    std::call_once(lock_once, [] { os_mutex_init(&g_lock); });
    memset(g_nam, 0, sizeof g_nam);
    memset(g_nabm, 0, sizeof g_nabm);
    for (uint32_t b : kBoxes) g_nabm[b + kBoxStatus] = kStatusHalted;
    g_nam[0x26 / 2] = 0x000F;  // all sections ready
    g_nam[0x7C / 2] = 0x8384;  // vendor identification
    g_nam[0x7E / 2] = 0x7652;
    g_logged = 0;
}

void aci_init(void)
{
    aci_reset();
    mmio_init();
    mmio_register(kAciBase, kAciSize, aci_read, aci_write, nullptr, "ACI");
}

uint32_t aci_read(void*, uint32_t off, unsigned size)
{
    uint32_t v = 0;
    os_mutex_lock(&g_lock);
    if (off < kNamEnd) {
        unsigned i = off / 2;
        v = g_nam[i];
        // A 4-byte access spans two mixer words, low word first: after a reset, offset 0x7C reads
        // 0x76528384. The modulo wraps the last word round to the first, keeping the index inside
        // the array.
        if (size == 4) v |= (uint32_t)g_nam[(i + 1) % 128] << 16;
    } else if (off == kCodecStatus) {
        v = kCodecReady;
    } else if (off < kNabmBase + kNabmSize) {
        uint32_t o = off - kNabmBase;
        for (unsigned i = 0; i < size && o + i < kNabmSize; i++) v |= (uint32_t)g_nabm[o + i] << (8 * i);
    }
    os_mutex_unlock(&g_lock);
    // The plain load stops the counter from growing once the limit is passed; fetch_add then
    // settles races between threads, so reads and writes together log at most kLogLimit lines.
    if (g_logged.load() < kLogLimit && g_logged.fetch_add(1) < kLogLimit)
        logf("ACI read  %03x/%u -> %08x", off, size, v);
    return v;
}

void aci_write(void*, uint32_t off, uint32_t val, unsigned size)
{
    if (g_logged.load() < kLogLimit && g_logged.fetch_add(1) < kLogLimit)
        logf("ACI write %03x/%u = %08x", off, size, val);
    os_mutex_lock(&g_lock);
    if (off < kNamEnd) {
        unsigned i = off / 2;
        g_nam[i] = (uint16_t)val;
        if (size == 4) g_nam[(i + 1) % 128] = (uint16_t)(val >> 16);
    } else if (off < kNabmBase + kNabmSize) {
        uint32_t o = off - kNabmBase;
        int box = box_of(o);
        if (box >= 0 && (o & 0xF) == kBoxControl) {
            uint8_t c = (uint8_t)val;
            g_nabm[o] = c;
            if (c & kControlReset) {
                // Reset clears the box's bytes 0x0 to 0xA, which include the status, so halted has
                // to be set again afterwards. The control byte ends at 0, so the reset bit reads
                // back as already finished.
                memset(&g_nabm[box], 0, kBoxControl);
                g_nabm[box + kBoxStatus] = kStatusHalted;
                g_nabm[o] = 0;
            } else {
                uint8_t& st = g_nabm[box + kBoxStatus];
                // Halted is the inverse of the run bit; the other status bits survive starting and
                // stopping.
                st = (uint8_t)((st & ~kStatusHalted) | ((c & kControlRun) ? 0 : kStatusHalted));
            }
        } else if (box >= 0 && (o & 0xF) == kBoxStatus) {
            // Writing 1 to a bit in kStatusW1c clears it and writing 0 leaves it: status 0x0D
            // written with 0x08 becomes 0x05. Halted can't be changed from here.
            g_nabm[o] &= (uint8_t)~(val & kStatusW1c);
        } else {
            for (unsigned i = 0; i < size && o + i < kNabmSize; i++) g_nabm[o + i] = (uint8_t)(val >> (8 * i));
        }
    }
    os_mutex_unlock(&g_lock);
}
