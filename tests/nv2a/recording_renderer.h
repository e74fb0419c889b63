// A renderer for tests: every operation PGRAPH asks of it becomes one line of
// text, kept in memory and, when asked for, appended to a file. It registers
// itself in the null renderer's slot, so a test process selects it the same
// way the runtime selects the OpenGL renderer.
#pragma once
#include <string>
#include <vector>

#include "nv2a/pgraph/pgraph.h"

extern const PGRAPHRenderer g_recording_renderer;

std::vector<std::string> rec_ops();
void rec_clear();
// Also appends every later line to this file (flushed per line); null stops.
void rec_trace_to(const char* path);
// False keeps the display hand-off out of the file (it stays in memory).
extern bool g_rec_file_display_ops;
// The per-pass operations are counted, not recorded.
long rec_process_pending_calls();
long rec_process_pending_reports_calls();
// Called inside surface_update, on the PFIFO thread, when set.
extern void (*volatile g_rec_surface_update_hook)(NV2AState* d);
