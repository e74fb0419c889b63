// The title-HLE installers, in their fixed order.
#include "hle/hle.h"

#include "hle/input.h"

void hle_install()
{
    hle_input_install();
    hle_xapi_install();
    hle_fixes_install();
}
