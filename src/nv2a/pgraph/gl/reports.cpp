// Occlusion reports: z-pass sample counts of OpenGL queries written into the
// title's report records, at once from a cache ("fast"), after waiting for the
// GPU ("exact"), or once the GPU has them without stalling the commands
// ("late", the default).
#include <atomic>
#include <cstdlib>
#include <cstring>

#include "log.h"
#include "nv2a/nv2a.h"
#include "nv2a/pgraph/gl/renderer.h"
#include "nv2a/pgraph/profile.h"

// Report requests and clears become records on a linked queue, so they take effect in the order
// they were queued; a request takes over the query names gathered in the renderer state.
// pgraph_gl_process_pending_reports drains the queue, either summing a report now or moving it to
// the fixed g_deferred table, which later passes poll. In fast mode a request can bypass the queue
// and be answered from g_report_cache. Summing a query array also returns its names to a shared
// pool and frees it. pgraph_gl_init_reports must run before anything is queued.
constexpr int kReportCacheSize = 1024;
constexpr int kMaxDeferred = 256;
constexpr unsigned kQueryPoolBatch = 256;

enum { OCCL_FAST = 0, OCCL_EXACT = 1, OCCL_LATE = 2 };

static int g_occl_mode = -1;

// The last sum stored per slot; another offset that maps to the slot replaces it. The valid flag
// is needed because offset 0 is a real key and would match a zeroed entry.
static struct {
    bool valid;
    uint32_t offset;
    uint32_t value;
} g_report_cache[kReportCacheSize];

// A report set aside for a later pass. It owns its queries array until sum_queries frees it.
struct DeferredReport {
    uint32_t offset;
    unsigned query_count;
    GLuint* queries;
    // False when the title already got a cached value; the sum then only refreshes the cache.
    bool write;
    uint32_t parameter;
    // Taken when the report is set aside, as pg->dma_report may have changed by the time of the
    // write.
    uint32_t dma_report;
};
static DeferredReport g_deferred[kMaxDeferred];
static int g_num_deferred;
static bool g_deferred_need_flush;
static std::atomic<long> g_reports_deferred, g_reports_blocking;

static GLuint* g_query_pool;
static unsigned g_query_pool_count, g_query_pool_cap;
static int g_query_pool_on = -1;

static int64_t take_deferred() { return g_reports_deferred.exchange(0); }
static int64_t take_blocking() { return g_reports_blocking.exchange(0); }

int nv2a_occlusion_mode()
{
    if (g_occl_mode < 0) {
        const char* v = getenv("XB_OCCLUSION");
        g_occl_mode = v && !strcmp(v, "fast") ? OCCL_FAST : v && !strcmp(v, "exact") ? OCCL_EXACT : OCCL_LATE;
    }
    return g_occl_mode;
}

static bool query_pool_on()
{
    // The variable turns the pool off by being set, even to an empty value.
    if (g_query_pool_on < 0) g_query_pool_on = getenv("XB_NO_QUERY_POOL") == nullptr;
    return g_query_pool_on;
}

static void query_pool_reserve(unsigned cap)
{
    if (g_query_pool_cap >= cap) return;
    GLuint* p = (GLuint*)realloc(g_query_pool, cap * sizeof(GLuint));
    if (!p) abort();
    g_query_pool = p;
    g_query_pool_cap = cap;
}

GLuint pgraph_gl_query_alloc()
{
    if (!query_pool_on()) {
        GLuint q;
        glGenQueries(1, &q);
        return q;
    }
    // Refilling only an empty pool lets the batch start at index 0 without overwriting free names.
    if (!g_query_pool_count) {
        query_pool_reserve(kQueryPoolBatch);
        glGenQueries(kQueryPoolBatch, g_query_pool);
        g_query_pool_count = kQueryPoolBatch;
    }
    return g_query_pool[--g_query_pool_count];
}

// Takes the names but not the array, which the caller still owns. With a count of zero, queries is
// not looked at and may be null.
void pgraph_gl_query_free(unsigned count, GLuint* queries)
{
    if (!count) return;
    if (!query_pool_on()) {
        glDeleteQueries((GLsizei)count, queries);
        return;
    }
    if (count + g_query_pool_count > g_query_pool_cap) {
        // Growth at least doubles: with 200 names in a pool of 256, returning 100 needs 300 and
        // reserves 512; returning 400 reserves the 600 needed.
        unsigned want = count + g_query_pool_count, twice = g_query_pool_cap * 2;
        query_pool_reserve(want > twice ? want : twice);
    }
    memcpy(g_query_pool + g_query_pool_count, queries, count * sizeof(GLuint));
    g_query_pool_count += count;
}

static bool queries_ready(unsigned count, const GLuint* queries)
{
    for (unsigned i = 0; i < count; i++) {
        GLuint available = 0;
        glGetQueryObjectuiv(queries[i], GL_QUERY_RESULT_AVAILABLE, &available);
        if (!available) return false;
    }
    return true;
}

// Surfaces are drawn scale x scale larger: each query is rounded up
// separately. The queries go back to the pool and the array is freed.
static uint32_t sum_queries(NV2AState* d, unsigned count, GLuint* queries)
{
    uint32_t s2 = d->pgraph.surface_scale_factor * d->pgraph.surface_scale_factor;
    uint32_t sum = 0;
    for (unsigned i = 0; i < count; i++) {
        GLuint result = 0;
        glGetQueryObjectuiv(queries[i], GL_QUERY_RESULT, &result);
        g_dwp_flags |= DWP_REPORT_READ;
        // At scale 2, s2 is 4: results of 5 and 1 give 2 and 1, so 3, while rounding their total
        // of 6 would give 2. Zero stays zero.
        sum += (s2 - 1 + result) / s2;
    }
    pgraph_gl_query_free(count, queries);
    free(queries);
    return sum;
}

// Slots repeat every 0x4000 bytes: 0x10 and 0x4010 both give slot 1, so cache_hit compares the
// whole offset.
static unsigned cache_slot(uint32_t offset) { return (offset >> 4) & (kReportCacheSize - 1); }

static bool cache_hit(uint32_t offset)
{
    unsigned i = cache_slot(offset);
    return g_report_cache[i].valid && g_report_cache[i].offset == offset;
}

static void cache_store(uint32_t offset, uint32_t value) { g_report_cache[cache_slot(offset)] = {true, offset, value}; }

static void write_report(NV2AState* d, uint32_t parameter, uint32_t value)
{
    // The title may read surface memory once it sees the report.
    nv2a_arm_access_callbacks();
    pgraph_write_zpass_pixel_cnt_report(d, parameter, value);
}

static void defer(NV2AState* d, uint32_t offset, unsigned count, GLuint* queries, bool write, uint32_t parameter)
{
    // Callers must have checked that the table has room.
    g_deferred[g_num_deferred++] = {offset, count, queries, write, parameter, (uint32_t)d->pgraph.dma_report};
    g_reports_deferred++;
    g_deferred_need_flush = true;
}

void pgraph_gl_init_reports(NV2AState* d)
{
    PGRAPHGLState* r = d->pgraph.gl_renderer_state;
    r->report_queue.first = nullptr;
    // The tail of an empty queue points at the head pointer, so queue_append links the first
    // record like any other.
    r->report_queue.last = &r->report_queue.first;
    g_pgraph_reports_pending = pgraph_gl_reports_pending;
    nv2a_stats_register_counter(NV2A_STAT_REPORTS_DEFERRED, take_deferred);
    nv2a_stats_register_counter(NV2A_STAT_REPORTS_BLOCKING, take_blocking);
}

static void queue_append(PGRAPHGLState* r, QueryReport* q)
{
    q->next = nullptr;
    *r->report_queue.last = q;
    r->report_queue.last = &q->next;
}

void pgraph_gl_clear_report_value(NV2AState* d)
{
    PGRAPHGLState* r = d->pgraph.gl_renderer_state;
    pgraph_gl_query_free(r->gl_zpass_pixel_count_query_count, r->gl_zpass_pixel_count_queries);
    r->gl_zpass_pixel_count_query_count = 0;
    QueryReport* q = (QueryReport*)calloc(1, sizeof *q);
    if (!q) abort();
    // The running total is reset when this record is reached, so reports queued earlier still see
    // the old one.
    q->clear = true;
    queue_append(r, q);
}

void pgraph_gl_get_report(NV2AState* d, uint32_t parameter)
{
    PGRAPHGLState* r = d->pgraph.gl_renderer_state;
    uint32_t offset = parameter & 0xFFFFFF;
    // Answers at once with the previous sum for this offset; the new sum reaches the cache later.
    // With no queries, no cached value or a full table, the report is queued instead.
    if (nv2a_occlusion_mode() == OCCL_FAST && r->gl_zpass_pixel_count_query_count && cache_hit(offset) &&
        g_num_deferred < kMaxDeferred) {
        defer(d, offset, r->gl_zpass_pixel_count_query_count, r->gl_zpass_pixel_count_queries, false, parameter);
        r->gl_zpass_pixel_count_query_count = 0;
        r->gl_zpass_pixel_count_queries = nullptr;
        write_report(d, parameter, g_report_cache[cache_slot(offset)].value);
        return;
    }
    QueryReport* q = (QueryReport*)calloc(1, sizeof *q);
    if (!q) abort();
    q->parameter = parameter;
    q->query_count = r->gl_zpass_pixel_count_query_count;
    q->queries = r->gl_zpass_pixel_count_queries;
    r->gl_zpass_pixel_count_query_count = 0;
    r->gl_zpass_pixel_count_queries = nullptr;
    queue_append(r, q);
}

bool pgraph_gl_reports_pending(NV2AState* d) { return g_num_deferred > 0; }

static void collect_deferred(NV2AState* d)
{
    PGRAPHState* pg = &d->pgraph;
    bool blocked = false;
    int kept = 0;
    // Compacts in place: kept never passes i, so no unread entry is overwritten. If entries 0, 1
    // and 2 all write and only 1 is unfinished, 0 is written while 1 and 2 stay, as entries 0 and
    // 1.
    for (int i = 0; i < g_num_deferred; i++) {
        DeferredReport& e = g_deferred[i];
        if (blocked || !queries_ready(e.query_count, e.queries)) {
            // A cache-only entry does not hold back those after it.
            if (!blocked && e.write) blocked = true;
            g_deferred[kept++] = e;
            continue;
        }
        uint32_t sum = sum_queries(d, e.query_count, e.queries);
        cache_store(e.offset, sum);
        if (e.write) {
            // The write runs under the dma_report saved with the entry; the current one is put
            // back afterwards.
            hwaddr current = pg->dma_report;
            pg->dma_report = e.dma_report;
            write_report(d, e.parameter, sum);
            pg->dma_report = current;
        }
        blocked = false;
    }
    g_num_deferred = kept;
}

static void resolve_blocking(NV2AState* d, QueryReport* q, uint32_t offset)
{
    PGRAPHGLState* r = d->pgraph.gl_renderer_state;
    uint32_t sum = 0;
    if (q->query_count) {
        g_reports_blocking++;
        sum = sum_queries(d, q->query_count, q->queries);
        q->queries = nullptr;
    }
    // Reports resolved here without a clear between them accumulate: sums of 10 and 5 are reported
    // as 10 and 15. A record without queries repeats the current total.
    r->zpass_pixel_count_result += sum;
    cache_store(offset, r->zpass_pixel_count_result);
    write_report(d, q->parameter, r->zpass_pixel_count_result);
}

// Whether the record was deferred instead of resolved now.
static bool try_defer(NV2AState* d, QueryReport* q, uint32_t offset)
{
    if (!q->query_count || g_num_deferred >= kMaxDeferred) return false;
    switch (nv2a_occlusion_mode()) {
    case OCCL_FAST:
        // The cache can hit here after a miss in pgraph_gl_get_report, if an earlier record has
        // filled the slot since. Finished queries are summed now, as that costs no wait.
        if (!cache_hit(offset) || queries_ready(q->query_count, q->queries)) return false;
        defer(d, offset, q->query_count, q->queries, false, q->parameter);
        write_report(d, q->parameter, g_report_cache[cache_slot(offset)].value);
        return true;
    case OCCL_LATE:
        // Reports keep their order: behind a deferred one, every report waits.
        if (g_num_deferred == 0 && queries_ready(q->query_count, q->queries)) return false;
        defer(d, offset, q->query_count, q->queries, true, q->parameter);
        return true;
    default:
        return false;
    }
}

void pgraph_gl_process_pending_reports(NV2AState* d)
{
    PGRAPHGLState* r = d->pgraph.gl_renderer_state;
    int64_t t0 = g_ps_enabled ? ps_now() : 0;
    if (g_deferred_need_flush) {
        // Without a flush the queries could stay in the driver's command buffer, and polling might
        // not see them finish.
        glFlush();
        g_deferred_need_flush = false;
    }
    collect_deferred(d);
    while (QueryReport* q = r->report_queue.first) {
        r->report_queue.first = q->next;
        // Taking the last record leaves the tail pointing into memory about to be freed, so it
        // goes back to the head.
        if (!q->next) r->report_queue.last = &r->report_queue.first;
        if (q->clear) {
            r->zpass_pixel_count_result = 0;
        } else {
            uint32_t offset = q->parameter & 0xFFFFFF;
            if (!try_defer(d, q, offset)) resolve_blocking(d, q, offset);
        }
        free(q);
    }
    if (g_ps_enabled) {
        g_ps_ticks[PS_REPORTS] += ps_now() - t0;
        g_ps_calls[PS_REPORTS]++;
    }
}

void pgraph_gl_finalize_reports(PGRAPHState* pg)
{
    PGRAPHGLState* r = pg->gl_renderer_state;
    while (QueryReport* q = r->report_queue.first) {
        r->report_queue.first = q->next;
        pgraph_gl_query_free(q->query_count, q->queries);
        free(q->queries);
        free(q);
    }
    r->report_queue.last = &r->report_queue.first;
    pgraph_gl_query_free(r->gl_zpass_pixel_count_query_count, r->gl_zpass_pixel_count_queries);
    free(r->gl_zpass_pixel_count_queries);
    r->gl_zpass_pixel_count_queries = nullptr;
    r->gl_zpass_pixel_count_query_count = 0;
}
