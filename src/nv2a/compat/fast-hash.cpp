/*
 * Hashes a byte buffer in one call, with xxHash compiled inline.
 */
#include "nv2a/compat/nv2a_compat.h"

#define XXH_INLINE_ALL
#include <xxhash.h>

uint64_t fast_hash(const uint8_t* data, size_t len) { return XXH3_64bits(data, len); }
