// Native builds have no runtime log: failure reports go to standard error.
#include <cstdarg>
#include <cstdio>

extern "C" void nv2a_log(const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vfprintf(stderr, fmt, ap);
    va_end(ap);
}
