#include "nv2a/nv2a_int.h"

enum {
    NV_PTIMER_INTR_0 = 0x100,
    NV_PTIMER_INTR_EN_0 = 0x140,
    NV_PTIMER_NUMERATOR = 0x200,
    NV_PTIMER_DENOMINATOR = 0x210,
    NV_PTIMER_TIME_0 = 0x400,
    NV_PTIMER_TIME_1 = 0x410,
    NV_PTIMER_ALARM_0 = 0x420,
};

constexpr uint32_t kPtimerIntrAlarm = 1u << 0;
// The time registers hold 61 bits: TIME_0 bits 5-31 and TIME_1 bits 0-28.
constexpr uint32_t kTimeLowMask = 0xFFFFFFE0;
constexpr uint32_t kTimeHighMask = 0x1FFFFFFF;
constexpr uint64_t kTimeMask = ((uint64_t)kTimeHighMask << 32) | kTimeLowMask;
constexpr uint64_t kTimeHalfRange = 1ull << 60;
constexpr uint64_t kCountLowBits = 0x7FFFFFF;                  // count bits 0-26: TIME_0 bits 5-31
constexpr uint64_t kCountHighBits = (uint64_t)kTimeHighMask << 27;  // count bits 27-55: TIME_1
constexpr uint64_t kNsPerSecond = 1000000000;
// A longer wait than any real alarm distance, small enough to add to a clock reading.
constexpr uint64_t kMaxDelayNs = 1ull << 62;

static int64_t host_clock() { return os_clock_get_ns(OS_CLOCK_VIRTUAL); }

static int64_t (*s_clock)() = host_clock;

void ptimer_set_clock(int64_t (*clock)()) { s_clock = clock ? clock : host_clock; }

// a * b / c without the 64-bit overflow of the plain product.
static uint64_t muldiv(uint64_t a, uint64_t b, uint64_t c) { return (a / c) * b + ((a % c) * b) / c; }
static uint64_t muldiv_up(uint64_t a, uint64_t b, uint64_t c) { return (a / c) * b + ((a % c) * b + c - 1) / c; }

static uint32_t core_clock(NV2AState* d) { return (uint32_t)d->pramdac.core_clock_freq; }

// A zero divider or core clock has no rate: the count stands still at the
// offset and no alarm can come due by the passing of time.
static bool ptimer_running(NV2AState* d)
{
    return d->ptimer.numerator != 0 && d->ptimer.denominator != 0 && core_clock(d) != 0;
}

static uint64_t raw_count(NV2AState* d, int64_t ns)
{
    if (!ptimer_running(d)) return 0;
    uint64_t ticks = muldiv((uint64_t)ns, core_clock(d), kNsPerSecond);
    return muldiv(ticks, d->ptimer.denominator, d->ptimer.numerator);
}

static uint64_t ptimer_count(NV2AState* d, int64_t ns) { return raw_count(d, ns) + d->ptimer.time_offset; }

static uint64_t ptimer_time(NV2AState* d) { return ptimer_count(d, s_clock()) * 32; }

static uint32_t time_low(uint64_t t) { return (uint32_t)t; }
static uint32_t time_high(uint64_t t) { return (uint32_t)(t >> 32) & kTimeHighMask; }

// Distance from t forward to the alarm, modulo 2^61.
static uint64_t alarm_distance(NV2AState* d, uint64_t t) { return (d->ptimer.alarm_time - t) & kTimeMask; }

// When the alarm lies at or behind t (within half the range) it fires and moves
// on to the next time the low word reaches it.
static bool ptimer_due_check(NV2AState* d, uint64_t t, bool update_irq)
{
    uint64_t dist = alarm_distance(d, t);
    if (dist != 0 && dist < kTimeHalfRange) return false;
    d->ptimer.pending_interrupts |= kPtimerIntrAlarm;
    uint32_t lo = time_low(d->ptimer.alarm_time) & kTimeLowMask;
    uint32_t hi = lo > time_low(t) ? time_high(t) : (time_high(t) + 1) & kTimeHighMask;
    d->ptimer.alarm_time = ((uint64_t)hi << 32) | lo;
    if (update_irq) nv2a_update_irq(d);
    return true;
}

void ptimer_init(NV2AState* d)
{
    timer_init_full(&d->ptimer.timer, OS_CLOCK_VIRTUAL, 1, ptimer_alarm_fired, d);
    ptimer_reset(d);
}

void ptimer_reset(NV2AState* d)
{
    d->ptimer.alarm_time = 0;
    d->ptimer.time_offset = 0;
    d->ptimer.numerator = 1;
    d->ptimer.denominator = 1;
    timer_del(&d->ptimer.timer);
}

void schedule_os_timer(NV2AState* d)
{
    if (!(d->ptimer.enabled_interrupts & kPtimerIntrAlarm)) {
        timer_del(&d->ptimer.timer);
        return;
    }
    uint64_t t = ptimer_time(d);
    uint64_t dist = alarm_distance(d, t);
    if (ptimer_due_check(d, t, true)) {
        dist = alarm_distance(d, t);
        if (dist > 0x0FFFFFFFFFFFFFF0ull) dist = 0;
    }
    if (!ptimer_running(d)) {
        timer_del(&d->ptimer.timer);
        return;
    }
    uint64_t units = (dist + 31) / 32;
    uint64_t ticks = muldiv_up(units, d->ptimer.numerator, d->ptimer.denominator);
    uint64_t ns = muldiv_up(ticks, kNsPerSecond, core_clock(d));
    if (ns < 1) ns = 1;
    if (ns > kMaxDelayNs) ns = kMaxDelayNs;
    timer_mod(&d->ptimer.timer, s_clock() + (int64_t)ns);
}

void ptimer_alarm_fired(void* opaque)
{
    NV2AState* d = (NV2AState*)opaque;
    // The timer service thread runs this outside every device lock.
    nv2a_bql_lock();
    ptimer_due_check(d, ptimer_time(d), true);
    schedule_os_timer(d);
    nv2a_bql_unlock();
}

uint64_t ptimer_read(void* opaque, hwaddr addr, unsigned size)
{
    NV2AState* d = (NV2AState*)opaque;
    switch (addr) {
    case NV_PTIMER_INTR_0:
        if (ptimer_due_check(d, ptimer_time(d), true)) schedule_os_timer(d);
        return d->ptimer.pending_interrupts;
    case NV_PTIMER_INTR_EN_0:
        return d->ptimer.enabled_interrupts;
    case NV_PTIMER_NUMERATOR:
        return d->ptimer.numerator;
    case NV_PTIMER_DENOMINATOR:
        return d->ptimer.denominator;
    case NV_PTIMER_TIME_0:
        return time_low(ptimer_time(d));
    case NV_PTIMER_TIME_1:
        return time_high(ptimer_time(d));
    case NV_PTIMER_ALARM_0:
        return time_low(d->ptimer.alarm_time);
    default:
        return 0;
    }
}

// The host timer is armed whenever the alarm is enabled, except while the rate
// is zero: the enable bit, not the timer's state, says whether to schedule, so
// a divider write that restarts the count arms it again.
static void ptimer_reschedule_if_enabled(NV2AState* d)
{
    if (d->ptimer.enabled_interrupts & kPtimerIntrAlarm) schedule_os_timer(d);
}

// Like a divider write, a new core clock rescales the whole count.
void ptimer_core_clock_changed(NV2AState* d) { ptimer_reschedule_if_enabled(d); }

// Sets the count to `wanted` from now on: the offset is taken against a fresh
// reading of the clock.
static void ptimer_set_count(NV2AState* d, uint64_t wanted)
{
    d->ptimer.time_offset = wanted - raw_count(d, s_clock());
    ptimer_reschedule_if_enabled(d);
}

static void ptimer_write_alarm(NV2AState* d, uint32_t val)
{
    uint64_t t = ptimer_time(d);
    uint32_t lo = val & kTimeLowMask;
    uint32_t hi = time_low(t) < lo ? time_high(t) : (time_high(t) + 1) & kTimeHighMask;
    d->ptimer.alarm_time = ((uint64_t)hi << 32) | lo;
    schedule_os_timer(d);
}

void ptimer_write(void* opaque, hwaddr addr, uint64_t val, unsigned size)
{
    NV2AState* d = (NV2AState*)opaque;
    uint32_t v = (uint32_t)val;
    switch (addr) {
    case NV_PTIMER_INTR_0:
        d->ptimer.pending_interrupts = nv2a_w1c(d->ptimer.pending_interrupts, v);
        nv2a_update_irq(d);
        break;
    case NV_PTIMER_INTR_EN_0:
        d->ptimer.enabled_interrupts = v;
        if (v & kPtimerIntrAlarm) {
            ptimer_due_check(d, ptimer_time(d), false);
            schedule_os_timer(d);
        } else {
            timer_del(&d->ptimer.timer);
        }
        nv2a_update_irq(d);
        break;
    case NV_PTIMER_NUMERATOR:
        // The count is rescaled as a whole: it jumps.
        d->ptimer.numerator = v;
        ptimer_reschedule_if_enabled(d);
        break;
    case NV_PTIMER_DENOMINATOR:
        d->ptimer.denominator = v;
        ptimer_reschedule_if_enabled(d);
        break;
    case NV_PTIMER_TIME_0: {
        uint64_t c = ptimer_count(d, s_clock());
        ptimer_set_count(d, (c & kCountHighBits) | ((v >> 5) & kCountLowBits));
        break;
    }
    case NV_PTIMER_TIME_1: {
        uint64_t c = ptimer_count(d, s_clock());
        ptimer_set_count(d, (c & kCountLowBits) | ((uint64_t)(v & kTimeHighMask) << 27));
        break;
    }
    case NV_PTIMER_ALARM_0:
        ptimer_write_alarm(d, v);
        break;
    default:
        break;
    }
}
