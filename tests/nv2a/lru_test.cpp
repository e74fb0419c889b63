// The renderer's cache container: hits, reuse of free entries, eviction of
// the least recently used one, keys that share a hash.
#include <gtest/gtest.h>

#include <cstddef>
#include <vector>

#include "nv2a/pgraph/gl/lru.h"

namespace {

struct Entry {
    int tag;  // something before the node, so the offset matters
    LruNode node;
    int key;
    int inits;
};

// Owns both the entries and the Lru that links them, so the vector must not be resized after
// lru_init has been given its data pointer. The callbacks are captureless lambdas and reach this
// object through lru.opaque.
struct Cache {
    std::vector<Entry> entries;
    Lru lru;
    std::vector<int> evicted;
    bool refuse_odd = false;

    explicit Cache(size_t n) : entries(n)
    {
        lru_init(&lru, entries.data(), sizeof(Entry), offsetof(Entry, node), n);
        lru.opaque = this;
        lru.init_node = [](Lru*, LruNode* node, const void* key) {
            Entry* e = entry(node);
            // Runs when a key takes over an entry; inits is not reset, so a hit that wrongly
            // initialised again would show as 2.
            e->key = *(const int*)key;
            e->inits++;
        };
        // Nonzero means different, as with memcmp, so equal keys give false.
        lru.compare_nodes = [](Lru*, LruNode* node, const void* key) { return entry(node)->key != *(const int*)key; };
        // Returning false keeps the entry: with refuse_odd set, key 3 stays and key 2 may go.
        lru.pre_node_evict = [](Lru* l, LruNode* node) {
            return !(((Cache*)l->opaque)->refuse_odd && (entry(node)->key & 1));
        };
        lru.post_node_evict = [](Lru* l, LruNode* node) { ((Cache*)l->opaque)->evicted.push_back(entry(node)->key); };
    }
    ~Cache() { lru_destroy(&lru); }

    static Entry* entry(LruNode* n) { return (Entry*)((char*)n - offsetof(Entry, node)); }
    // Keys hash to themselves except where a test wants collisions.
    Entry* get(int key, uint64_t hash) { return entry(lru_lookup(&lru, hash, &key)); }
    Entry* get(int key) { return get(key, (uint64_t)key); }
};

TEST(Lru, HitsReturnTheSameEntryWithoutInitialising)
{
    Cache c(4);
    Entry* a = c.get(1);
    Entry* b = c.get(2);
    EXPECT_NE(a, b);
    EXPECT_EQ(c.get(1), a);
    EXPECT_EQ(a->inits, 1);
    EXPECT_EQ(c.lru.num_used, 2u);
    EXPECT_EQ(c.lru.num_free, 2u);
    EXPECT_TRUE(lru_contains_hash(&c.lru, 2));
    EXPECT_FALSE(lru_contains_hash(&c.lru, 3));
    int k = 2;
    EXPECT_EQ(lru_find(&c.lru, 2, &k), &b->node);
}

TEST(Lru, TheLeastRecentlyUsedEntryIsEvictedWhenAllAreInUse)
{
    Cache c(3);
    Entry* e1 = c.get(1);
    c.get(2);
    c.get(3);
    c.get(1);  // 2 is now the least recently used
    Entry* e4 = c.get(4);
    EXPECT_EQ(c.evicted, std::vector<int>({2}));
    EXPECT_EQ(c.lru.num_used, 3u);
    EXPECT_EQ(c.lru.num_free, 0u);
    EXPECT_FALSE(lru_contains_hash(&c.lru, 2));
    EXPECT_EQ(c.get(1), e1);  // still cached
    // From the oldest on, the order here is 3, 4, 1. Key 5 takes 3's entry, which leaves 4 as the
    // oldest when key 2 returns.
    c.get(5);                 // evicts 3
    c.get(2);                 // evicts 4, comes back initialised afresh
    EXPECT_EQ(c.evicted, std::vector<int>({2, 3, 4}));
    EXPECT_EQ(e4->key, 2);  // 4's entry was reused
}

TEST(Lru, EvictionSkipsEntriesTheOwnerKeeps)
{
    Cache c(3);
    c.get(1);
    c.get(3);
    c.get(2);
    // Key 2 is the newest of the three, yet it goes: 1 and 3 are older but refused.
    c.refuse_odd = true;
    c.get(4);
    EXPECT_EQ(c.evicted, std::vector<int>({2}));
}

TEST(Lru, KeysSharingAHashAndABinAreKeptApart)
{
    Cache c(8);
    Entry* a = c.get(10, 0x1234);
    Entry* b = c.get(11, 0x1234);           // same hash, other key
    // The hash is 0x99991234, which shares its low 16 bits with 0x1234. The bin alone therefore
    // cannot tell the two apart.
    Entry* d = c.get(12, 0x9999ull << 16 | 0x1234);  // same bin, other hash
    EXPECT_NE(a, b);
    EXPECT_NE(b, d);
    EXPECT_EQ(c.get(10, 0x1234), a);
    EXPECT_EQ(c.get(12, 0x9999ull << 16 | 0x1234), d);
    EXPECT_EQ(c.lru.num_used, 3u);
}

TEST(Lru, FreedEntriesAreReusedBeforeAnyEviction)
{
    Cache c(3);
    for (int k = 1; k <= 3; k++) c.get(k);
    lru_flush(&c.lru);
    EXPECT_EQ(c.lru.num_used, 0u);
    EXPECT_EQ(c.lru.num_free, 3u);
    // Drops whatever the flush itself recorded, so the check below sees only evictions made while
    // refilling.
    c.evicted.clear();
    for (int k = 4; k <= 6; k++) c.get(k);
    EXPECT_TRUE(c.evicted.empty());
    EXPECT_EQ(c.lru.num_free, 0u);
}

TEST(Lru, VisitsBinsInOrderAndEachFromItsNewest)
{
    // Hashes 0x20001, 0x10001 and 0x00001 share the bin of 1, filled by keys 1, 3 and 4 in that
    // order. Newest first gives 4, 3, 1, and then key 2 from the next bin.
    Cache c(8);
    c.get(1, 0x20001);
    c.get(2, 0x00002);
    c.get(3, 0x10001);
    c.get(4, 0x00001);
    std::vector<int> seen;
    lru_visit_active(
        &c.lru, [](Lru*, LruNode* n, void* out) { ((std::vector<int>*)out)->push_back(Cache::entry(n)->key); }, &seen);
    EXPECT_EQ(seen, std::vector<int>({4, 3, 1, 2}));
}

}  // namespace
