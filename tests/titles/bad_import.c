/* Imports an ordinal the kernel does not export: binding must stop the process.
 * expect-exit: 1
 * expect-log: FATAL: kernel import 999 not in export table
 * expect-nolog: calling XBE entry point
 */
#include "title.h"

/* Written by hand: KIMPORT only knows the ordinals of the table. */
__attribute__((section(".kthunk$b"), used)) static u32 bogus_import = 0x80000000u | 999;

void title_main(void) {}
