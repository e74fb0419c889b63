// What the generators' uniform values read from the device host, for the
// native build.
float g_nv2a_ui_squash = 1.0f;
