/*
 * Keeps a fixed pool of entries in recency order and finds them by hash through bins of doubly
 * linked nodes. A lookup that misses takes a never-used entry, then the least recently used free
 * one, and only then evicts; the resulting node moves to the head of both the recency list and its
 * bin. An evicted node leaves its bin but stays in the recency list, so in_bin tells used from
 * free, and num_used + num_free stays equal to the capacity. The callbacks must be set between
 * lru_init and the first lookup.
 */
#include "nv2a/pgraph/gl/lru.h"

#include <cstdlib>

#include "log.h"

void lru_init(Lru* lru, void* entries, size_t entry_size, size_t node_offset, size_t count)
{
    *lru = Lru{};
    lru->bins = (LruNode**)calloc(kLruBins, sizeof(LruNode*));
    if (!lru->bins) fatal("out of memory for a cache's bins");
    lru->num_free = count;
    lru->entries = (uint8_t*)entries;
    lru->entry_size = entry_size;
    lru->node_offset = node_offset;
    lru->capacity = count;
}

void lru_destroy(Lru* lru)
{
    free(lru->bins);
    lru->bins = nullptr;
}

static void global_unlink(Lru* lru, LruNode* n)
{
    if (n->prev_global) n->prev_global->next_global = n->next_global;
    else lru->head = n->next_global;
    if (n->next_global) n->next_global->prev_global = n->prev_global;
    else lru->tail = n->prev_global;
    n->prev_global = n->next_global = nullptr;
}

static void global_push_head(Lru* lru, LruNode* n)
{
    n->prev_global = nullptr;
    n->next_global = lru->head;
    if (lru->head) lru->head->prev_global = n;
    else lru->tail = n;
    lru->head = n;
}

// The bin is worked out from n->hash, so this must run before the hash is overwritten; hash
// 0x12345 lies in bin 0x2345.
static void bin_unlink(Lru* lru, LruNode* n)
{
    LruNode** bin = &lru->bins[n->hash & (kLruBins - 1)];
    if (n->prev_bin) n->prev_bin->next_bin = n->next_bin;
    else *bin = n->next_bin;
    if (n->next_bin) n->next_bin->prev_bin = n->prev_bin;
    n->prev_bin = n->next_bin = nullptr;
    n->in_bin = false;
}

static void bin_push_head(Lru* lru, LruNode* n)
{
    LruNode** bin = &lru->bins[n->hash & (kLruBins - 1)];
    n->prev_bin = nullptr;
    n->next_bin = *bin;
    if (*bin) (*bin)->prev_bin = n;
    *bin = n;
    n->in_bin = true;
}

static LruNode* fresh_node(Lru* lru)
{
    if (lru->next_fresh >= lru->capacity) return nullptr;
    LruNode* n = (LruNode*)(lru->entries + lru->next_fresh++ * lru->entry_size + lru->node_offset);
    *n = LruNode{};
    // Linked at once, because lru_lookup unlinks the node it has chosen before moving it to the
    // head.
    global_push_head(lru, n);
    return n;
}

static void evict(Lru* lru, LruNode* n)
{
    bin_unlink(lru, n);
    if (lru->post_node_evict) lru->post_node_evict(lru, n);
    lru->num_used--;
    lru->num_free++;
}

LruNode* lru_find(Lru* lru, uint64_t hash, const void* key)
{
    for (LruNode* n = lru->bins[hash & (kLruBins - 1)]; n; n = n->next_bin)
        if (n->hash == hash && !lru->compare_nodes(lru, n, key)) return n;
    return nullptr;
}

bool lru_contains_hash(Lru* lru, uint64_t hash)
{
    for (LruNode* n = lru->bins[hash & (kLruBins - 1)]; n; n = n->next_bin)
        if (n->hash == hash) return true;
    return false;
}

LruNode* lru_lookup(Lru* lru, uint64_t hash, const void* key)
{
    LruNode* found = lru_find(lru, hash, key);
    if (found) {
        bin_unlink(lru, found);
    } else {
        found = fresh_node(lru);
        if (!found && lru->num_free > 0)
            for (LruNode* n = lru->tail; n; n = n->prev_global)
                if (!n->in_bin) {
                    found = n;
                    break;
                }
        if (!found) {
            // Reached only when num_free is 0, so the nodes walked here are all in bins. Those
            // that pre_node_evict refuses are skipped, and refusing all of them trips the check.
            for (LruNode* n = lru->tail; n; n = n->prev_global)
                if (!lru->pre_node_evict || lru->pre_node_evict(lru, n)) {
                    found = n;
                    break;
                }
            WM_CHECK(found != nullptr);
            evict(lru, found);
        }
        found->hash = hash;
        lru->init_node(lru, found, key);
        WM_CHECK(found->hash == hash);
        lru->num_used++;
        lru->num_free--;
    }
    global_unlink(lru, found);
    global_push_head(lru, found);
    bin_push_head(lru, found);
    return found;
}

void lru_flush(Lru* lru)
{
    // Eviction leaves the global links alone, so the walk can go on from the evicted node.
    for (LruNode* n = lru->tail; n; n = n->prev_global)
        if (n->in_bin && (!lru->pre_node_evict || lru->pre_node_evict(lru, n))) evict(lru, n);
}

void lru_visit_active(Lru* lru, void (*fn)(Lru*, LruNode*, void*), void* opaque)
{
    // next_bin is read after fn returns, so fn must not take the node out of its bin.
    for (unsigned b = 0; b < kLruBins; b++)
        for (LruNode* n = lru->bins[b]; n; n = n->next_bin) fn(lru, n, opaque);
}
