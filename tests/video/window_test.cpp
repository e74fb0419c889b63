// The window of the process with its present loop, under Wine and Xvfb: the
// picture through the DAC palette with its bars, full-screen switching by
// posted key messages, and OpenGL uploads and read-backs over watched guest
// pages.
#include <gtest/gtest.h>
#include <glad/gl.h>
#include <windows.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "kernel/kernel.h"
#include "main.h"
#include "nv2a/compat/glo_wgl.h"
#include "nv2a/nv2a.h"
#include "nv2a/nv2a_int.h"
#include "video/present.h"

namespace {

// A display surface made by the test on the window's own context: texel
// (x, y) has red (7x + y), green (x + 3y) and blue (x ^ y), all mod 256.
GLuint g_picture;
// The size last uploaded to the texture; the wanted size below is set by show_picture, and
// picture_surface uploads again when the two differ.
int g_picture_w, g_picture_h;
int g_want_w, g_want_h;

uint8_t texel(int x, int y, int ch)
{
    switch (ch) {
    case 0:
        return (uint8_t)(x * 7 + y);
    case 1:
        return (uint8_t)(x + y * 3);
    default:
        return (uint8_t)(x ^ y);
    }
}

int picture_surface(NV2AState*)
{
    // Made on the first call and not earlier, because a texture name needs a current OpenGL
    // context.
    if (!g_picture) glGenTextures(1, &g_picture);
    // Texels depend on their coordinates alone, so a texture of the right size already has the
    // right content.
    if (g_picture_w != g_want_w || g_picture_h != g_want_h) {
        std::vector<uint8_t> px((size_t)g_want_w * g_want_h * 3);
        for (int y = 0; y < g_want_h; y++)
            for (int x = 0; x < g_want_w; x++)
                for (int ch = 0; ch < 3; ch++) px[((size_t)y * g_want_w + x) * 3 + ch] = texel(x, y, ch);
        glBindTexture(GL_TEXTURE_2D, g_picture);
        // The rows are packed at three bytes a texel. With the default alignment of 4, a width
        // such as 5 would make OpenGL skip a byte after every 15. The default is put back
        // afterwards for other uploads.
        glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
        glTexImage2D(GL_TEXTURE_2D, 0, GL_RGB8, g_want_w, g_want_h, 0, GL_RGB, GL_UNSIGNED_BYTE, px.data());
        glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
        g_picture_w = g_want_w;
        g_picture_h = g_want_h;
    }
    return (int)g_picture;
}

PGRAPHRenderer picture_renderer()
{
    // Registered under the null renderer's type, the one the configuration in SetUp selects. The
    // operations not set here stay null.
    PGRAPHRenderer r = {CONFIG_DISPLAY_RENDERER_NULL, "Picture", {}};
    r.ops.get_framebuffer_surface = picture_surface;
    return r;
}
// Static storage, since registration is handed a pointer to it.
const PGRAPHRenderer kPicture = picture_renderer();

// A palette that is the identity on no channel.
uint8_t pal(int i, int ch)
{
    // Each channel maps the 256 indices one to one, so a wrong texel cannot hide behind an equal
    // colour. Index 0 gives 255, 3 and 90, which also shows up swapped channels.
    switch (ch) {
    case 0:
        return (uint8_t)(255 - i);
    case 1:
        return (uint8_t)(i * 7 + 3);
    default:
        return (uint8_t)(i ^ 0x5A);
    }
}

// The temporary folder of this run. It becomes the current directory, so the relative path shots/
// resolves inside it.
std::string g_dir;

// One window, renderer and palette serve all the tests here. Each test therefore has to set the
// picture, size and aspect it depends on.
class WindowEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        char tmp[MAX_PATH];
        GetTempPathA(sizeof tmp, tmp);
        g_dir = std::string(tmp) + "wm_window_test_" + std::to_string(GetCurrentProcessId());
        CreateDirectoryA(g_dir.c_str(), nullptr);
        SetCurrentDirectoryA(g_dir.c_str());
        mm_init();
        // The renderer choice, its registration and the window settings are in place before
        // video_init runs.
        g_config.display.renderer = CONFIG_DISPLAY_RENDERER_NULL;
        pgraph_renderer_register(&kPicture);
        g_video.window_width = 1600;
        g_video.window_height = 900;
        g_video.aspect = 4.0f / 3.0f;
        video_init();
        // The accessor gives a read-only view, so the cast is needed to fill in the 256 entries of
        // three bytes.
        uint8_t* dac = const_cast<uint8_t*>(nv2a_get_dac_palette());
        for (int i = 0; i < 256; i++)
            for (int ch = 0; ch < 3; ch++) dac[i * 3 + ch] = pal(i, ch);
        while (!nv2a_renderer_ready()) Sleep(1);
    }
    void TearDown() override
    {
        WIN32_FIND_DATAA fd;
        HANDLE h = FindFirstFileA("shots\\*.bmp", &fd);
        if (h != INVALID_HANDLE_VALUE) {
            // FindFirstFile has already delivered the first name, so the deletion comes before the
            // next search.
            do DeleteFileA(("shots\\" + std::string(fd.cFileName)).c_str());
            while (FindNextFileA(h, &fd));
            FindClose(h);
        }
        // RemoveDirectory takes only empty folders, hence the deletions first and the inner folder
        // before the outer.
        RemoveDirectoryA("shots");
        // Windows does not remove a folder that is a process's current directory, so step out
        // first.
        SetCurrentDirectoryA("..");
        RemoveDirectoryA(g_dir.c_str());
    }
};
// The initialiser registers the environment before main runs; googletest takes ownership and
// deletes it.
[[maybe_unused]] const auto* g_env = ::testing::AddGlobalTestEnvironment(new WindowEnvironment);

void loop(int rounds)
{
    // A fatal assertion leaves only this helper, not the test that called it.
    for (int i = 0; i < rounds; i++) ASSERT_TRUE(video_loop_once());
}

void set_client_size(int w, int h)
{
    // AdjustWindowRect grows the client rectangle by the frame, making left and top negative; the
    // differences are the outer size that SetWindowPos expects.
    RECT r = {0, 0, w, h};
    AdjustWindowRect(&r, WS_OVERLAPPEDWINDOW, FALSE);
    SetWindowPos((HWND)video_window(), nullptr, 0, 0, r.right - r.left, r.bottom - r.top,
                 SWP_NOMOVE | SWP_NOZORDER);
    loop(3);
    // A client rectangle starts at 0, 0, so right and bottom are its width and height. Checked
    // because the screenshots are compared pixel by pixel.
    RECT c;
    GetClientRect((HWND)video_window(), &c);
    ASSERT_EQ(c.right, w);
    ASSERT_EQ(c.bottom, h);
}

std::vector<uint8_t> read_file(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

// Runs the loop with screenshots on until one is written; returns its bytes.
std::vector<uint8_t> next_screenshot()
{
    // Advances once per call, even after a timeout: the first call waits for shot_0000, the second
    // for shot_0001.
    static int next = 0;
    g_video.shot_every_ms = 1;
    char name[64];
    snprintf(name, sizeof name, "shots/shot_%04d.bmp", next);
    // Gives up after 200 rounds. The file is then missing, read_file returns no bytes, and
    // check_shot reports the wrong size.
    for (int i = 0; i < 200 && GetFileAttributesA(name) == INVALID_FILE_ATTRIBUTES; i++) {
        video_loop_once();
        Sleep(2);
    }
    g_video.shot_every_ms = 0;
    next++;
    return read_file(name);
}

// Every pixel of a w x h screenshot: black outside the picture rectangle, the
// test surface through the palette inside it. Returns the mismatches.
int check_shot(const std::vector<uint8_t>& bmp, int w, int h, int px0, int py0, int pw, int ph)
{
    // Rows are padded to four bytes: 5 pixels are 15 bytes and take 16.
    size_t row = ((size_t)w * 3 + 3) & ~(size_t)3;
    // This also protects the indexing below, which trusts the size. The -1 fails the callers'
    // comparison with 0.
    if (bmp.size() != 54 + row * h) {
        ADD_FAILURE() << "screenshot of " << bmp.size() << " bytes";
        return -1;
    }
    int bad = 0;
    for (int y = 0; y < h; y++) {
        for (int x = 0; x < w; x++) {
            // OpenGL's first texture row is the bottom one as well, so y needs no flip on its way
            // to texel.
            const uint8_t* p = &bmp[54 + row * y + x * 3];  // blue, green, red; bottom row first
            bool inside = x >= px0 && x < px0 + pw && y >= py0 && y < py0 + ph;
            for (int ch = 0; ch < 3; ch++) {
                uint8_t want = inside ? pal(texel(x - px0, y - py0, ch), ch) : 0;
                // The file holds blue first, so channel 0, red, is at p[2]. The counter moves on
                // every mismatch, but only the first five are printed.
                if (p[2 - ch] != want && bad++ < 5)
                    ADD_FAILURE() << "pixel " << x << "," << y << " channel " << ch << ": " << (int)p[2 - ch]
                                  << ", want " << (int)want << (inside ? "" : " (bar)");
            }
        }
    }
    return bad;
}

// A new picture is a new display generation, as after a flip.
void show_picture(int w, int h)
{
    g_want_w = w;
    g_want_h = h;
    // Raised after both sizes are set, so that the new generation comes with the new size.
    g_nv2a_display_gen.fetch_add(1);
}

// At height 900 a 4:3 picture is 1200 wide; the 400 columns left over make two bars of 200. The
// picture has that very size, so it is shown unscaled and can be compared exactly.
TEST(Present, FourByThreeInAWideWindowHasSideBars)
{
    show_picture(1200, 900);
    set_client_size(1600, 900);
    g_video.aspect = 4.0f / 3.0f;
    EXPECT_EQ(check_shot(next_screenshot(), 1600, 900, 200, 0, 1200, 900), 0);
}

// At width 1280 a 16:9 picture is 720 high; the 240 rows left over make two bars of 120.
TEST(Present, WideInAFourByThreeWindowHasBarsTopAndBottom)
{
    show_picture(1280, 720);
    set_client_size(1280, 960);
    g_video.aspect = 16.0f / 9.0f;
    EXPECT_EQ(check_shot(next_screenshot(), 1280, 960, 0, 120, 1280, 720), 0);
}

TEST(Window, F11AndAltEnterSwitchFullScreenOncePerPress)
{
    HWND w = (HWND)video_window();
    // In a key message's lParam, bit 30 says the key was already down and bit 29 that Alt is held.
    const LPARAM repeat = 1 << 30, alt = 1 << 29;
    struct Step {
        const char* what;
        UINT msg;
        WPARAM key;
        LPARAM lparam;
        bool fullscreen;
    } steps[] = {
        {"F11", WM_KEYDOWN, VK_F11, 1, true},
        {"F11 auto-repeat", WM_KEYDOWN, VK_F11, 1 | repeat, true},
        {"F11 again", WM_KEYDOWN, VK_F11, 1, false},
        {"Alt+Enter", WM_SYSKEYDOWN, VK_RETURN, 1 | alt, true},
        {"Alt+Enter held", WM_SYSKEYDOWN, VK_RETURN, 1 | alt | repeat, true},
        {"Alt+Enter again", WM_SYSKEYDOWN, VK_RETURN, 1 | alt, false},
        {"F10 is not a switch", WM_SYSKEYDOWN, VK_F10, 1, false},
    };
    RECT before;
    GetWindowRect(w, &before);
    // The steps build on each other: a fresh press toggles the mode, a repeat must leave it as it
    // was. The list ends windowed, so the rectangles before and after can be compared.
    for (const Step& s : steps) {
        // Posted, not sent, so the message passes through the queue that the loop has to empty.
        PostMessageA(w, s.msg, s.key, s.lparam);
        loop(1);
        EXPECT_EQ(video_is_fullscreen(), s.fullscreen) << s.what;
    }
    RECT after;
    GetWindowRect(w, &after);
    EXPECT_TRUE(EqualRect(&before, &after)) << "leaving full-screen restores the window";
}

// Guest-RAM pages under an armed watch are inaccessible; OpenGL must still
// read and write them, and the watch's callback must not run for it.
int g_watch_calls;
void count_watch(void*, MemoryRegion*, hwaddr, hwaddr, bool) { g_watch_calls++; }

DWORD protection(const void* p)
{
    MEMORY_BASIC_INFORMATION mbi;
    VirtualQuery(p, &mbi, sizeof mbi);
    return mbi.Protect;
}

TEST(GlGuard, UploadFromAndReadBackIntoWatchedPages)
{
    // The two ranges lie on different pages, so opening one does not open the other. The 16 x 16
    // RGBA image is 1024 bytes and fits in the 0x1000 watched.
    const hwaddr src_off = 0x2000000, dst_off = 0x2010000;
    uint8_t* src = (uint8_t*)(uintptr_t)kGuestRamBase + src_off;
    uint8_t* dst = (uint8_t*)(uintptr_t)kGuestRamBase + dst_off;
    std::vector<uint8_t> want(16 * 16 * 4);
    for (size_t i = 0; i < want.size(); i++) want[i] = (uint8_t)(i * 13 + 1);
    // Filled before arming: afterwards a plain write here would hit a page without access.
    memcpy(src, want.data(), want.size());
    memset(dst, 0, 0x1000);
    MemAccessCallback* ws = mem_access_callback_insert(nullptr, nv2a_vram_region(), src_off, 0x1000, count_watch, nullptr);
    MemAccessCallback* wd = mem_access_callback_insert(nullptr, nv2a_vram_region(), dst_off, 0x1000, count_watch, nullptr);
    // Inserting a watch does not suffice for the checks below; this call takes the access away
    // from the pages.
    nv2a_arm_access_callbacks();
    ASSERT_EQ(protection(src), (DWORD)PAGE_NOACCESS);
    ASSERT_EQ(protection(dst), (DWORD)PAGE_NOACCESS);

    GLuint tex, fbo;
    glGenTextures(1, &tex);
    glBindTexture(GL_TEXTURE_2D, tex);
    // The watched address goes straight to OpenGL, with no copy in between, so the page has to be
    // opened during the call.
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, 16, 16, 0, GL_RGBA, GL_UNSIGNED_BYTE, src);
    EXPECT_EQ(protection(src), (DWORD)PAGE_READONLY) << "an upload opens for reading only";
    glGenFramebuffers(1, &fbo);
    glBindFramebuffer(GL_FRAMEBUFFER, fbo);
    // glReadPixels reads from a framebuffer, so the texture is attached to one.
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, tex, 0);
    glPixelStorei(GL_PACK_ALIGNMENT, 4);
    glReadPixels(0, 0, 16, 16, GL_RGBA, GL_UNSIGNED_BYTE, dst);
    EXPECT_EQ(protection(dst), (DWORD)PAGE_READWRITE) << "a read-back opens for writing";
    EXPECT_EQ(glGetError(), (GLenum)GL_NO_ERROR);
    EXPECT_EQ(memcmp(dst, want.data(), want.size()), 0);
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    glDeleteFramebuffers(1, &fbo);

    // The same through the texture itself, into a page armed again.
    memset(dst, 0, 0x1000);
    // The read-back left the page writable; arming again makes glGetTexImage open it by itself.
    nv2a_arm_access_callbacks();
    ASSERT_EQ(protection(dst), (DWORD)PAGE_NOACCESS);
    glGetTexImage(GL_TEXTURE_2D, 0, GL_RGBA, GL_UNSIGNED_BYTE, dst);
    glDeleteTextures(1, &tex);
    EXPECT_EQ(memcmp(dst, want.data(), want.size()), 0);
    EXPECT_EQ(g_watch_calls, 0) << "the driver's accesses are no title access";
    mem_access_callback_remove_by_ref(nullptr, ws);
    mem_access_callback_remove_by_ref(nullptr, wd);
}

}  // namespace

namespace {

TEST(Glo, LaterContextsShareAndLeaveTheCurrentContextAlone)
{
    HGLRC window_rc = wglGetCurrentContext();
    HDC window_dc = wglGetCurrentDC();
    ASSERT_NE(window_rc, nullptr);
    GloContext* c = glo_context_create();
    EXPECT_EQ(wglGetCurrentContext(), window_rc) << "a later context is not made current";
    EXPECT_TRUE(glo_check_extension("GL_ARB_ES2_compatibility"));
    EXPECT_FALSE(glo_check_extension("GL_ARB_ES2")) << "a prefix is no match";
    EXPECT_FALSE(glo_check_extension("gl_arb_es2_compatibility")) << "names are case-sensitive";
    glo_context_destroy(c);
    // The window's context is released although the destroyed one was never current. It is made
    // current again below, because later OpenGL work on this thread needs it.
    EXPECT_EQ(wglGetCurrentContext(), nullptr) << "destroying releases the calling thread's context";
    // Destroying null must be accepted.
    glo_context_destroy(nullptr);
    wglMakeCurrent(window_dc, window_rc);
}

TEST(Glo, RowFlipLeavesTheMiddleRowOfAnOddHeight)
{
    // Rows are two bytes long. With three of them the outer two swap and the middle stays; with
    // none, the data pointer may be null and must not be touched.
    struct Case {
        unsigned height;
        std::vector<uint8_t> in, out;
    } cases[] = {
        {0, {}, {}},
        {1, {1, 2}, {1, 2}},
        {2, {1, 2, 3, 4}, {3, 4, 1, 2}},
        {3, {1, 2, 3, 4, 5, 6}, {5, 6, 3, 4, 1, 2}},
    };
    for (Case& c : cases) {
        glo_flip_rows(c.in.data(), 2, c.height);
        EXPECT_EQ(c.in, c.out) << c.height << " rows";
    }
}

}  // namespace
