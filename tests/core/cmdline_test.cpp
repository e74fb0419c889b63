/*
 * Runs cmdline_parse over a table of argument lists and checks everything a run can change: the
 * result code, the startup options, the video, folder and log globals, and the callbacks. For each
 * case parse() first puts the globals back to known values, then calls the parser and copies the
 * outcome into a Parsed, which the case's own check function examines. Callback effects go through
 * g_seen instead, so a check must run before the next parse() clears it.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "log.h"
#include "main.h"

namespace {

// The starting values are ones no case passes, so a callback that never ran differs from one
// called with 0, as "--profile abc" does.
struct Seen {
    int hz = -1000;
    std::string dump;
    int prof_start = -1, prof_secs = -1;
};
// Global because the callbacks in actions() capture nothing and have no other place to record
// their arguments.
Seen g_seen;

CmdlineActions actions()
{
    CmdlineActions a = {};
    a.set_refresh_rate = [](int hz) { g_seen.hz = hz; };
    a.set_audio_dump = [](const char* p) { g_seen.dump = p; };
    a.start_profiler = [](int s, int n) { g_seen.prof_start = s, g_seen.prof_secs = n; };
    // Accepts only 1, the value that "opengl" leaves in opt.renderer; a refusal here stands for a
    // renderer that cannot be used.
    a.set_renderer = [](int r) { return r == 1; };
    return a;
}

struct Parsed {
    CmdlineResult rc;
    StartupOptions opt;
    VideoConfig video;
    std::string game, save, bad;
    bool vk, vf;
};

// Takes the arguments by value because the parser is given writable pointers into these strings.
Parsed parse(std::vector<std::string> args)
{
    // Without these resets an option from one case would still be in force in the next.
    g_video = VideoConfig();
    g_seen = Seen();
    // Marker names: a check that still finds G0 or S0 knows that the option did not touch the
    // folder.
    strcpy(g_game_dir, "G0");
    strcpy(g_save_dir, "S0");
    g_log_kernel = g_log_files = false;
    // The first entry is the program's name, as in main(), so the options start at index 1.
    std::vector<char*> argv = {(char*)"windlemarsh.exe"};
    for (auto& a : args) argv.push_back(a.data());
    Parsed p;
    const char* bad = nullptr;
    CmdlineActions act = actions();
    p.rc = cmdline_parse((int)argv.size(), argv.data(), &p.opt, &act, &bad);
    p.video = g_video;
    p.game = g_game_dir;
    p.save = g_save_dir;
    // bad stays null unless the parser reports an argument, and a std::string cannot be built from
    // null.
    p.bad = bad ? bad : "";
    p.vk = g_log_kernel;
    p.vf = g_log_files;
    return p;
}

TEST(Cmdline, Table)
{
    struct Case {
        std::vector<std::string> args;
        // A plain function pointer, so the checks cannot capture anything and work only from the
        // Parsed they get and from g_seen.
        void (*check)(const Parsed&);
    };
    const float k43 = 4.0f / 3.0f, k169 = 16.0f / 9.0f;
    (void)k43;
    (void)k169;
    // Two rows rest on conversions: --shot-every takes seconds and keeps whole milliseconds, so
    // 0.0005 becomes 0 and 2.5 becomes 2500, and a folder name of 700 characters is cut to 511.
    Case cases[] = {
        {{}, [](const Parsed& p) {
             EXPECT_EQ(p.rc, CMDLINE_OK);
             EXPECT_EQ(p.video.window_width, 1600);
             EXPECT_EQ(p.video.window_height, 900);
             EXPECT_EQ(p.video.surface_scale, 3);
             EXPECT_TRUE(p.video.vsync);
             EXPECT_EQ(p.video.aspect, 16.0f / 9.0f);
             EXPECT_EQ(p.opt.mouse_sensitivity, 1.0f);
             EXPECT_TRUE(p.opt.mouse_capture);
             EXPECT_EQ(p.game, "G0");
         }},
        // A value option standing last is skipped; a following option is taken as the value.
        {{"--game"}, [](const Parsed& p) { EXPECT_EQ(p.game, "G0"); }},
        {{"--game", "--save"}, [](const Parsed& p) {
             EXPECT_EQ(p.game, "--save");
             EXPECT_EQ(p.save, "S0");
         }},
        {{"--game", "a", "--game", "b", "--save", "s", "bogus", "-vk", "-vf"}, [](const Parsed& p) {
             // The last of repeated options wins, and the unknown word "bogus" does not stop the
             // options after it from being read.
             EXPECT_EQ(p.game, "b");
             EXPECT_EQ(p.save, "s");
             EXPECT_TRUE(p.vk);
             EXPECT_TRUE(p.vf);
         }},
        {{"--game", std::string(700, 'x')}, [](const Parsed& p) { EXPECT_EQ(p.game.size(), 511u); }},
        {{"--aspect", "16:10"}, [](const Parsed& p) {
             // An aspect the parser does not know changes neither the ratio nor the window size.
             EXPECT_EQ(p.video.aspect, 16.0f / 9.0f);
             EXPECT_EQ(p.video.window_width, 1600);
         }},
        {{"--fullscreen", "--aspect", "4:3"}, [](const Parsed& p) {
             // Compares the exact bits: 0x3FAAAAAB is the float nearest to 4/3. The window follows
             // the ratio, 1280 * 3 / 4 = 960, even with --fullscreen given first.
             uint32_t bits;
             memcpy(&bits, &p.video.aspect, 4);
             EXPECT_EQ(bits, 0x3FAAAAABu);
             EXPECT_EQ(p.video.window_width, 1280);
             EXPECT_EQ(p.video.window_height, 960);
             EXPECT_TRUE(p.video.fullscreen);
         }},
        {{"--mouse-sensitivity", "0.05"}, [](const Parsed& p) {
             // Both ends of the range 0.05 to 10 are allowed. The rows below refuse values just
             // outside it, trailing text, an empty value and NaN, which a plain "below or above"
             // test would let through.
             EXPECT_EQ(p.rc, CMDLINE_OK);
             EXPECT_EQ(p.opt.mouse_sensitivity, 0.05f);
         }},
        {{"--mouse-sensitivity", "10"}, [](const Parsed& p) { EXPECT_EQ(p.rc, CMDLINE_OK); }},
        {{"--mouse-sensitivity", "0.049"}, [](const Parsed& p) { EXPECT_EQ(p.rc, CMDLINE_BAD_SENSITIVITY); }},
        {{"--mouse-sensitivity", "10.01"}, [](const Parsed& p) { EXPECT_EQ(p.rc, CMDLINE_BAD_SENSITIVITY); }},
        {{"--mouse-sensitivity", "1x"}, [](const Parsed& p) { EXPECT_EQ(p.rc, CMDLINE_BAD_SENSITIVITY); }},
        {{"--mouse-sensitivity", ""}, [](const Parsed& p) { EXPECT_EQ(p.rc, CMDLINE_BAD_SENSITIVITY); }},
        {{"--mouse-sensitivity", "nan"}, [](const Parsed& p) { EXPECT_EQ(p.rc, CMDLINE_BAD_SENSITIVITY); }},
        {{"--renderer", "opengl"}, [](const Parsed& p) {
             EXPECT_EQ(p.rc, CMDLINE_OK);
             EXPECT_EQ(p.opt.renderer, 1);
         }},
        {{"--renderer", "vulkan"}, [](const Parsed& p) {
             EXPECT_EQ(p.rc, CMDLINE_BAD_RENDERER);
             // The rejected value is handed back through the parser's last parameter.
             EXPECT_EQ(p.bad, "vulkan");
         }},
        {{"--renderer", "d3d"}, [](const Parsed& p) { EXPECT_EQ(p.rc, CMDLINE_BAD_RENDERER); }},
        {{"--shot-every", "0.0005"}, [](const Parsed& p) { EXPECT_EQ(p.video.shot_every_ms, 0); }},
        {{"--shot-every", "2.5"}, [](const Parsed& p) { EXPECT_EQ(p.video.shot_every_ms, 2500); }},
        {{"--profile", "5"}, [](const Parsed&) {
             // With only a start given, the length is 10 seconds; "3,7" sets both.
             EXPECT_EQ(g_seen.prof_start, 5);
             EXPECT_EQ(g_seen.prof_secs, 10);
         }},
        {{"--profile", "abc"}, [](const Parsed&) {
             // Text that is no number counts as a start of 0 and is not an error.
             EXPECT_EQ(g_seen.prof_start, 0);
             EXPECT_EQ(g_seen.prof_secs, 10);
         }},
        {{"--profile", "3,7"}, [](const Parsed&) { EXPECT_EQ(g_seen.prof_secs, 7); }},
        // --hz and --audio-dump act at once, even when a later argument is an error.
        {{"--hz", "50", "--audio-dump", "a.wav", "--renderer", "bad"}, [](const Parsed& p) {
             EXPECT_EQ(p.rc, CMDLINE_BAD_RENDERER);
             EXPECT_EQ(g_seen.hz, 50);
             EXPECT_EQ(g_seen.dump, "a.wav");
         }},
        {{"--scale", "2", "--stretch-ui", "--novsync", "--no-mouse-capture", "--input-only", "--dump-after", "9",
          "--trace", "t", "--input", "i"},
         [](const Parsed& p) {
             EXPECT_EQ(p.video.surface_scale, 2);
             EXPECT_TRUE(p.video.stretch_ui);
             EXPECT_FALSE(p.video.vsync);
             EXPECT_FALSE(p.opt.mouse_capture);
             EXPECT_TRUE(p.opt.input_only);
             EXPECT_EQ(p.opt.dump_after, 9);
             EXPECT_STREQ(p.opt.trace_list, "t");
             EXPECT_STREQ(p.opt.input_script, "i");
         }},
    };
    for (auto& c : cases) {
        std::string label;
        // Each argument is cut to 20 characters to keep the 700-character name out of the failure
        // message.
        for (auto& a : c.args) label.append("[").append(a, 0, 20).append("] ");
        // Names the failing case; it holds until the end of this pass, so it covers the check
        // below.
        SCOPED_TRACE(label);
        Parsed p = parse(c.args);
        c.check(p);
    }
}

}  // namespace
