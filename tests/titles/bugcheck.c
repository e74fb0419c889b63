/* A bug check ends the process with exit code 1.
 * expect-exit: 1
 * expect-log: FATAL: KeBugCheck\(0000dead\)
 * expect-nolog: XBE entry point returned
 */
#include "title.h"

KIMPORT(KeBugCheck);

void title_main(void) { KeBugCheck(0xDEAD); }
