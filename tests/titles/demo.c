/* The bundled demo title that tools/run.sh runs: it keeps the window up for a
 * few seconds and then leaves as a title does, through the kernel.
 * expect-exit: 0
 * expect-log: DbgPrint: demo: done$
 * expect-log: HalReturnToFirmware\(0\) - game exited
 */
#include "title.h"

KIMPORT(KeDelayExecutionThread);
KIMPORT(DbgPrint);
KIMPORT(HalReturnToFirmware);

void title_main(void)
{
    s64 three_seconds = -30000000; /* relative, in 100 ns units */
    KeDelayExecutionThread(0, 0, &three_seconds);
    DbgPrint("demo: done\n");
    HalReturnToFirmware(0);
}
