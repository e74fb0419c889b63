/* The smallest title: its entry point returns at once; no kernel imports. The
 * window stays open until it is closed, which ends the process with code 0.
 * expect-exit: 0
 * expect-log: XBE loaded: entry=[0-9a-f]{8} thunk=[0-9a-f]{8} title=57440001
 * expect-log: calling XBE entry point [0-9a-f]{8}
 * expect-log: XBE entry point returned
 * expect-log: window closed - exiting
 */
#include "title.h"

void title_main(void) {}
