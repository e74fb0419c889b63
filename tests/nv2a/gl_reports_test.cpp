// The occlusion reports' state machine over a fake query backend: the
// OpenGL query calls go to a table the test controls, the reports land in
// the guest memory of a test device. The mode is read once per process, so
// each mode runs in a process of its own (XB_OCCLUSION and a filter).
#include <gtest/gtest.h>
#include <glad/gl.h>

#include <cstring>
#include <map>
#include <vector>

#include "gpu_fixture.h"
#include "nv2a/pgraph/gl/renderer.h"

using namespace gpu;

namespace {

struct FakeQuery {
    bool ready;
    GLuint samples;
};
std::map<GLuint, FakeQuery> g_queries;
GLuint g_next_query = 1;
int g_flushes;

void GLAD_API_PTR fake_gen_queries(GLsizei n, GLuint* ids)
{
    for (GLsizei i = 0; i < n; i++) ids[i] = g_next_query++;
}
void GLAD_API_PTR fake_delete_queries(GLsizei, const GLuint*) {}
void GLAD_API_PTR fake_get_query_object(GLuint id, GLenum pname, GLuint* out)
{
    const FakeQuery& q = g_queries[id];
    // The result waits for the GPU: it is there whatever `ready` says.
    *out = pname == GL_QUERY_RESULT_AVAILABLE ? q.ready : q.samples;
}
void GLAD_API_PTR fake_flush() { g_flushes++; }

constexpr hwaddr kOtherReportDma = 0x12050;
constexpr hwaddr kOtherReportBase = 0x300000;

class Reports : public ::testing::Test {
protected:
    Rig rig;
    PGRAPHGLState* r = nullptr;

    void SetUp() override
    {
        glad_glGenQueries = fake_gen_queries;
        glad_glDeleteQueries = fake_delete_queries;
        glad_glGetQueryObjectuiv = fake_get_query_object;
        glad_glFlush = fake_flush;
        r = (PGRAPHGLState*)calloc(1, sizeof *r);
        rig.pg().gl_renderer_state = r;
        rig.pg().surface_scale_factor = 1;
        rig.pg().dma_report = kSemaphoreDma;
        rig.set_dma(kOtherReportDma, kOtherReportBase, 0xFFF);
        // Room for two offsets that share a cache entry (16 KiB apart).
        rig.set_dma(kSemaphoreDma, kSemaphoreBase, 0x7FFF);
        pgraph_gl_init_reports(rig.d);
    }
    void TearDown() override
    {
        // Nothing deferred is left for the next test.
        for (auto& q : g_queries) q.second.ready = true;
        pgraph_gl_process_pending_reports(rig.d);
        EXPECT_FALSE(pgraph_gl_reports_pending(rig.d));
        pgraph_gl_finalize_reports(&rig.pg());
        free(r);
    }

    // One draw's query with its sample count.
    void draw(GLuint samples, bool ready)
    {
        GLuint q = pgraph_gl_query_alloc();
        g_queries[q] = {ready, samples};
        r->gl_zpass_pixel_count_queries = (GLuint*)realloc(
            r->gl_zpass_pixel_count_queries, (r->gl_zpass_pixel_count_query_count + 1) * sizeof(GLuint));
        r->gl_zpass_pixel_count_queries[r->gl_zpass_pixel_count_query_count++] = q;
    }
    void report(uint32_t offset) { pgraph_gl_get_report(rig.d, (1u << 24) | offset); }
    void clear() { pgraph_gl_clear_report_value(rig.d); }
    void pass() { pgraph_gl_process_pending_reports(rig.d); }
    void ready_all()
    {
        for (auto& q : g_queries) q.second.ready = true;
    }
    // The count of the record at an offset, or -1 when none was written.
    long count_at(uint32_t offset, hwaddr base = kSemaphoreBase)
    {
        uint32_t w[4];
        memcpy(w, rig.vram.ptr + base + offset, 16);
        if (w[0] != 0x44556677u || w[1] != 0x00112233u || w[3] != 0) return -1;
        return w[2];
    }
};

TEST_F(Reports, LateWritesReadyReportsAtOnceWithTheRunningCount)
{
    clear();
    draw(100, true);
    report(0x10);
    pass();
    EXPECT_EQ(count_at(0x10), 100);
    draw(20, true);
    report(0x20);
    pass();
    EXPECT_EQ(count_at(0x20), 120) << "resolved without deferring: the count runs on";
    report(0x30);
    pass();
    EXPECT_EQ(count_at(0x30), 120) << "no draws since: the running count unchanged";
}

TEST_F(Reports, LateDefersInOrderWithTheDmaObjectOfEachReport)
{
    clear();
    draw(5, false);
    report(0x100);
    draw(7, true);
    report(0x110);  // ready, but behind a deferred one
    pass();
    EXPECT_EQ(count_at(0x100), -1);
    EXPECT_EQ(count_at(0x110), -1);
    EXPECT_TRUE(pgraph_gl_reports_pending(rig.d));
    int flushes = g_flushes;

    rig.pg().dma_report = kOtherReportDma;
    draw(9, true);
    report(0x120);
    report(0x130);  // no draws: written at once with the running count
    pass();
    EXPECT_GT(g_flushes, flushes) << "the deferred queries are submitted at the next pass";
    EXPECT_EQ(count_at(0x130, kOtherReportBase), 0) << "written before the deferred ones";
    EXPECT_EQ(count_at(0x120, kOtherReportBase), -1);

    clear();  // does not touch what is deferred
    ready_all();
    pass();
    EXPECT_EQ(count_at(0x100), 5) << "each deferred report writes its own sum";
    EXPECT_EQ(count_at(0x110), 7) << "into the DMA object it was sent with";
    EXPECT_EQ(count_at(0x120, kOtherReportBase), 9);
    EXPECT_FALSE(pgraph_gl_reports_pending(rig.d));
}

TEST_F(Reports, LateResolvesThe257thWaitingReportByWaiting)
{
    for (int i = 0; i < 256; i++) {
        draw(1, false);
        report(0x400 + 16 * (uint32_t)i);
    }
    pass();
    draw(3, false);
    report(0x200);
    pass();
    EXPECT_EQ(count_at(0x200), 3) << "the list is full: it waits for its result";
    EXPECT_EQ(count_at(0x400), -1);
}

TEST_F(Reports, CountsAreRoundedUpPerQueryAtTheSurfaceScale)
{
    rig.pg().surface_scale_factor = 3;
    clear();
    draw(10, true);  // ceil(10 / 9) = 2
    draw(9, true);   // 1
    draw(0, true);   // 0
    report(0x40);
    pass();
    EXPECT_EQ(count_at(0x40), 3);
}

TEST_F(Reports, FastAnswersARepeatedOffsetFromTheCache)
{
    clear();
    draw(50, false);
    report(0x500);
    pass();
    EXPECT_EQ(count_at(0x500), 50) << "an empty cache: the first report waits";
    draw(80, false);
    report(0x500);
    EXPECT_EQ(count_at(0x500), 50) << "answered at once from the cache";
    // An offset with the same cache entry (bits 4-13) but another value is no hit.
    draw(60, true);
    report(0x500 + 0x4000);
    pass();
    EXPECT_EQ(count_at(0x500 + 0x4000), 110) << "a miss resolves with the running count";
    ready_all();
    pass();
    draw(1, false);
    report(0x500);
    EXPECT_EQ(count_at(0x500), 80) << "the cache holds what the deferred queries summed";
}

TEST_F(Reports, ExactAlwaysWaits)
{
    clear();
    draw(11, false);
    report(0x600);
    pass();
    EXPECT_EQ(count_at(0x600), 11);
    EXPECT_FALSE(pgraph_gl_reports_pending(rig.d));
}

}  // namespace
