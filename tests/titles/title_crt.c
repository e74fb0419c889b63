/* Entry point and the few routines the compiler may call in freestanding code. */
#include "title.h"

/* The kernel thunk table: import entries go to .kthunk$b, this zero ends it. */
__attribute__((section(".kthunk$z"), used)) static u32 kthunk_end = 0;

void title_start(void) { title_main(); }

void* memset(void* d, int c, unsigned n)
{
    u8* p = d;
    while (n--) *p++ = (u8)c;
    return d;
}

void* memcpy(void* d, const void* s, unsigned n)
{
    u8* p = d;
    const u8* q = s;
    while (n--) *p++ = *q++;
    return d;
}

int memcmp(const void* a, const void* b, unsigned n)
{
    const u8 *p = a, *q = b;
    for (; n; n--, p++, q++)
        if (*p != *q) return *p - *q;
    return 0;
}

unsigned strlen(const char* s)
{
    unsigned n = 0;
    while (s[n]) n++;
    return n;
}
