// The adapter's interrupt delivery: the burst its interrupt thread runs.
#include <gtest/gtest.h>

#include "net/nvnet.h"

namespace {

// Raises the line and runs a delivery burst with callbacks that count their calls, one of which
// lowers the line at call g_drop_after. A g_drop_after of 0 never matches, because the count is
// raised before it is compared.
int g_fires, g_drop_after;

bool fire_connected(uint32_t irq)
{
    EXPECT_EQ(irq, 4u);
    // The title's routine acknowledges after a few deliveries.
    if (++g_fires == g_drop_after) nvnet_host_set_irq(false);
    return true;
}
bool fire_unconnected(uint32_t)
{
    g_fires++;
    return false;
}

TEST(NvNetIrq, BurstStopsWhenTheLineDropsOrNoRoutineOrAfter1000)
{
    struct {
        bool (*fire)(uint32_t);
        int drop_after;
        // A callback that returns false is called once but not counted as delivered, hence 0 and
        // 1.
        int delivered, calls;
    } cases[] = {
        {fire_connected, 0, 1000, 1000},
        {fire_connected, 7, 7, 7},
        {fire_unconnected, 0, 0, 1},
    };
    for (const auto& c : cases) {
        nvnet_host_set_irq(true);
        g_fires = 0;
        g_drop_after = c.drop_after;
        EXPECT_EQ(nvnet_irq_deliver_burst(c.fire), c.delivered);
        EXPECT_EQ(g_fires, c.calls);
    }
    nvnet_host_set_irq(false);
    g_fires = 0;
    EXPECT_EQ(nvnet_irq_deliver_burst(fire_connected), 0) << "a low line delivers nothing";
    EXPECT_EQ(g_fires, 0);
}

}  // namespace
