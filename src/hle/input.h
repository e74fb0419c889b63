// The title's input: its input-library routines answered from the host's
// pads, keyboard and mouse and an optional scripted input, and the entry
// points through which the window loop feeds focus, pointer, mouse motion and
// mouse capture.
#pragma once
#include <cstdint>

void hle_input_configure_mouse(float sensitivity, bool enabled);
void hle_input_set_focus(bool focused);
// The pointer is over the window's client area.
void hle_input_set_mouse_client(bool inside);
// Relative mouse counts while captured.
void hle_input_mouse_motion(int dx, int dy);
void hle_input_mouse_capture(bool captured);
// Whether the title wants the mouse captured for its mouse look now.
bool hle_input_wants_mouse_capture();

// Start-up: the eight hooks, and the scripted presses of --input.
void hle_input_install();
void hle_input_set_script(const char* text, bool exclusive);

// What the input reads from the host; tests put their own in place.
struct HleInputHost {
    bool (*key_down)(int vk);
    uint32_t (*now_ms)();
    // The host's XInputGetState and XInputSetState (XINPUT_STATE*, XINPUT_VIBRATION*); null: none.
    unsigned long(__stdcall* get_state)(unsigned long pad, void* state);
    unsigned long(__stdcall* set_state)(unsigned long pad, void* vibration);
};
HleInputHost hle_input_host();
void hle_input_set_host(const HleInputHost& host);

// The title's pad record and the replacements of its input routines
// (stdcall: the callee removes the arguments).
#pragma pack(push, 1)
struct X_XINPUT_GAMEPAD {
    uint16_t wButtons;
    uint8_t bAnalogButtons[8];
    int16_t sThumbLX, sThumbLY, sThumbRX, sThumbRY;
};
struct X_XINPUT_STATE {
    uint32_t dwPacketNumber;
    X_XINPUT_GAMEPAD Gamepad;
};
struct X_XINPUT_CAPABILITIES {
    uint8_t SubType;
    uint16_t Reserved;
    X_XINPUT_GAMEPAD In;
    uint16_t OutLeft, OutRight;
};
struct X_XINPUT_FEEDBACK {
    uint32_t dwStatus;
    uint32_t hEvent;
    uint8_t Reserved[58];
    uint16_t wLeftMotorSpeed, wRightMotorSpeed;
};
#pragma pack(pop)

enum : uint16_t {
    XB_DPAD_UP = 0x01,
    XB_DPAD_DOWN = 0x02,
    XB_DPAD_LEFT = 0x04,
    XB_DPAD_RIGHT = 0x08,
    XB_START = 0x10,
    XB_BACK = 0x20,
    XB_LEFT_THUMB = 0x40,
    XB_RIGHT_THUMB = 0x80,
};
enum { AB_A, AB_B, AB_X, AB_Y, AB_BLACK, AB_WHITE, AB_LT, AB_RT };

constexpr uint32_t kPadDeviceType = 0x302B9C;
constexpr uint32_t kPadHandleBase = 0x7A000000;

extern "C" {
void __stdcall hle_XInitDevices(uint32_t count, const void* types);
uint32_t __stdcall hle_XGetDevices(uint32_t type);
uint32_t __stdcall hle_XGetDeviceChanges(uint32_t type, uint32_t* insertions, uint32_t* removals);
uint32_t __stdcall hle_XInputOpen(uint32_t type, uint32_t port, uint32_t slot, const void* parameters);
void __stdcall hle_XInputClose(uint32_t handle);
uint32_t __stdcall hle_XInputGetCapabilities(uint32_t handle, X_XINPUT_CAPABILITIES* caps);
uint32_t __stdcall hle_XInputGetState(uint32_t handle, X_XINPUT_STATE* state);
uint32_t __stdcall hle_XInputSetState(uint32_t handle, X_XINPUT_FEEDBACK* feedback);
}
