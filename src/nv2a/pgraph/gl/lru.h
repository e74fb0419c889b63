// The hashed least-recently-used container of the renderer's caches: a fixed
// array of entries, one recency list over all of them and 65,536 hash bins.
// An entry is in use while it sits in a bin; a miss takes the least recently
// used free entry, or evicts the least recently used one in use when none is
// free. Platform- and GL-free.
#pragma once
#include <cstddef>
#include <cstdint>

struct LruNode {
    LruNode* prev_global;  // towards the most recently used
    LruNode* next_global;
    LruNode* prev_bin;
    LruNode* next_bin;
    uint64_t hash;
    bool in_bin;
};

constexpr unsigned kLruBins = 65536;

struct Lru {
    LruNode* head;  // most recently used
    LruNode* tail;
    LruNode** bins;  // kLruBins heads; bin = hash bits 0-15
    size_t num_used;
    size_t num_free;

    // Entries not yet linked into the recency list: they would sit at its
    // tail, untouched, so they are handed out first, in array order.
    uint8_t* entries;
    size_t entry_size;
    size_t node_offset;
    size_t capacity;
    size_t next_fresh;

    void* opaque;  // the owner's
    // Sets up a node taken for `key`; must leave node->hash alone.
    void (*init_node)(Lru* lru, LruNode* node, const void* key);
    // True when the node's key differs from `key`.
    bool (*compare_nodes)(Lru* lru, LruNode* node, const void* key);
    // False keeps the node from being evicted (may be null).
    bool (*pre_node_evict)(Lru* lru, LruNode* node);
    void (*post_node_evict)(Lru* lru, LruNode* node);
};

// `entries` holds `count` records of `entry_size` bytes with the node at
// `node_offset`; all start free. The bins are allocated here (fatal when
// they cannot be). Callbacks and `opaque` are set by the caller afterwards.
void lru_init(Lru* lru, void* entries, size_t entry_size, size_t node_offset, size_t count);
// Frees the bins; the entries stay the caller's.
void lru_destroy(Lru* lru);

// Finds the node for (hash, key) or makes one, and makes it the most
// recently used.
LruNode* lru_lookup(Lru* lru, uint64_t hash, const void* key);
// The node in use with this hash whose key equals `key`, or null; changes
// no recency.
LruNode* lru_find(Lru* lru, uint64_t hash, const void* key);
// Whether a node in use has this hash.
bool lru_contains_hash(Lru* lru, uint64_t hash);
// Evicts every node in use that pre_node_evict accepts.
void lru_flush(Lru* lru);
// Calls fn for every node in use, bin 0 first, each bin from its most
// recently used node.
void lru_visit_active(Lru* lru, void (*fn)(Lru* lru, LruNode* node, void* opaque), void* opaque);
