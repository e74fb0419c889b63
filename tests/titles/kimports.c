/* Imports through the generated header and calls two logging defaults.
 * expect-exit: 0
 * expect-log: UNIMPLEMENTED kernel #74 IoInvalidDeviceRequest\(00000011, 00000022\) ret=[0-9a-f]{8}$
 * expect-log: UNIMPLEMENTED kernel #345 XcModExp\(00000001, 00000002, 00000003, 00000004, c0000002\) ret=
 * expect-log: UNIMPLEMENTED kernel #86 IofCallDriver\(00000000, 00000000\) ret=
 */
#include "title.h"

KIMPORT(IoInvalidDeviceRequest);
KIMPORT(XcModExp);
KIMPORT(IofCallDriver);

void title_main(void)
{
    u32 st = IoInvalidDeviceRequest(0x11, 0x22);
    /* The last argument carries the first default's answer into the log. */
    u32 r = XcModExp(1, 2, 3, 4, st);
    IofCallDriver(r, 0);
}
