// Title input. The window loop's entry points; they do nothing yet, and the
// title never asks for the mouse.
#include "hle/input.h"

void hle_input_set_focus(bool focused) {}
void hle_input_set_mouse_client(bool inside) {}
void hle_input_mouse_motion(int dx, int dy) {}
void hle_input_mouse_capture(bool captured) {}
bool hle_input_wants_mouse_capture() { return false; }
