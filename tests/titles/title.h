/* Shared header of the test titles: freestanding C, no C library. */
#ifndef TITLE_H
#define TITLE_H

typedef unsigned char u8;
typedef unsigned short u16;
typedef unsigned int u32;
typedef unsigned long long u64;
typedef int s32;
typedef long long s64;

/* Each title defines this; the entry point calls it and returns. */
void title_main(void);

void* memset(void* d, int c, unsigned n);
void* memcpy(void* d, const void* s, unsigned n);
int memcmp(const void* a, const void* b, unsigned n);
unsigned strlen(const char* s);

/* KIMPORT(NAME): the kernel imports, generated from the runtime's export list. */
#include "kernel_imports.h"

#endif
