#include <gtest/gtest.h>

#include <cstdlib>

#include "nv2a/nv2a_int.h"

namespace {

enum : hwaddr {
    INTR_0 = 0x100,
    INTR_EN_0 = 0x140,
    NUMERATOR = 0x200,
    DENOMINATOR = 0x210,
    TIME_0 = 0x400,
    TIME_1 = 0x410,
    ALARM_0 = 0x420,
};

constexpr uint32_t kCoreClock = 233333324;
constexpr hwaddr kNvpllCoeff = 0x500;  // PRAMDAC
constexpr uint32_t kStartupCoeff = 0x11C01, kHalfClockCoeff = 0x11C02, kCoeffM0 = 0x11C00;
constexpr int64_t kSecond = 1000000000;

int64_t g_now;
int64_t fake_clock() { return g_now; }

// PTIMER on an injected clock. The host timer record is never handed to the
// timer service, so nothing fires behind the test's back: scheduling shows in
// the record's deadline, and the alarm callback is called by the test.
class Ptimer : public ::testing::Test {
protected:
    NV2AState* d = nullptr;

    void SetUp() override
    {
        d = (NV2AState*)calloc(1, sizeof *d);
        d->pramdac.core_clock_freq = kCoreClock;
        d->ptimer.timer.expire_time = -1;
        d->ptimer.timer.scale = 1;
        d->ptimer.timer.opaque = d;
        ptimer_reset(d);
        g_now = 0;
        ptimer_set_clock(fake_clock);
        nv2a_bql_lock();
    }
    void TearDown() override
    {
        nv2a_bql_unlock();
        ptimer_set_clock(nullptr);
        free(d);
    }

    uint32_t rd(hwaddr a) { return (uint32_t)ptimer_read(d, a, 4); }
    void wr(hwaddr a, uint32_t v) { ptimer_write(d, a, v, 4); }
    uint64_t time61() { return ((uint64_t)rd(TIME_1) << 32) | rd(TIME_0); }
    bool armed() { return timer_pending(&d->ptimer.timer); }
    int64_t delay() { return d->ptimer.timer.expire_time - g_now; }
};

TEST_F(Ptimer, CountFollowsTheCoreClock)
{
    struct {
        int64_t ns;
        uint32_t time0, time1;
    } cases[] = {
        {0, 0, 0},
        {4, 0, 0},  // not yet one core-clock tick
        {5, 0x20, 0},
        {1000, 0x1D20, 0},
        {575218857, 0xFFFFFFE0, 0},  // the last tick before the low word wraps
        {575218858, 0x00000000, 1},
        {kSecond, 0xBD0C4980, 1},
        {5 * kSecond, 0xB13D6F80, 8},
    };
    for (const auto& c : cases) {
        g_now = c.ns;
        EXPECT_EQ(rd(TIME_0), c.time0) << c.ns;
        EXPECT_EQ(rd(TIME_1), c.time1) << c.ns;
    }
}

TEST_F(Ptimer, DividerRescalesTheWholeCount)
{
    g_now = kSecond;
    EXPECT_EQ(time61(), (uint64_t)kCoreClock * 32);
    wr(NUMERATOR, 3);
    EXPECT_EQ(rd(NUMERATOR), 3u);
    EXPECT_EQ(time61(), (uint64_t)(kCoreClock / 3) * 32);
    wr(DENOMINATOR, 2);
    EXPECT_EQ(rd(DENOMINATOR), 2u);
    EXPECT_EQ(time61(), (uint64_t)(2ull * kCoreClock / 3) * 32);
}

TEST_F(Ptimer, TimeWritesReadBackExactly)
{
    struct {
        uint32_t time1, time0;
    } cases[] = {
        {0, 0},
        {0x1FFFFFFF, 0xFFFFFFE0},
        {0x12345678 & 0x1FFFFFFF, 0x9ABCDEF1},
        {0xFFFFFFFF, 0x0000001F},  // bits beyond the 61 are dropped
        {7, 0x80000000},
    };
    g_now = 3 * kSecond + 12345;
    for (const auto& c : cases) {
        wr(TIME_1, c.time1);
        EXPECT_EQ(rd(TIME_1), c.time1 & 0x1FFFFFFF);
        wr(TIME_0, c.time0);
        EXPECT_EQ(rd(TIME_0), c.time0 & ~0x1Fu);
        EXPECT_EQ(rd(TIME_1), c.time1 & 0x1FFFFFFF) << "a TIME_0 write keeps TIME_1";
    }
    // From the written time on the count runs at the clock's rate.
    wr(TIME_1, 5);
    wr(TIME_0, 0x100);
    g_now += kSecond;
    EXPECT_EQ(time61(), ((5ull << 32) | 0x100) + (uint64_t)kCoreClock * 32);
}

TEST_F(Ptimer, TimeWriteTakesTheOffsetAgainstAFreshClockReading)
{
    // Every reading of this clock is 1000 ns (233 core-clock ticks) after the
    // one before: the write reads it twice, the read once more.
    ptimer_set_clock([] { return g_now += 1000; });
    g_now = kSecond;
    wr(TIME_0, 0);
    EXPECT_EQ(rd(TIME_0), 233u * 32);
}

TEST_F(Ptimer, AlarmReadsBackWithTheLowBitsClear)
{
    for (uint32_t v : {0u, 0x1Fu, 0x12345678u, 0xFFFFFFFFu}) {
        wr(ALARM_0, v);
        EXPECT_EQ(rd(ALARM_0), v & ~0x1Fu);
    }
}

TEST_F(Ptimer, EnablingWithTheAlarmBehindFiresAtOnceAndMovesToTheNextWrap)
{
    g_now = kSecond;  // T = 1:BD0C4980, alarm still 0 after reset
    wr(INTR_EN_0, 1);
    EXPECT_EQ(d->ptimer.pending_interrupts, 1u);
    EXPECT_EQ(rd(INTR_0), 1u);
    EXPECT_EQ(d->ptimer.alarm_time, 2ull << 32);
    ASSERT_TRUE(armed());
    // 0x42F3B680 time units to the wrap, rounded up to whole nanoseconds.
    uint64_t units = (0x100000000ull - 0xBD0C4980ull) / 32;
    int64_t expect = (int64_t)((units * kSecond + kCoreClock - 1) / kCoreClock);
    EXPECT_EQ(delay(), expect);
    EXPECT_EQ(rd(ALARM_0), 0u);
}

TEST_F(Ptimer, AlarmComesDueExactlyAtItsDeadline)
{
    g_now = kSecond;
    uint32_t t0 = rd(TIME_0);
    // About 10 ms ahead.
    uint32_t alarm = t0 + 2333333u * 32;
    wr(ALARM_0, alarm);
    wr(INTR_EN_0, 1);
    EXPECT_EQ(d->ptimer.pending_interrupts, 0u);
    ASSERT_TRUE(armed());
    int64_t deadline = d->ptimer.timer.expire_time;
    EXPECT_GE(delay(), 10000000 - 10);
    EXPECT_LE(delay(), 10000000 + 10);

    g_now = deadline - 5;  // a core-clock tick early
    EXPECT_EQ(rd(INTR_0), 0u);
    EXPECT_TRUE(armed());

    g_now = deadline;
    ptimer_alarm_fired(d);
    EXPECT_EQ(d->ptimer.pending_interrupts, 1u);
    // Re-armed for the next pass of the low word, a full wrap later.
    ASSERT_TRUE(armed());
    EXPECT_NEAR((double)delay(), 575218858.0, 100.0);
    EXPECT_EQ(rd(ALARM_0), alarm & ~0x1Fu);
}

TEST_F(Ptimer, DueCheckAcrossTheLowWordWrap)
{
    g_now = 575218857;  // TIME_0 = FFFFFFE0, TIME_1 = 0
    wr(ALARM_0, 0x40);  // behind in the low word, so it lies after the wrap
    EXPECT_EQ(d->ptimer.alarm_time, (1ull << 32) | 0x40);
    wr(INTR_EN_0, 1);
    EXPECT_EQ(rd(INTR_0), 0u);
    g_now = 575218858;  // 1:00000000
    EXPECT_EQ(rd(INTR_0), 0u);
    g_now = 575218858 + 7;  // 1:00000020
    EXPECT_EQ(rd(INTR_0), 0u);
    g_now = 575218858 + 8;  // 1:00000040
    EXPECT_EQ(rd(INTR_0), 1u);
    EXPECT_EQ(d->ptimer.alarm_time, (2ull << 32) | 0x40);
}

// A time write moves the count under an armed alarm: the host deadline follows.
TEST_F(Ptimer, TimeWriteUnderAnArmedAlarmMovesTheHostDeadline)
{
    struct {
        bool enabled;
        uint32_t before_alarm;  // where TIME_0 is written, in time units before the alarm
        uint32_t pending;
        int64_t delay;  // -1: left unarmed
    } cases[] = {
        {true, 1166666u * 32, 0, 5000000},  // half of the 10 ms left
        {true, 0, 1, 575218858},            // onto the alarm: due now, then a full wrap away
        {false, 1166666u * 32, 0, -1},      // a disabled alarm is not armed by the write
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.before_alarm);
        ptimer_reset(d);
        d->ptimer.pending_interrupts = 0;
        g_now = kSecond;
        uint32_t alarm = rd(TIME_0) + 2333333u * 32;
        wr(ALARM_0, alarm);
        wr(INTR_EN_0, c.enabled);
        ASSERT_EQ(armed(), c.enabled);
        wr(TIME_0, alarm - c.before_alarm);
        EXPECT_EQ(d->ptimer.pending_interrupts, c.pending);
        if (c.delay < 0) {
            EXPECT_FALSE(armed());
        } else {
            ASSERT_TRUE(armed());
            EXPECT_NEAR((double)delay(), (double)c.delay, 100.0);
        }
    }
}

// A core-clock write rescales the count as a divider write does: an armed
// alarm gets the deadline a fresh scheduling pass gives it.
TEST_F(Ptimer, CoreClockWriteReschedulesAnArmedAlarm)
{
    g_now = kSecond;
    wr(ALARM_0, rd(TIME_0) + 2333333u * 32);  // 10 ms away
    wr(INTR_EN_0, 1);
    ASSERT_NEAR((double)delay(), 10e6, 100.0);
    pramdac_write(d, kNvpllCoeff, kHalfClockCoeff, 4);
    int64_t after_write = delay();
    wr(INTR_EN_0, 1);
    EXPECT_GT(delay(), kSecond / 2) << "half the count: the alarm lies far ahead";
    EXPECT_EQ(after_write, delay());

    wr(INTR_EN_0, 0);
    pramdac_write(d, kNvpllCoeff, kStartupCoeff, 4);
    EXPECT_FALSE(armed()) << "a disabled alarm stays unarmed";
}

TEST_F(Ptimer, AlarmEqualToTheLowWordIsAFullWrapAway)
{
    g_now = kSecond;
    wr(ALARM_0, rd(TIME_0));
    wr(INTR_EN_0, 1);
    EXPECT_EQ(d->ptimer.pending_interrupts, 0u);
    EXPECT_NEAR((double)delay(), 575218858.0, 100.0);
}

TEST_F(Ptimer, AlarmFarBehindInTheHighWordIsDue)
{
    g_now = kSecond;
    wr(ALARM_0, 0x1000);  // 2:00001000
    // Move time 2^59 units past the alarm: behind within half the range.
    wr(TIME_1, 2 + (1u << 27));
    wr(TIME_0, 0x1000);
    wr(INTR_EN_0, 1);
    EXPECT_EQ(d->ptimer.pending_interrupts, 1u);
}

TEST_F(Ptimer, InterruptAcknowledgeAndDisable)
{
    g_now = kSecond;
    wr(INTR_EN_0, 1);
    ASSERT_EQ(rd(INTR_0), 1u);
    wr(INTR_0, 0);
    EXPECT_EQ(d->ptimer.pending_interrupts, 1u);
    wr(INTR_EN_0, 0);
    EXPECT_FALSE(armed());
    EXPECT_EQ(d->ptimer.pending_interrupts, 1u) << "disabling keeps a pending alarm";
    wr(INTR_0, 1);
    EXPECT_EQ(d->ptimer.pending_interrupts, 0u);
    EXPECT_EQ(rd(INTR_EN_0), 0u);
}

TEST_F(Ptimer, UnknownOffsetsReadZero)
{
    g_now = kSecond;
    for (hwaddr a : {0x000ull, 0x104ull, 0x404ull, 0x424ull, 0xFFCull}) {
        wr(a, 0xFFFFFFFF);
        EXPECT_EQ(rd(a), 0u) << a;
    }
}

TEST_F(Ptimer, ResetRestoresTheDividerAndDisarms)
{
    g_now = kSecond;
    wr(NUMERATOR, 7);
    wr(TIME_1, 3);
    wr(INTR_EN_0, 1);
    ptimer_reset(d);
    EXPECT_EQ(rd(NUMERATOR), 1u);
    EXPECT_EQ(rd(DENOMINATOR), 1u);
    EXPECT_EQ(time61(), (uint64_t)kCoreClock * 32);
    EXPECT_FALSE(armed());
    EXPECT_EQ(rd(INTR_EN_0), 1u) << "the masks are not reset";
}

// With no rate (a zero divider or core clock) the count stands at its offset
// and nothing is scheduled; the alarm resumes once the rate is back.
TEST_F(Ptimer, ZeroRateFreezesTheCountAndSchedulesNothing)
{
    enum Zero { NUM, DEN, CLOCK };
    for (Zero z : {NUM, DEN, CLOCK}) {
        SCOPED_TRACE(z);
        ptimer_reset(d);
        d->pramdac.core_clock_freq = kCoreClock;
        d->ptimer.pending_interrupts = 0;
        g_now = kSecond;
        wr(ALARM_0, rd(TIME_0) + 0x1000);
        wr(INTR_EN_0, 1);
        ASSERT_TRUE(armed());

        if (z == NUM) wr(NUMERATOR, 0);
        if (z == DEN) wr(DENOMINATOR, 0);
        if (z == CLOCK) pramdac_write(d, kNvpllCoeff, kCoeffM0, 4);
        EXPECT_FALSE(armed());
        uint64_t frozen = time61();
        EXPECT_EQ(frozen, 0u);
        g_now += kSecond;
        EXPECT_EQ(time61(), frozen);

        wr(TIME_1, 4);
        wr(TIME_0, 0x2000);
        EXPECT_EQ(time61(), (4ull << 32) | 0x2000);
        EXPECT_FALSE(armed());
        d->ptimer.pending_interrupts = 0;  // time moved past the alarm set above
        wr(ALARM_0, 0x3000);
        EXPECT_FALSE(armed());
        EXPECT_EQ(rd(INTR_0), 0u);
        // Time written onto the alarm makes it due, still without scheduling.
        wr(TIME_0, 0x3000);
        EXPECT_EQ(rd(INTR_0), 1u);
        EXPECT_FALSE(armed());

        if (z == NUM) wr(NUMERATOR, 1);
        if (z == DEN) wr(DENOMINATOR, 1);
        if (z == CLOCK) pramdac_write(d, kNvpllCoeff, kStartupCoeff, 4);
        EXPECT_TRUE(armed());
        wr(INTR_EN_0, 0);
    }
}

}  // namespace
