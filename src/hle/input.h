// The title's input as the window loop feeds it: focus, pointer, mouse motion
// and mouse capture.
#pragma once

void hle_input_set_focus(bool focused);
// The pointer is over the window's client area.
void hle_input_set_mouse_client(bool inside);
// Relative mouse counts while captured.
void hle_input_mouse_motion(int dx, int dy);
void hle_input_mouse_capture(bool captured);
// Whether the title wants the mouse captured for its mouse look now.
bool hle_input_wants_mouse_capture();
