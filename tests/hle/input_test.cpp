// Title input with the host injected: held keys, the clock, host pads, focus
// and the title's screen (a user-interface manager laid out in memory as the
// title's). Port 0's pad is read through the title's state routine.
#include <gtest/gtest.h>
#include <windows.h>
#include <xinput.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "hle/input.h"
#include "hle_fixture.h"

namespace {

std::set<int> g_held;
// SetUp does not reset this clock, so time only moves forward from one test to the next.
uint32_t g_now = 100000;
XINPUT_GAMEPAD g_host_pads[4];
bool g_host_connected[4];

bool fake_key(int vk) { return g_held.count(vk) != 0; }
uint32_t fake_now() { return g_now; }
unsigned long __stdcall fake_get_state(unsigned long pad, void* state)
{
    if (pad >= 4 || !g_host_connected[pad]) return ERROR_DEVICE_NOT_CONNECTED;
    XINPUT_STATE* s = (XINPUT_STATE*)state;
    // The packet number stays 1 even when a test changes the pad between two reads, so new buttons
    // have to be seen without it.
    s->dwPacketNumber = 1;
    s->Gamepad = g_host_pads[pad];
    return ERROR_SUCCESS;
}

enum Screen { START_SCREEN, MENU, GAMEPLAY };

// The title's manager at 0x36224C, and the getters whose bytes show its layout.
uint8_t g_manager[0x600];
void show(Screen s)
{
    // Only two of the manager's fields are set here. The fields at 0x208 and 0x20C keep their
    // values, so a test that changes them has to return them to 0.
    int32_t app = s == START_SCREEN ? 0 : 50, ui = s == MENU ? 7 : 0;
    memcpy(g_manager + 0x5E4, &app, 4);
    memcpy(g_manager + 0x204, &ui, 4);
}

class Input : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        const uint8_t app[11] = {0xA1, 0x4C, 0x22, 0x36, 0x00, 0x8B, 0x88, 0xE4, 0x05, 0x00, 0x00};
        const uint8_t screen[11] = {0xA1, 0x4C, 0x22, 0x36, 0x00, 0x8B, 0x88, 0x04, 0x02, 0x00, 0x00};
        // Both getters and the manager pointer are in place before hle_input_install runs. This
        // happens once for the suite, so a test that moves the pointer must put it back.
        memcpy((void*)(uintptr_t)0x99950, app, 11);
        memcpy((void*)(uintptr_t)0x95A10, screen, 11);
        *(uint32_t*)(uintptr_t)0x36224C = (uint32_t)(uintptr_t)g_manager;
        hle_input_install();
    }
public:
    void SetUp() override
    {
        // The fakes go in first, because release_all below already reads a pad through them. The
        // focus change must come before that read: keys found down at the first read after focus
        // returns are ignored, so without a released read in between, a test's first key press
        // would be lost.
        hle_input_set_host({fake_key, fake_now, fake_get_state, nullptr});
        hle_input_set_script("", false);
        hle_input_configure_mouse(1.0f, true);
        g_held.clear();
        memset(g_host_pads, 0, sizeof g_host_pads);
        memset(g_host_connected, 0, sizeof g_host_connected);
        show(GAMEPLAY);
        focus_cycle();
        release_all();
    }
    void focus_cycle()
    {
        hle_input_set_focus(false);
        hle_input_set_focus(true);
    }
    // Every latch released: one read with nothing held.
    void release_all()
    {
        std::set<int> held = g_held;
        g_held.clear();
        // The result is dropped; the read itself lets the input code see that the keys are up.
        pad();
        g_held = held;
    }
    X_XINPUT_GAMEPAD pad(uint32_t port = 0, uint32_t* status = nullptr)
    {
        // Zeroed first, so a port that fails without writing the state reads as a neutral pad.
        X_XINPUT_STATE s = {};
        uint32_t st = hle_XInputGetState(kPadHandleBase | port, &s);
        if (status) *status = st;
        return s.Gamepad;
    }
};

// One row: what is held and shown, and what port 0 reads then.
struct Step {
    // An empty text marks a row that continues the one above it, which as a rule let the keys go
    // first.
    const char* what;
    Screen screen;
    std::vector<int> held;
    uint16_t buttons;
    uint8_t a, b, x, y;
    bool focus_cycle = false;
    bool client = true;
};

// Reads the pad exactly once per row and keeps all latches between rows, so the rows form one
// sequence and cannot be reordered. Screen, focus and mouse position are set before the keys, so a
// new key is first seen under its own row's conditions.
void run_steps(Input* t, const std::vector<Step>& steps, X_XINPUT_GAMEPAD (Input::*read)(uint32_t, uint32_t*),
               void (Input::*cycle)())
{
    for (const Step& s : steps) {
        show(s.screen);
        if (s.focus_cycle) (t->*cycle)();
        hle_input_set_mouse_client(s.client);
        g_held = std::set<int>(s.held.begin(), s.held.end());
        X_XINPUT_GAMEPAD p = (t->*read)(0, nullptr);
        const uint8_t* ab = p.bAnalogButtons;
        // Buttons are compared whole, so an extra press fails the row as well as a missing one.
        EXPECT_EQ(p.wButtons, s.buttons) << s.what;
        EXPECT_EQ(ab[AB_A], s.a) << s.what;
        EXPECT_EQ(ab[AB_B], s.b) << s.what;
        EXPECT_EQ(ab[AB_X], s.x) << s.what;
        EXPECT_EQ(ab[AB_Y], s.y) << s.what;
    }
}

TEST_F(Input, ContextKeysLatchToTheScreenTheyWerePressedOn)
{
    // The second and third rows are the point of the latch: the Enter that leaves the start screen
    // must not also press start in gameplay, and going back to the first screen does not revive
    // it. Only a read with the key up does.
    const std::vector<Step> steps = {
        {"Enter on the start screen: A and start", START_SCREEN, {VK_RETURN}, XB_START, 255, 0, 0, 0},
        {"still held as gameplay begins: nothing", GAMEPLAY, {VK_RETURN}, 0, 0, 0, 0, 0},
        {"still held back on the start screen: still nothing", START_SCREEN, {VK_RETURN}, 0, 0, 0, 0, 0},
        {"released", GAMEPLAY, {}, 0, 0, 0, 0, 0},
        {"Enter in gameplay: start", GAMEPLAY, {VK_RETURN}, XB_START, 0, 0, 0, 0},
        {"Enter in a menu: A alone", MENU, {}, 0, 0, 0, 0, 0},
        {"", MENU, {VK_RETURN}, 0, 255, 0, 0, 0},
        {"Escape in a menu: B", MENU, {VK_ESCAPE}, 0, 0, 255, 0, 0},
        {"Escape in gameplay: start", GAMEPLAY, {}, 0, 0, 0, 0, 0},
        {"", GAMEPLAY, {VK_ESCAPE}, XB_START, 0, 0, 0, 0},
        {"Alt+Enter: nothing", GAMEPLAY, {VK_MENU, VK_RETURN}, 0, 0, 0, 0, 0},
        {"Alt let go, Enter held: still nothing", GAMEPLAY, {VK_RETURN}, 0, 0, 0, 0, 0},
        {"released", GAMEPLAY, {}, 0, 0, 0, 0, 0},
        {"Enter held over a focus change: nothing", GAMEPLAY, {VK_RETURN}, 0, 0, 0, 0, 0, true},
        {"released after it", GAMEPLAY, {}, 0, 0, 0, 0, 0},
        {"mouse buttons over the client area", GAMEPLAY, {VK_LBUTTON, VK_RBUTTON}, 0, 0, 0, 255, 255},
        {"released", GAMEPLAY, {}, 0, 0, 0, 0, 0},
        {"outside it: nothing", GAMEPLAY, {VK_LBUTTON}, 0, 0, 0, 0, 0, false, false},
        {"left Shift evades (B)", GAMEPLAY, {VK_LSHIFT}, 0, 0, 255, 0, 0},
    };
    run_steps(this, steps, &Input::pad, &Input::focus_cycle);
}

// The screen as the title's manager shows it, told by what a fresh Enter
// presses (start-up: A and start, a menu: A, gameplay: start) and by whether
// the mouse is wanted for the mouse look.
TEST_F(Input, ContextFromTheTitlesManager)
{
    // Writes all four fields, unlike show, so no row inherits a value from the one before.
    auto fields = [](int32_t app, int32_t ui, int32_t pending, int32_t top) {
        const int32_t v[4] = {app, ui, pending, top};
        const uint32_t at[4] = {0x5E4, 0x204, 0x208, 0x20C};
        for (int i = 0; i < 4; i++) memcpy(g_manager + at[i], &v[i], 4);
    };
    // Reads once with nothing held so that the Enter that follows is a fresh press, then works
    // back from the buttons to the screen. Neither A nor start gives -1, which equals no expected
    // screen.
    auto context = [this]() {
        g_held.clear();
        pad();
        g_held = {VK_RETURN};
        X_XINPUT_GAMEPAD p = pad();
        g_held.clear();
        bool a = p.bAnalogButtons[AB_A] == 255, start = (p.wButtons & XB_START) != 0;
        Screen s = a && start ? START_SCREEN : a ? MENU : start ? GAMEPLAY : (Screen)-1;
        EXPECT_EQ(hle_input_wants_mouse_capture(), s == GAMEPLAY);
        return s;
    };
    // The rows fix the precedence. A ui of 1 means the title screen even in application state 7.
    // Gameplay needs state 50, nothing on top, and both ui and pending among 0, 100 and 110. One
    // value outside that, such as pending 7, makes it a menu.
    struct {
        const char* what;
        int32_t app, ui, pending, top;
        Screen want;
    } rows[] = {
        {"no application state yet", 0, 0, 0, 0, START_SCREEN},
        {"the title screen", 50, 1, 0, 0, START_SCREEN},
        {"the title screen in any state", 7, 1, 0, 0, START_SCREEN},
        {"playing", 50, 0, 0, 0, GAMEPLAY},
        {"playing, game screens 100 and 110", 50, 100, 110, 0, GAMEPLAY},
        {"", 50, 110, 100, 0, GAMEPLAY},
        {"an overlay on top", 50, 0, 0, 3, MENU},
        {"another screen pending", 50, 0, 7, 0, MENU},
        {"another screen", 50, 7, 0, 0, MENU},
        {"another application state", 49, 0, 0, 0, MENU},
    };
    for (const auto& r : rows) {
        fields(r.app, r.ui, r.pending, r.top);
        EXPECT_EQ(context(), r.want) << r.what;
    }

    // A manager whose 0x5E8 bytes are not all readable is no manager (and no fault).
    fields(50, 0, 0, 0);
    // Two pages are reserved and only the first is committed. The manager is placed 0x100 bytes
    // before the boundary, so its field at 0x204 falls 0x104 bytes into the page that cannot be
    // read. Both assertions come before the pointer is moved, so a failure there leaves it intact
    // for later tests.
    uint8_t* two = (uint8_t*)VirtualAlloc(nullptr, 0x2000, MEM_RESERVE, PAGE_NOACCESS);
    ASSERT_NE(two, nullptr);
    ASSERT_NE(VirtualAlloc(two, 0x1000, MEM_COMMIT, PAGE_READWRITE), nullptr);
    uint32_t* manager_ptr = (uint32_t*)(uintptr_t)0x36224C;
    *manager_ptr = (uint32_t)(uintptr_t)(two + 0x1000 - 0x100);
    EXPECT_EQ(context(), START_SCREEN) << "the fields lie past the committed page";
    *manager_ptr = 0;
    EXPECT_EQ(context(), START_SCREEN) << "no manager";
    *manager_ptr = (uint32_t)(uintptr_t)g_manager;
    // With the pointer restored the manager is found again, so the two failures before it were not
    // remembered.
    EXPECT_EQ(context(), GAMEPLAY);
    VirtualFree(two, 0, MEM_RELEASE);
}

TEST_F(Input, DirectKeysAndAxes)
{
    // Both keys of a pair are held in some rows. A set keeps no order of pressing, so the winner
    // is fixed by the input code: S over W, D over A, K over I, L over J. Full deflection is 32767
    // one way and -32768 the other.
    struct {
        std::vector<int> held;
        int16_t lx, ly, rx, ry;
        uint16_t buttons;
        int analog, value;  // one analog button to check
    } rows[] = {
        {{'W', 'S'}, 0, -32768, 0, 0, 0, AB_A, 0},  // the later key on an axis wins
        {{'A', 'D'}, 32767, 0, 0, 0, 0, AB_A, 0},
        {{'I', 'K', 'J', 'L'}, 0, 0, 32767, -32768, 0, AB_A, 0},
        {{'W'}, 0, 32767, 0, 0, 0, AB_A, 0},
        {{'P', VK_BACK, VK_UP, VK_RIGHT}, 0, 0, 0, 0, XB_START | XB_BACK | XB_DPAD_UP | XB_DPAD_RIGHT, AB_A, 0},
        {{VK_SPACE}, 0, 0, 0, 0, 0, AB_A, 255},
        {{VK_RSHIFT}, 0, 0, 0, 0, 0, AB_RT, 255},
        {{'F'}, 0, 0, 0, 0, 0, AB_RT, 255},
        {{VK_LCONTROL}, 0, 0, 0, 0, 0, AB_LT, 255},
        {{'Z'}, 0, 0, 0, 0, 0, AB_WHITE, 255},
        {{'C'}, 0, 0, 0, 0, 0, AB_BLACK, 255},
        {{'Z'}, 0, 0, 0, 0, 0, AB_BLACK, 0},
    };
    for (const auto& r : rows) {
        // Clears the latches of the row before, so each row stands alone and may be moved.
        release_all();
        g_held = std::set<int>(r.held.begin(), r.held.end());
        X_XINPUT_GAMEPAD p = pad();
        // Names a failing row by its first key, so held must not be empty.
        SCOPED_TRACE(r.held.front());
        EXPECT_EQ(p.sThumbLX, r.lx);
        EXPECT_EQ(p.sThumbLY, r.ly);
        EXPECT_EQ(p.sThumbRX, r.rx);
        EXPECT_EQ(p.sThumbRY, r.ry);
        EXPECT_EQ(p.wButtons, r.buttons);
        EXPECT_EQ(p.bAnalogButtons[r.analog], r.value);
    }
    // Unfocused, the keyboard counts for nothing.
    hle_input_set_focus(false);
    // Focus is left off here; the next test's SetUp turns it on again.
    g_held = {'W', VK_SPACE, VK_UP};
    X_XINPUT_GAMEPAD p = pad();
    EXPECT_EQ(p.sThumbLY, 0);
    EXPECT_EQ(p.wButtons, 0);
    EXPECT_EQ(p.bAnalogButtons[AB_A], 0);
}

TEST_F(Input, MouseLookHoldsSpringsBackAndClamps)
{
    // SetUp does not touch the capture, so the end of this test switches it off again.
    hle_input_mouse_capture(true);
    // The rows share one timeline. 23767 is the span from the least deflection, 9000, to the full
    // 32767, so a share of 0.05 adds 1188 and gives 10188. The diagonal is at full length, and
    // 32767 divided by the square root of 2 is 23170 on each axis.
    struct {
        const char* what;
        uint32_t advance;  // ms before the motion
        int dx, dy;
        uint32_t read_after;  // ms after the motion
        int16_t rx, ry;
    } rows[] = {
        {"slow: the least deflection and a little", 0, 1, 0, 10, 10188, 0},  // 0.05 * 23767 + 9000
        {"read again within 8 ms: held", 0, 0, 0, 4, 10188, 0},
        {"fast: full, mouse down is stick down", 0, 0, 1000, 10, 0, -32767},
        {"31 ms after the last motion: still held", 0, 0, 0, 21, 0, -32767},
        {"32 ms after it: back to 0", 0, 0, 0, 1, 0, 0},
        {"and later", 0, 0, 0, 40, 0, 0},
        {"a diagonal keeps its direction", 0, 100, -100, 10, 23170, 23170},
    };
    for (const auto& r : rows) {
        g_now += r.advance;
        // Some rows pass a motion of 0, 0, which does not restart the hold: the fast motion is
        // read after 10 ms, then 21 ms later at 31, still held, and 1 ms later at 32, when the
        // stick is back to 0.
        hle_input_mouse_motion(r.dx, r.dy);
        g_now += r.read_after;
        X_XINPUT_GAMEPAD p = pad();
        EXPECT_EQ(p.sThumbRX, r.rx) << r.what;
        EXPECT_EQ(p.sThumbRY, r.ry) << r.what;
    }
    // Counts are kept within 100000: a huge motion and its opposite cancel.
    g_now += 100;
    // After 100 ms the last motion has lapsed, and this read clears what is left of it, so the
    // next motion starts from nothing.
    pad();
    // 500000 is cut to 100000 at once, and the opposite 100000 brings it to 0. Without the limit
    // 400000 would remain and push the stick.
    hle_input_mouse_motion(500000, 0);
    hle_input_mouse_motion(-100000, 0);
    g_now += 10;
    EXPECT_EQ(pad().sThumbRX, 0) << "clamped to 100000 before the opposite motion";
    // Only in gameplay, and a key on the axis wins when larger.
    g_now += 100;
    pad();
    show(MENU);
    hle_input_mouse_motion(1000, 0);
    g_now += 10;
    EXPECT_EQ(pad().sThumbRX, 0);
    show(GAMEPLAY);
    g_now += 100;
    pad();
    g_held = {'J'};
    hle_input_mouse_motion(1, 0);
    g_now += 10;
    // One count in 10 ms is worth 10188 to the right, as in the first row, while J gives -32768.
    // The larger size wins whatever its sign, and the two are not added.
    EXPECT_EQ(pad().sThumbRX, -32768);
    // Not captured: no mouse look.
    g_held.clear();
    hle_input_mouse_capture(false);
    hle_input_mouse_motion(1000, 0);
    g_now += 10;
    EXPECT_EQ(pad().sThumbRX, 0);
}

TEST_F(Input, ScriptPressesEachEntryFor150ms)
{
    // Built before the script is set, so that the line logged by the parser falls within its
    // count.
    hle_test::LogLines log;
    // Times are in seconds from this call and need not ascend: 0.25 stands third yet is pressed
    // first. The entry for 9 comes after the one without a colon and is dropped, which leaves 3
    // presses.
    hle_input_set_script("1.5:start,3:a,0.25:lup,junk,9:b", false);
    EXPECT_EQ(log.count("input script: 3 presses"), 1) << "parsing stops at an entry without ':'";
    // The fake clock has not moved since the script was set, so this is the script's own zero.
    const uint32_t t0 = g_now;
    struct {
        uint32_t at;
        uint16_t buttons;
        uint8_t a;
        int16_t ly;
    } rows[] = {
        {249, 0, 0, 0},    {250, 0, 0, 32767}, {400, 0, 0, 32767},      {401, 0, 0, 0},   {1499, 0, 0, 0},
        {1500, XB_START, 0, 0}, {1650, XB_START, 0, 0}, {1651, 0, 0, 0}, {3000, 0, 255, 0}, {9000, 0, 0, 0},
    };
    for (const auto& r : rows) {
        // Both ends of a press count: the entry at 0.25 holds from 250 to 400 ms and is gone at
        // 401.
        g_now = t0 + r.at;
        X_XINPUT_GAMEPAD p = pad();
        EXPECT_EQ(p.wButtons, r.buttons) << r.at;
        EXPECT_EQ(p.bAnalogButtons[AB_A], r.a) << r.at;
        EXPECT_EQ(p.sThumbLY, r.ly) << r.at;
    }
}

TEST_F(Input, ExclusiveScriptIgnoresKeysAndHostPads)
{
    g_host_connected[0] = g_host_connected[2] = true;
    g_host_pads[0].wButtons = XINPUT_GAMEPAD_A;
    g_host_pads[2].wButtons = XINPUT_GAMEPAD_B;
    // The entry is due at 0 seconds, so the first read already sees it. Space and host pad 0 would
    // both press A, so a 0 there shows that both are shut out.
    hle_input_set_script("0:x", true);
    g_held = {'W', VK_SPACE};
    X_XINPUT_GAMEPAD p = pad();
    EXPECT_EQ(p.bAnalogButtons[AB_X], 255);
    EXPECT_EQ(p.bAnalogButtons[AB_A], 0);
    EXPECT_EQ(p.sThumbLY, 0);
    uint32_t status;
    X_XINPUT_GAMEPAD two = pad(2, &status);
    // An exclusive script hides what a host pad presses but not that it is connected: port 2 still
    // succeeds, while port 1, with no pad, reports 1167, the device-not-connected error.
    EXPECT_EQ(status, 0u);
    EXPECT_EQ(two.bAnalogButtons[AB_B], 0) << "a connected pad reads zero";
    pad(1, &status);
    EXPECT_EQ(status, 1167u);
    // Gameplay is showing, which would otherwise ask for the mouse.
    EXPECT_FALSE(hle_input_wants_mouse_capture());
}

TEST_F(Input, HostPadsMapOntoTheTitlesPad)
{
    g_host_connected[0] = g_host_connected[3] = true;
    XINPUT_GAMEPAD h = {};
    // The digital pad and start stay bits in wButtons. Face buttons and shoulders become analog
    // bytes of 0 or 255, with the left shoulder as white.
    h.wButtons = XINPUT_GAMEPAD_DPAD_LEFT | XINPUT_GAMEPAD_START | XINPUT_GAMEPAD_A | XINPUT_GAMEPAD_Y |
                 XINPUT_GAMEPAD_LEFT_SHOULDER;
    // Small values are chosen on purpose: a trigger of 12 and sticks of -5 and 7 have to arrive
    // unchanged, so a dead zone or threshold in the mapping would fail here.
    h.bLeftTrigger = 12;
    h.bRightTrigger = 200;
    h.sThumbLX = -5;
    h.sThumbRY = 7;
    g_host_pads[3] = h;
    uint32_t status;
    X_XINPUT_GAMEPAD p = pad(3, &status);
    EXPECT_EQ(status, 0u);
    EXPECT_EQ(p.wButtons, XB_DPAD_LEFT | XB_START);
    const uint8_t want[8] = {255, 0, 0, 255, 0, 255, 12, 200};  // A B X Y BLACK WHITE LT RT
    EXPECT_EQ(memcmp(p.bAnalogButtons, want, 8), 0);
    // Presses the other half of the face buttons and the other shoulder, so that two swapped
    // buttons cannot pass both comparisons.
    g_host_pads[3].wButtons = XINPUT_GAMEPAD_B | XINPUT_GAMEPAD_X | XINPUT_GAMEPAD_RIGHT_SHOULDER;
    p = pad(3);
    const uint8_t want_right[8] = {0, 255, 255, 0, 255, 0, 12, 200};
    EXPECT_EQ(memcmp(p.bAnalogButtons, want_right, 8), 0) << "the right shoulder is black";
    EXPECT_EQ(p.sThumbLX, -5);
    EXPECT_EQ(p.sThumbRY, 7);
    // One bit per connected port: ports 0 and 3 give 1 + 8 = 9. Another device type finds none,
    // although the pads are still connected.
    EXPECT_EQ(hle_XGetDevices(kPadDeviceType), 0x9u);
    EXPECT_EQ(hle_XGetDevices(0x1234), 0u);
}

}  // namespace
