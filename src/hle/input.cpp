// Title input: the title's input-library routines answered from the host's
// XInput pads and, for port 0, the keyboard, the mouse (buttons and a mouse
// look on the right stick) and a scripted input. The meaning of some keys
// follows the title's screen: start-up, a menu or gameplay.
#include "hle/input.h"

#include <windows.h>
#include <xinput.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "cpu/patch.h"
#include "kernel/kernel.h"
#include "log.h"

// Answers the title's pad calls by building a fresh pad record on every poll. A handle becomes a
// port, read_pad merges the host pad, the scripted presses, the keyboard and the mouse look into
// one record, and hle_XInputGetState numbers it by whether it changed. The window loop feeds
// focus, pointer and mouse motion into shared state that the polls read through locks and atomics.
// What some keys do depends on a context read from the title's own memory. The install comes
// before polling, since it finds the host's XInput functions, checks the title's code bytes and
// places the hooks.
extern "C" uint32_t __stdcall xk_NtSetEvent(uint32_t EventHandle, uint32_t* PreviousState);

// The title fixes these layouts, so the records are packed: 2 + 8 + 4 * 2 = 18 bytes for the pad,
// and 4 more for the packet number.
static_assert(sizeof(X_XINPUT_GAMEPAD) == 18 && sizeof(X_XINPUT_STATE) == 22, "the title's pad records");
static_assert(sizeof(X_XINPUT_CAPABILITIES) == 25 && sizeof(X_XINPUT_FEEDBACK) == 70, "the title's pad records");

namespace {

constexpr uint32_t kErrNotConnected = 1167, kErrIoPending = 997;
constexpr int kPorts = 4;

// The title's user-interface manager and the getters that show its layout.
constexpr uint32_t kUiManagerPtr = 0x36224C;
// Byte offsets into the manager object. kUiSize is the span checked for reading and must reach
// past the highest field, here 0x5E4 + 4 = 0x5E8.
constexpr uint32_t kUiAppState = 0x5E4, kUiScreen = 0x204, kUiPending = 0x208, kUiTop = 0x20C, kUiSize = 0x5E8;
constexpr uint32_t kAppStateGetter = 0x99950, kScreenGetter = 0x95A10;
// Compared with the code in memory at install. On a mismatch the manager is not read and the
// context stays Startup.
const uint8_t kAppStateGetterBytes[11] = {0xA1, 0x4C, 0x22, 0x36, 0x00, 0x8B, 0x88, 0xE4, 0x05, 0x00, 0x00};
const uint8_t kScreenGetterBytes[11] = {0xA1, 0x4C, 0x22, 0x36, 0x00, 0x8B, 0x88, 0x04, 0x02, 0x00, 0x00};

constexpr uint32_t kScriptWindowMs = 150;
constexpr uint32_t kMouseSpringBackMs = 32, kMouseSampleMs = 8;
constexpr double kMouseCountLimit = 100000;

// The values index kContextNames, so both must keep the same order.
enum DesktopContext { Startup = 0, Menu = 1, Gameplay = 2 };
const char* const kContextNames[] = {"startup", "menu", "gameplay"};

// The high bit means the key is down now; the other bits of the result are ignored.
bool host_key_down(int vk) { return (GetAsyncKeyState(vk) & 0x8000) != 0; }
uint32_t host_now_ms() { return GetTickCount(); }

HleInputHost g_host = {host_key_down, host_now_ms, nullptr, nullptr};

float g_mouse_sensitivity = 1.0f;
bool g_mouse_enabled = true;

// The desktop mouse look: accumulated counts become a right-stick deflection.
struct DesktopMouseLook {
    // Counts gathered since sampled_at; dividing by the elapsed time gives the speed.
    double dx, dy;
    uint32_t sampled_at, moved_at;
    // The last deflection, held between samples so that polls closer together than a sample see a
    // steady stick.
    int16_t x, y;
    bool active;

    void reset(uint32_t now, bool captured) { *this = DesktopMouseLook{0, 0, now, now, 0, 0, captured}; }

    void sample(uint32_t now, float sensitivity)
    {
        // After 32 ms without motion the stick returns to centre and old counts are dropped, so
        // the next movement is not averaged over the pause. The unsigned subtraction stays right
        // when the tick count wraps.
        if (!active || now - moved_at >= kMouseSpringBackMs) {
            dx = dy = 0;
            x = y = 0;
            sampled_at = now;
            return;
        }
        // Too soon for a new speed: the counts stay and go into the next sample.
        if (now - sampled_at < kMouseSampleMs) return;
        double dt = (double)(now - sampled_at);
        double vx = dx / dt, vy = -dy / dt;  // mouse down is stick down
        double length = std::hypot(vx, vy);
        // Opposite motions cancelled out. The old deflection stays and the interval keeps growing,
        // and the division by length below is avoided.
        if (length == 0) return;
        dx = dy = 0;
        sampled_at = now;
        // Speed sets the size of the deflection, from 9000 up to full at 32767. At sensitivity 1,
        // 16 counts to the right in 16 ms give length 1, so 0.5 * 23767 + 9000 = 20883.5, rounded
        // to 20884; 2 counts per ms reach the maximum.
        double magnitude = std::fmin(sensitivity * length * 0.5, 1.0) * 23767 + 9000;
        auto axis = [&](double v) {
            // Scaling by v / length splits the magnitude over the axes and keeps the direction of
            // the motion.
            long r = std::lround(magnitude * v / length);
            return (int16_t)(r > 32767 ? 32767 : r < -32767 ? -32767 : r);
        };
        x = axis(vx);
        y = axis(vy);
    }
};
DesktopMouseLook g_mouse;
SRWLOCK g_mouse_lock = SRWLOCK_INIT;

std::atomic<bool> g_window_focused{false}, g_mouse_client{false};
// Goes up on each change of focus. context_keys compares it with g_keys_epoch to notice a change
// that happened between two polls.
std::atomic<uint32_t> g_focus_epoch{0};

struct ScriptedPress {
    // Milliseconds after g_script_t0, not an absolute time.
    uint32_t at_ms;
    char button[16];
};
std::vector<ScriptedPress> g_script;
// When set, port 0 sees the script alone, and other connected ports report a pad at rest.
bool g_script_exclusive;
uint32_t g_script_t0;

bool g_context_supported;
// The last manager address that passed readable(), so the memory query runs again only when the
// pointer changes.
std::atomic<uint32_t> g_checked_manager{0};
// Used only to log changes; -1 matches no context, so the first one is logged.
std::atomic<int> g_last_context{-1};

// One latched key action: a press counts in the context it began in only.
struct DesktopContextKey {
    // down means the press has been recorded; blocked suppresses its action until the key is
    // released.
    bool down, blocked;
    DesktopContext started;
};
struct {
    DesktopContextKey enter, escape, left, right, middle, defend, evade;
} g_keys;
uint32_t g_keys_epoch;
SRWLOCK g_desktop_lock = SRWLOCK_INIT;

// One packet number per port. g_devices_lock guards these numbers and the reported mask below.
uint32_t g_packet[kPorts];
uint32_t g_reported_mask;
bool g_reported_insert;
SRWLOCK g_devices_lock = SRWLOCK_INIT;

bool key(int vk) { return g_host.key_down(vk); }

bool readable(uint32_t addr, uint32_t size)
{
    // Steps from region to region, since the range may span several with different protection. A
    // single unreadable region fails the whole range.
    for (uint32_t at = addr; at - addr < size;) {
        MEMORY_BASIC_INFORMATION mbi;
        // 0xEE is the union of the page protections that allow reading; no-access and execute-only
        // pages fall outside it.
        if (!VirtualQuery((const void*)(uintptr_t)at, &mbi, sizeof mbi) || mbi.State != MEM_COMMIT ||
            (mbi.Protect & (PAGE_NOACCESS | PAGE_GUARD)) || !(mbi.Protect & 0xEE))
            return false;
        at = (uint32_t)(uintptr_t)mbi.BaseAddress + (uint32_t)mbi.RegionSize;
        // The region ended at the top of the 32-bit address space, so the address wrapped to zero
        // and nothing is left to check.
        if (at == 0) break;
    }
    return true;
}

DesktopContext input_context()
{
    // Without matching signatures the fixed address is not read at all.
    uint32_t manager = g_context_supported ? *(const volatile uint32_t*)(uintptr_t)kUiManagerPtr : 0;
    if (manager == 0) return Startup;
    if (manager != g_checked_manager.load()) {
        if (!readable(manager, kUiSize)) return Startup;
        g_checked_manager = manager;
    }
    auto field = [&](uint32_t off) { return *(const volatile int32_t*)(uintptr_t)(manager + off); };
    // Each field is read once, so the decision and the log line use the same values.
    int32_t app = field(kUiAppState), ui = field(kUiScreen), pending = field(kUiPending), top = field(kUiTop);
    auto in_game_screen = [](int32_t s) { return s == 0 || s == 100 || s == 110; };
    DesktopContext c = Menu;
    // Gameplay needs every condition at once: app 50, ui 0, pending 100 and top 0 give Gameplay,
    // but the same with top 1 gives Menu.
    if (app == 0 || ui == 1) c = Startup;
    else if (app == 50 && in_game_screen(ui) && in_game_screen(pending) && top == 0) c = Gameplay;
    if (g_last_context.exchange(c) != c)
        logf("desktop input: %s (app %d ui %d pending %d top %d)", kContextNames[c], app, ui, pending, top);
    return c;
}

void apply_script(X_XINPUT_GAMEPAD* pad)
{
    uint32_t t = g_host.now_ms() - g_script_t0;
    for (const ScriptedPress& p : g_script) {
        // A press at 2000 ms is held for t from 2000 to 2150, both included. Presses whose windows
        // overlap are combined.
        if (t < p.at_ms || t > p.at_ms + kScriptWindowMs) continue;
        static const struct {
            const char* name;
            uint16_t bit;
        } bits[] = {{"start", XB_START}, {"back", XB_BACK},         {"up", XB_DPAD_UP},
                    {"down", XB_DPAD_DOWN}, {"left", XB_DPAD_LEFT}, {"right", XB_DPAD_RIGHT}};
        static const char* const analog[] = {"a", "b", "x", "y"};
        for (const auto& b : bits)
            if (!strcmp(p.button, b.name)) pad->wButtons |= b.bit;
        // The order of the names must match AB_A, AB_B, AB_X and AB_Y, which are 0 to 3.
        for (int i = 0; i < 4; i++)
            if (!strcmp(p.button, analog[i])) pad->bAnalogButtons[i] = 255;
        // Replaces the host pad's stick value instead of adding to it.
        if (!strcmp(p.button, "lup")) pad->sThumbLY = 32767;
        if (!strcmp(p.button, "ldown")) pad->sThumbLY = -32768;
    }
}

// Updates one latched key; true when its action applies now.
bool latch(DesktopContextKey* k, bool held, DesktopContext c)
{
    // Only a release lifts a block, whether it came from a context change, a focus change or
    // Alt+Enter.
    if (!held) {
        k->down = k->blocked = false;
        return false;
    }
    // A key still held after a change of focus arrives here with blocked set: it is recorded as
    // down but does nothing.
    if (!k->down) {
        k->down = true;
        k->started = c;
        return !k->blocked;
    }
    // Enter pressed in a menu gives A. If gameplay begins while it is held, it is blocked and does
    // not turn into Start, and it stays blocked even if the menu returns.
    if (c != k->started) k->blocked = true;
    return !k->blocked;
}

void context_keys(X_XINPUT_GAMEPAD* pad, DesktopContext c)
{
    AcquireSRWLockExclusive(&g_desktop_lock);
    DesktopContextKey* all[] = {&g_keys.enter, &g_keys.escape, &g_keys.left, &g_keys.right,
                                &g_keys.middle, &g_keys.defend, &g_keys.evade};
    uint32_t epoch = g_focus_epoch.load();
    // Keys held across a change of focus must be released before they act, so a press meant for
    // another window does not reach the title.
    if (epoch != g_keys_epoch) {
        g_keys_epoch = epoch;
        for (DesktopContextKey* k : all) {
            k->down = false;
            k->blocked = true;
        }
    }
    const bool enter = key(VK_RETURN);
    // Alt+Enter switches the window to full screen; the title sees nothing of it.
    if (enter && key(VK_MENU)) {
        // The block outlasts Alt: letting go of Alt first, with Enter still down, sends nothing.
        g_keys.enter.down = false;
        g_keys.enter.blocked = true;
    }
    // Mouse buttons count only over the client area. Moving the pointer out works like a release
    // for the latch.
    const bool client = g_mouse_client.load();
    uint8_t* ab = pad->bAnalogButtons;
    if (latch(&g_keys.enter, enter, c)) {
        // Enter is Start in gameplay, A in a menu, and both at start-up.
        if (c == Gameplay) {
            pad->wButtons |= XB_START;
        } else {
            ab[AB_A] = 255;
            if (c == Startup) pad->wButtons |= XB_START;
        }
    }
    if (latch(&g_keys.escape, key(VK_ESCAPE), c)) {
        // Escape is Start in gameplay and B everywhere else.
        if (c == Gameplay) pad->wButtons |= XB_START;
        else ab[AB_B] = 255;
    }
    if (latch(&g_keys.left, client && key(VK_LBUTTON), c)) ab[AB_X] = 255;
    if (latch(&g_keys.right, client && key(VK_RBUTTON), c)) ab[AB_Y] = 255;
    if (latch(&g_keys.middle, client && key(VK_MBUTTON), c)) ab[AB_RT] = 255;
    if (latch(&g_keys.defend, key(VK_LCONTROL), c)) ab[AB_LT] = 255;
    if (latch(&g_keys.evade, key(VK_LSHIFT), c)) ab[AB_B] = 255;
    ReleaseSRWLockExclusive(&g_desktop_lock);
}

// Held keys, no latching; a later key on an axis wins over an earlier one.
void direct_keys(X_XINPUT_GAMEPAD* pad)
{
    if (key('P')) pad->wButtons |= XB_START;
    if (key(VK_BACK)) pad->wButtons |= XB_BACK;
    // These assignments override the host pad and the script. With W and S both held the stick
    // goes down, and with A and D both held it goes right.
    if (key('W')) pad->sThumbLY = 32767;
    if (key('S')) pad->sThumbLY = -32768;
    if (key('A')) pad->sThumbLX = -32768;
    if (key('D')) pad->sThumbLX = 32767;
    if (key('I')) pad->sThumbRY = 32767;
    if (key('K')) pad->sThumbRY = -32768;
    if (key('J')) pad->sThumbRX = -32768;
    if (key('L')) pad->sThumbRX = 32767;
    static const struct {
        int vk, button;
    } buttons[] = {{VK_SPACE, AB_A}, {'E', AB_B}, {'Q', AB_X}, {'R', AB_Y},
                   {'Z', AB_WHITE}, {'C', AB_BLACK}, {VK_RSHIFT, AB_RT}, {'F', AB_RT}};
    for (const auto& b : buttons)
        if (key(b.vk)) pad->bAnalogButtons[b.button] = 255;
}

void mouse_look(X_XINPUT_GAMEPAD* pad)
{
    AcquireSRWLockExclusive(&g_mouse_lock);
    // Counts turn into a deflection here, at poll time, not when the motion arrives.
    g_mouse.sample(g_host.now_ms(), g_mouse_sensitivity);
    int16_t x = g_mouse.x, y = g_mouse.y;
    ReleaseSRWLockExclusive(&g_mouse_lock);
    // On each axis the larger deflection wins, so a resting mouse leaves the pad or the keys in
    // control; a tie keeps their value.
    if (std::abs((int)x) > std::abs((int)pad->sThumbRX)) pad->sThumbRX = x;
    if (std::abs((int)y) > std::abs((int)pad->sThumbRY)) pad->sThumbRY = y;
}

bool trace_on()
{
    // The variable is read once, on first use; any non-empty value turns the trace on.
    static const bool on = [] {
        const char* v = getenv("XB_INPUT_TRACE");
        return v && *v;
    }();
    return on;
}

void trace(const X_XINPUT_GAMEPAD& pad, DesktopContext c)
{
    // Starts at zero, so a pad at rest is not logged until something has changed.
    static X_XINPUT_GAMEPAD last;
    static SRWLOCK lock = SRWLOCK_INIT;
    AcquireSRWLockExclusive(&lock);
    bool changed = memcmp(&last, &pad, sizeof pad) != 0;
    last = pad;
    ReleaseSRWLockExclusive(&lock);
    if (!changed) return;
    const uint8_t* ab = pad.bAnalogButtons;
    logf("desktop pad: context %d buttons %04x A %u B %u X %u Y %u LT %u RT %u RX %d RY %d", (int)c, pad.wButtons,
         ab[AB_A], ab[AB_B], ab[AB_X], ab[AB_Y], ab[AB_LT], ab[AB_RT], pad.sThumbRX, pad.sThumbRY);
}

bool host_pad(uint32_t port, XINPUT_STATE* s)
{
    // A null function counts as no pad connected.
    return g_host.get_state && g_host.get_state(port, s) == ERROR_SUCCESS;
}

// The pad of a port; false when the port is not connected.
bool read_pad(uint32_t port, X_XINPUT_GAMEPAD* pad)
{
    memset(pad, 0, sizeof *pad);
    XINPUT_STATE host = {};
    bool have_host = host_pad(port, &host);
    if (port != 0) {
        // Ports 1 to 3 exist only through a host pad, even when the script is exclusive.
        if (!have_host) return false;
        if (g_script_exclusive) return true;
    } else if (g_script_exclusive) {
        apply_script(pad);
        return true;
    }
    if (have_host) {
        const XINPUT_GAMEPAD& h = host.Gamepad;
        // The low byte of the host's buttons has the same bit layout as the XB_ values: D-pad,
        // Start, Back and stick clicks.
        pad->wButtons = h.wButtons & 0xFF;
        static const struct {
            uint16_t host;
            int button;
        } map[] = {{XINPUT_GAMEPAD_A, AB_A},
                   {XINPUT_GAMEPAD_B, AB_B},
                   {XINPUT_GAMEPAD_X, AB_X},
                   {XINPUT_GAMEPAD_Y, AB_Y},
                   {XINPUT_GAMEPAD_LEFT_SHOULDER, AB_WHITE},
                   {XINPUT_GAMEPAD_RIGHT_SHOULDER, AB_BLACK}};
        // The host reports these buttons as on or off, while the title's record holds a pressure,
        // so a press becomes 255.
        for (const auto& m : map)
            if (h.wButtons & m.host) pad->bAnalogButtons[m.button] = 255;
        pad->bAnalogButtons[AB_LT] = h.bLeftTrigger;
        pad->bAnalogButtons[AB_RT] = h.bRightTrigger;
        pad->sThumbLX = h.sThumbLX;
        pad->sThumbLY = h.sThumbLY;
        pad->sThumbRX = h.sThumbRX;
        pad->sThumbRY = h.sThumbRY;
    }
    if (port != 0) return true;

    // Port 0 goes on without a host pad, since the script and the keyboard can serve it. Keys are
    // applied after the script and can override its stick.
    apply_script(pad);
    DesktopContext c = input_context();
    // The key query also sees keys typed into other windows, so the keyboard and mouse count only
    // while this window has the focus.
    if (g_window_focused.load()) {
        if (key(VK_UP)) pad->wButtons |= XB_DPAD_UP;
        if (key(VK_DOWN)) pad->wButtons |= XB_DPAD_DOWN;
        if (key(VK_LEFT)) pad->wButtons |= XB_DPAD_LEFT;
        if (key(VK_RIGHT)) pad->wButtons |= XB_DPAD_RIGHT;
        context_keys(pad, c);
        direct_keys(pad);
        if (c == Gameplay) mouse_look(pad);
    }
    if (trace_on()) trace(*pad, c);
    return true;
}

uint32_t connected_mask()
{
    // Port 0 is always reported as connected. Host pads on ports 0 and 2 give 1 | 4 = 5.
    uint32_t mask = 1;
    XINPUT_STATE s;
    for (uint32_t i = 1; i < kPorts; i++)
        if (host_pad(i, &s)) mask |= 1u << i;
    return mask;
}

bool pad_handle(uint32_t handle, uint32_t* port)
{
    // A handle below the base wraps to a large unsigned number, so one comparison rejects both
    // sides. 0x7A000002 gives port 2.
    if (handle - kPadHandleBase >= (uint32_t)kPorts) return false;
    *port = handle - kPadHandleBase;
    return true;
}

// Drops pending counts and centres the stick as well as setting whether motion is accepted.
void reset_mouse(bool captured)
{
    AcquireSRWLockExclusive(&g_mouse_lock);
    g_mouse.reset(g_host.now_ms(), captured);
    ReleaseSRWLockExclusive(&g_mouse_lock);
}

}  // namespace

HleInputHost hle_input_host() { return g_host; }

void hle_input_set_host(const HleInputHost& host)
{
    g_host = host;
    // The key and clock functions are called without a null check, so the defaults fill them in.
    // The pad functions may stay null.
    if (!g_host.key_down) g_host.key_down = host_key_down;
    if (!g_host.now_ms) g_host.now_ms = host_now_ms;
}

void hle_input_configure_mouse(float sensitivity, bool enabled)
{
    g_mouse_sensitivity = sensitivity;
    g_mouse_enabled = enabled;
}

void hle_input_set_focus(bool focused)
{
    // Repeated reports of the same state must not raise the epoch, or held keys would be blocked
    // for no reason.
    if (g_window_focused.exchange(focused) == focused) return;
    g_focus_epoch++;
    // Losing the focus ends the mouse look; regaining it does not restart it, which takes
    // hle_input_mouse_capture(true).
    if (!focused) reset_mouse(false);
}

void hle_input_set_mouse_client(bool inside) { g_mouse_client = inside; }

void hle_input_mouse_motion(int dx, int dy)
{
    if (dx == 0 && dy == 0) return;
    AcquireSRWLockExclusive(&g_mouse_lock);
    // Motion outside a capture is dropped, so it cannot turn the view when capture begins.
    if (g_mouse.active) {
        g_mouse.dx = std::fmax(-kMouseCountLimit, std::fmin(kMouseCountLimit, g_mouse.dx + dx));
        g_mouse.dy = std::fmax(-kMouseCountLimit, std::fmin(kMouseCountLimit, g_mouse.dy + dy));
        g_mouse.moved_at = g_host.now_ms();
    }
    ReleaseSRWLockExclusive(&g_mouse_lock);
}

void hle_input_mouse_capture(bool captured) { reset_mouse(captured); }

// With unmatched signatures the context is Startup, so this stays false.
bool hle_input_wants_mouse_capture() { return g_mouse_enabled && !g_script_exclusive && input_context() == Gameplay; }

void hle_input_set_script(const char* text, bool exclusive)
{
    g_script_exclusive = exclusive;
    // Press times count from this call, not from the title's first poll.
    g_script_t0 = g_host.now_ms();
    g_script.clear();
    // Entries are seconds, a colon and a button name, separated by commas: "2.5:start,4:a" holds
    // Start from 2500 ms and A from 4000 ms.
    const char* p = text;
    while (*p) {
        char* end;
        double seconds = strtod(p, &end);
        // A malformed entry ends the parsing; the entries before it are kept.
        if (end == p || *end != ':') break;
        p = end + 1;
        ScriptedPress press = {(uint32_t)(seconds * 1000.0), {}};
        size_t n = 0;
        // A name is cut to 15 characters to leave room for the terminator, and the rest is skipped
        // up to the comma.
        for (; *p && *p != ','; p++)
            if (n < sizeof press.button - 1) press.button[n++] = *p;
        g_script.push_back(press);
        if (*p == ',') p++;
    }
    logf("input script: %u presses", (unsigned)g_script.size());
}

void hle_input_install()
{
    // Reads the title's code at fixed addresses, so the title must already be in memory.
    g_context_supported = !memcmp((const void*)(uintptr_t)kAppStateGetter, kAppStateGetterBytes, 11) &&
                          !memcmp((const void*)(uintptr_t)kScreenGetter, kScreenGetterBytes, 11);
    logf("desktop input: menu-state signatures %s; mouse sensitivity %.2f",
         g_context_supported ? "verified" : "unsupported (capture disabled)", g_mouse_sensitivity);
    HMODULE x = LoadLibraryA("xinput1_4.dll");
    if (!x) x = LoadLibraryA("xinput9_1_0.dll");
    if (x) {
        // Overwrites the pad functions of a host set earlier, so a substitute host must be put in
        // place after the install.
        g_host.get_state = (unsigned long(__stdcall*)(unsigned long, void*))(void*)GetProcAddress(x, "XInputGetState");
        g_host.set_state = (unsigned long(__stdcall*)(unsigned long, void*))(void*)GetProcAddress(x, "XInputSetState");
        // The host's first query scans for devices (about 0.1 s): here, not in the title's first poll.
        XINPUT_STATE s;
        if (g_host.get_state) g_host.get_state(0, &s);
    }
    static const struct {
        uint32_t at;
        const void* fn;
        const char* name;
    } hooks[] = {
        {0x3030BE, (const void*)hle_XInitDevices, "hle_XInitDevices"},
        {0x303F07, (const void*)hle_XGetDevices, "hle_XGetDevices"},
        {0x303F29, (const void*)hle_XGetDeviceChanges, "hle_XGetDeviceChanges"},
        {0x303BC4, (const void*)hle_XInputOpen, "hle_XInputOpen"},
        {0x303C1A, (const void*)hle_XInputClose, "hle_XInputClose"},
        {0x303C26, (const void*)hle_XInputGetCapabilities, "hle_XInputGetCapabilities"},
        {0x303DFE, (const void*)hle_XInputGetState, "hle_XInputGetState"},
        {0x303E71, (const void*)hle_XInputSetState, "hle_XInputSetState"},
    };
    for (const auto& h : hooks) hook_function(h.at, h.fn, h.name);
}

extern "C" void __stdcall hle_XInitDevices(uint32_t count, const void*) { logf("XInitDevices(%u)", count); }

extern "C" uint32_t __stdcall hle_XGetDevices(uint32_t type) { return type == kPadDeviceType ? connected_mask() : 0; }

extern "C" uint32_t __stdcall hle_XGetDeviceChanges(uint32_t type, uint32_t* insertions, uint32_t* removals)
{
    *insertions = 0;
    *removals = 0;
    if (type != kPadDeviceType) return 0;
    uint32_t mask = connected_mask();
    AcquireSRWLockExclusive(&g_devices_lock);
    // Before the first report nothing counts as known, so every connected pad appears as an
    // insertion. Later, going from mask 5 to mask 3 gives insertions 2 and removals 4.
    uint32_t previous = g_reported_insert ? g_reported_mask : 0;
    g_reported_mask = mask;
    g_reported_insert = true;
    ReleaseSRWLockExclusive(&g_devices_lock);
    *insertions = mask & ~previous;
    *removals = previous & ~mask;
    return (*insertions | *removals) != 0;
}

extern "C" uint32_t __stdcall hle_XInputOpen(uint32_t type, uint32_t port, uint32_t, const void*)
{
    // Zero means no handle. Whether a pad is connected is not checked here; a later
    // hle_XInputGetState reports that.
    if (type != kPadDeviceType || port >= (uint32_t)kPorts) return 0;
    logf("XInputOpen(port %u)", port);
    // The base has its low bits clear, so this equals an addition and pad_handle can subtract it
    // again.
    return kPadHandleBase | port;
}

// A handle is just a number with no state behind it, so there is nothing to release.
extern "C" void __stdcall hle_XInputClose(uint32_t) {}

extern "C" uint32_t __stdcall hle_XInputGetCapabilities(uint32_t handle, X_XINPUT_CAPABILITIES* caps)
{
    uint32_t port;
    if (!pad_handle(handle, &port)) return kErrNotConnected;
    caps->SubType = 1;
    caps->Reserved = 0;
    // Capabilities are given as set bits for each control present; 0x00FF covers the eight XB_
    // buttons.
    caps->In.wButtons = 0x00FF;
    memset(caps->In.bAnalogButtons, 0xFF, sizeof caps->In.bAnalogButtons);
    caps->In.sThumbLX = caps->In.sThumbLY = caps->In.sThumbRX = caps->In.sThumbRY = (int16_t)0xFFFF;
    caps->OutLeft = caps->OutRight = 0xFFFF;
    return 0;
}

extern "C" uint32_t __stdcall hle_XInputGetState(uint32_t handle, X_XINPUT_STATE* state)
{
    uint32_t port;
    if (!pad_handle(handle, &port)) return kErrNotConnected;
    X_XINPUT_GAMEPAD pad;
    if (!read_pad(port, &pad)) return kErrNotConnected;
    AcquireSRWLockExclusive(&g_devices_lock);
    // The caller's buffer serves as the previous record, so the comparison must come before it is
    // overwritten below. An unchanged pad keeps its packet number.
    if (memcmp(&pad, &state->Gamepad, sizeof pad) != 0) g_packet[port]++;
    uint32_t packet = g_packet[port];
    ReleaseSRWLockExclusive(&g_devices_lock);
    state->dwPacketNumber = packet;
    state->Gamepad = pad;
    return 0;
}

extern "C" uint32_t __stdcall hle_XInputSetState(uint32_t handle, X_XINPUT_FEEDBACK* feedback)
{
    uint32_t port;
    if (!pad_handle(handle, &port)) return kErrNotConnected;
    // Without a host function the vibration is skipped, but the request still completes below.
    if (g_host.set_state) {
        XINPUT_VIBRATION v = {feedback->wLeftMotorSpeed, feedback->wRightMotorSpeed};
        g_host.set_state(port, &v);
    }
    // The status is written before the event is set, so a thread woken by the event finds the
    // result in place.
    feedback->dwStatus = 0;
    if (feedback->hEvent) xk_NtSetEvent(feedback->hEvent, nullptr);
    // The request is already complete, yet the answer is "pending", as for an asynchronous call;
    // the outcome is in dwStatus.
    return kErrIoPending;
}
