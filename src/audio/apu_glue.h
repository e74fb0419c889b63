// Start-up of the audio processor and its interrupt thread.
#pragma once

// Starts the interrupt thread, then builds the APU over guest RAM.
void apu_init(void);
