// Linked into the runtime beside the recording renderer: from before main, the
// operations the renderer receives also go to "render_trace.txt" in the
// working directory.
#include "recording_renderer.h"

static struct TraceFile {
    TraceFile() { rec_trace_to("render_trace.txt"); }
} s_trace_file;
