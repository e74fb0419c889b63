// A push buffer with every group of Kelvin methods, fetched by the pusher:
// with bulk methods and word by word the state ends byte for byte the same and
// the renderer sees the same operations, which are also the checked-in trace
// that the test title produces through the runtime.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "gpu_fixture.h"
#include "kelvin_scene.h"

using namespace gpu;

namespace {

// Instance address of the DMA object that run_scene builds to span the whole of video memory.
constexpr hwaddr kRamDma = 0x12080;
// The scene's words have these handles baked in, so they must equal the ones the rig sets up, or
// the methods would name objects that do not exist.
static_assert(KS_KELVIN_HANDLE == kKelvinHandle && KS_SEM_HANDLE == kSemaphoreHandle, "the rig's handles");

// What one run leaves behind, copied out so that it can be compared after its Rig is gone.
struct SceneRun {
    std::vector<uint8_t> state;  // PGRAPHState with the host's own handles and pointers zeroed
    std::vector<std::string> ops;
    uint32_t semaphore;
    uint8_t report[16];
    uint32_t launched[4];  // the constant the state program computed
};

template <typename T>
void zero_field(std::vector<uint8_t>& copy, const PGRAPHState& pg, const T& field)
{
    // The field must lie inside pg itself: its distance from the start of pg is the place to blank
    // in the copy. For an array field, T is the array type, so the whole array is cleared.
    size_t at = (size_t)((const uint8_t*)&field - (const uint8_t*)&pg);
    const size_t n = sizeof(T);
    memset(copy.data() + at, 0, n);
}

SceneRun run_scene(bool bulk)
{
    // A global switch, so it is set before the pusher runs and put back to true at the end for
    // later tests.
    pgraph_set_bulk_methods(bulk);
    Rig r;
    // The limit is the last valid offset, hence the size minus one.
    r.set_dma(kRamDma, 0, (uint32_t)r.vram.size - 1);
    r.ramht(KS_RAM_HANDLE, kRamDma);
    std::vector<uint32_t> words(kelvin_scene, kelvin_scene + sizeof kelvin_scene / 4);
    r.at(0, words);
    // PUT is a byte offset, four per word. GET reaching the same value afterwards shows that the
    // pusher consumed the whole scene.
    uint32_t put = (uint32_t)words.size() * 4;
    r.run(put);
    EXPECT_EQ(r.get(), put) << "bulk " << bulk;
    EXPECT_EQ(r.error(), 0u);

    SceneRun run;
    const PGRAPHState& pg = r.pg();
    const uint8_t* p = (const uint8_t*)&pg;
    run.state.assign(p, p + sizeof pg);
    // Locks, events and pointers hold host values that may differ between two correct runs, so
    // they are blanked. A new field of that kind in PGRAPHState needs a line here too.
    zero_field(run.state, pg, pg.lock);
    zero_field(run.state, pg, pg.renderer_lock);
    zero_field(run.state, pg, pg.flush_complete);
    zero_field(run.state, pg, pg.sync_complete);
    zero_field(run.state, pg, pg.framebuffer_released);
    zero_field(run.state, pg, pg.renderer_switch_complete);
    zero_field(run.state, pg, pg.scale_buf);
    zero_field(run.state, pg, pg.renderer);
    zero_field(run.state, pg, pg.null_renderer_state);
    for (const VertexAttribute& a : pg.vertex_attributes) zero_field(run.state, pg, a.inline_buffer);
    run.ops = rec_ops();
    memcpy(&run.semaphore, r.vram.ptr + kSemaphoreBase + KS_SEMAPHORE_OFFSET, 4);
    memcpy(run.report, r.vram.ptr + kSemaphoreBase + KS_REPORT_OFFSET, 16);
    memcpy(run.launched, pg.vsh_constants[101], 16);
    pgraph_set_bulk_methods(true);
    return run;
}

// The title's trace begins with the renderer's start-up.
std::vector<std::string> expected_trace()
{
    std::ifstream in(WM_SCENE_TRACE);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
        // Drops the carriage return that a checkout with CRLF line ends would leave on each line.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(line);
    }
    // The operations taken from a rig do not include these two lines, so they are removed before
    // comparing.
    if (lines.size() >= 2 && lines[0] == "early_context_init" && lines[1] == "init")
        lines.erase(lines.begin(), lines.begin() + 2);
    return lines;
}

TEST(KelvinScene, BulkAndWordByWordLeaveTheSameStateAndTrace)
{
    SceneRun bulk = run_scene(true), single = run_scene(false);
    ASSERT_EQ(bulk.state.size(), single.state.size());
    // Walks to the first differing byte, so a failure reports an offset that can be matched to a
    // PGRAPHState field; equal states end at the size.
    size_t first = 0;
    while (first < bulk.state.size() && bulk.state[first] == single.state[first]) first++;
    EXPECT_EQ(first, bulk.state.size()) << "the states differ first at byte " << first;
    EXPECT_EQ(bulk.ops, single.ops);

    EXPECT_EQ(bulk.semaphore, KS_SEMAPHORE_VALUE);
    // The first eight bytes are 0x0011223344556677 in little-endian order; the 1 after them is the
    // recording renderer's draw count.
    const uint8_t report[16] = {0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11, 0x00, 1, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(memcmp(bulk.report, report, 16), 0) << "one draw since the clear";
    // These are the floats 1, 4, 9 and 16.
    const uint32_t squares[4] = {0x3F800000, 0x40800000, 0x41100000, 0x41800000};
    EXPECT_EQ(memcmp(bulk.launched, squares, 16), 0) << "v0 * c[96] of the state program";

    // The new trace is written before the comparison below, so it can be regenerated even while
    // the checked-in one no longer matches. The start-up lines go back in front, and binary mode
    // keeps plain line feeds.
    if (const char* out = getenv("WM_SCENE_TRACE_OUT")) {
        FILE* f = fopen(out, "wb");
        ASSERT_NE(f, nullptr);
        fprintf(f, "early_context_init\ninit\n");
        for (const std::string& line : bulk.ops) fprintf(f, "%s\n", line.c_str());
        fclose(f);
    }
    EXPECT_EQ(bulk.ops, expected_trace());
}

}  // namespace
