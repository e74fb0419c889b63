// Linked into the runtime beside the recording renderer: from before main, the
// operations the renderer receives also go to "render_trace.txt" in the
// working directory (but for the window loop's display requests, which come at
// its own pace), and the recording renderer is the one selected.
#include "recording_renderer.h"

static struct TraceFile {
    TraceFile()
    {
        rec_trace_to("render_trace.txt");
        g_rec_file_display_ops = false;
        g_config.display.renderer = CONFIG_DISPLAY_RENDERER_NULL;
    }
} s_trace_file;
