// The title-HLE installers, in their fixed order.
#include "hle/hle.h"

void hle_install()
{
    hle_xapi_install();
    hle_fixes_install();
}
