// A device state with its power-on values for tests that call the register
// blocks directly. Its PTIMER host timer is never given to the timer service,
// so the state can be freed and nothing fires behind the test.
#pragma once
#include <gtest/gtest.h>

#include <cstdlib>

#include "nv2a/nv2a_int.h"

inline NV2AState* test_device_new()
{
    static MemoryRegion vram = {nullptr, 0x08000000};
    NV2AState* d = (NV2AState*)calloc(1, sizeof *d);
    d->vram = &vram;
    nv2a_power_on(d);
    d->ptimer.timer.expire_time = -1;
    d->ptimer.timer.scale = 1;
    d->ptimer.timer.opaque = d;
    ptimer_reset(d);
    return d;
}

// Holds the big lock for the test body, as the register dispatch does.
class Device : public ::testing::Test {
protected:
    NV2AState* d = nullptr;
    void SetUp() override
    {
        d = test_device_new();
        nv2a_bql_lock();
    }
    void TearDown() override
    {
        nv2a_bql_unlock();
        free(d);
    }
};
