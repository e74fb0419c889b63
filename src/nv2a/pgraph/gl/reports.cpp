// Occlusion reports.
#include <cstdlib>
#include <cstring>

#include "nv2a/nv2a.h"

int nv2a_occlusion_mode()
{
    static const int mode = [] {
        const char* v = getenv("XB_OCCLUSION");
        return v && !strcmp(v, "fast") ? 0 : v && !strcmp(v, "exact") ? 1 : 2;
    }();
    return mode;
}
