// Title fixes: cached answers of the title's visibility test, byte patches of
// its Direct3D, camera, 2D and radar code, and patched copies of its
// user-interface scripts for widescreen output.
#include <windows.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "cpu/patch.h"
#include "hle/hle.h"
#include "log.h"
#include "main.h"
#include "nv2a/nv2a.h"

namespace {

// Changes the running title in two ways: code and data in its memory are overwritten once at
// install, and user-interface scripts are swapped for patched copies whenever one is opened. Each
// memory patch first compares the bytes in place and is skipped on a mismatch. The visibility hook
// goes in only when the occlusion mode is 0; it answers a pending query from the last real result
// kept per index, and its counters go out through a statistics callback. Widescreen patches and
// script copies share one test and one offset derived from g_video.aspect, so the video settings
// must be final before installation.
constexpr uint32_t kD3DDevicePtr = 0x239198;
constexpr uint32_t kGetVisibilityTestResult = 0x228980;
constexpr uint32_t kKickOff = 0x22CE60;
constexpr uint32_t kDeviceReportBlocks = 0x7D4;  // device: table of pointers to 256-entry report blocks
constexpr uint32_t kDeviceReportStamp = 0x2C;    // device: the stamp of reports still to be kicked off
constexpr uint32_t kReportPending = 0xFFFFFFFF;
constexpr uint32_t kD3DErrTestIncomplete = 0x88760828;
// Must stay a power of two, because slots are picked by masking the index with kVisSlots - 1.
constexpr int kVisSlots = 1024;
// The flush limit leaves room for one more entry: the longest, "4294967295* ", takes 12
// characters, and 239 + 12 still fits in 256 with its terminator.
constexpr int kVisLogIndices = 64, kVisLogLines = 64, kVisLogText = 256, kVisLogFlushAt = 239;
constexpr float kFourThirds = 1.3333334f;
constexpr size_t kDvdRootLen = 14;  // "\device\cdrom0"

// Compared with the start of the title's function before it is hooked; on a mismatch the function
// stays as it is.
const uint8_t kVisPrologue[] = {0x8B, 0x44, 0x24, 0x04, 0x8B, 0x0D, 0x98, 0x91, 0x23, 0x00};

// One slot per index AND 0x3FF. Title threads query concurrently, so a slot
// is read and written whole under the lock.
struct VisCache {
    uint32_t index;
    uint32_t result;
    // Needed because the zeroed table would otherwise look like a cached result of 0 for index 0.
    bool valid;
    bool served;  // the cached value was handed out since the last real result
    uint32_t served_value;
};
VisCache g_vis_cache[kVisSlots];
SRWLOCK g_vis_lock = SRWLOCK_INIT;
// Atomic because the hook also counts outside the lock, while the statistics callback reads and
// resets them.
std::atomic<long> g_vis_real, g_vis_cached, g_vis_mismatch, g_vis_incomplete;

// XB_VIS_LOG: the run of real results of each of the first 64 indices.
char g_vis_seq[kVisLogIndices][kVisLogText];
// Counts the lines written for all indices together; at kVisLogLines the logging stops for good.
int g_vis_seq_lines;

// One report entry of the title's device.
struct VisEntry {
    // The layout is read straight from the title's memory and must stay 16 bytes, since entries
    // are addressed by sizeof(VisEntry).
    uint64_t stamp;
    uint32_t result;
    uint32_t status;
};

std::string lower(std::string s)
{
    // The cast keeps characters above 0x7F from reaching tolower as negative values, which it does
    // not accept.
    for (char& c : s) c = (char)tolower((unsigned char)c);
    return s;
}

bool vis_log_on()
{
    // The environment is read once, at the first call. Any non-empty value turns the log on, even
    // "0".
    static const bool on = [] {
        const char* v = getenv("XB_VIS_LOG");
        return v && *v;
    }();
    return on;
}

// Under g_vis_lock.
void vis_log_result(uint32_t index, uint32_t result, bool served)
{
    if (!vis_log_on() || index >= kVisLogIndices || g_vis_seq_lines >= kVisLogLines) return;
    char* text = g_vis_seq[index];
    size_t len = strlen(text);
    if (len > kVisLogFlushAt) {
        g_vis_seq_lines++;
        logf("vis seq idx %u: %s", index, text);
        text[0] = 0;
        return;
    }
    // An asterisk marks a real result that arrived after a cached value had been handed out for
    // the same index.
    snprintf(text + len, kVisLogText - len, "%u%s ", result, served ? "*" : "");
}

struct ByteFix {
    const char* name;
    uint32_t addr;
    // Both lists need the same length: only expected.size() bytes are verified, but written.size()
    // bytes are overwritten.
    std::vector<uint8_t> expected, written;
    bool widescreen_only;
};

std::vector<uint8_t> float_bytes(float f)
{
    std::vector<uint8_t> b(4);
    memcpy(b.data(), &f, 4);
    return b;
}

void apply_fix(const ByteFix& f)
{
    if (memcmp((const void*)(uintptr_t)f.addr, f.expected.data(), f.expected.size()) != 0) {
        logf("fix '%s': unexpected bytes at %08x, skipped", f.name, f.addr);
        return;
    }
    patch_bytes(f.addr, f.written.data(), f.written.size());
    logf("fix '%s' applied at %08x", f.name, f.addr);
}

const char* occlusion_mode_name(int mode) { return mode == 0 ? "fast" : mode == 1 ? "exact" : "late"; }

bool read_file(const std::string& path, std::string* out)
{
    // Binary mode keeps the line endings, so the patched copy differs from the source only where a
    // patch applies.
    std::ifstream f(path, std::ios::binary);
    if (!f) return false;
    std::ostringstream ss;
    ss << f.rdbuf();
    *out = ss.str();
    return true;
}

}  // namespace

// The limit of 1.5 lies between 4:3 (1.33) and 16:9 (1.78). With stretch_ui set, neither the
// widescreen byte fixes nor the script copies are used.
bool hle_widescreen() { return g_video.aspect > 1.5f && !g_video.stretch_ui; }

// Half of the extra width on an 800-unit-wide screen, rounded. For 16:9 the ratio to 4:3 is 1.333,
// so 0.333 * 400 + 0.5 = 133.8 gives 133; for 4:3 it is 0.
int hle_hud_offset(float aspect) { return (int)(((aspect / kFourThirds) - 1.0f) * 400.0f + 0.5f); }

float hle_radar_x(float aspect) { return (float)hle_hud_offset(aspect) + 680.0f; }

// Returns 0 with *result filled, or kD3DErrTestIncomplete with *result untouched when the report
// is pending and nothing is cached. The result pointer must be valid; timestamp may be null.
extern "C" uint32_t __stdcall hle_GetVisibilityTestResult(uint32_t index, uint32_t* result, uint64_t* timestamp)
{
    const uint32_t device = *(const uint32_t*)(uintptr_t)kD3DDevicePtr;
    const uint32_t* blocks = *(uint32_t* const*)(uintptr_t)(device + kDeviceReportBlocks);
    // The high bits of the index choose the block and the low eight the entry: index 0x305 is
    // entry 5 of block 3, 80 bytes in.
    const VisEntry* e = (const VisEntry*)(uintptr_t)(blocks[index >> 8] + (index & 0xFF) * sizeof(VisEntry));
    VisCache& c = g_vis_cache[index & (kVisSlots - 1)];

    // The volatile read fetches the status from memory on every call, as it can change while the
    // title polls.
    if (((const volatile VisEntry*)e)->status == kReportPending) {
        AcquireSRWLockExclusive(&g_vis_lock);
        // The full index is compared because indices 1024 apart share a slot: 5 and 1029 both use
        // slot 5.
        bool hit = c.valid && c.index == index;
        if (hit) {
            *result = c.result;
            c.served = true;
            c.served_value = c.result;
        }
        ReleaseSRWLockExclusive(&g_vis_lock);
        if (hit) {
            // A cached answer has no stamp of its own, so the caller gets 0.
            if (timestamp) *timestamp = 0;
            g_vis_cached++;
            return 0;
        }
        // Not kicked off yet: push it to the GPU so that a later call finds it.
        if ((uint32_t)e->stamp == *(const uint32_t*)(uintptr_t)(device + kDeviceReportStamp))
            ((void(__stdcall*)(uint32_t))(uintptr_t)kKickOff)(0);
        g_vis_incomplete++;
        return kD3DErrTestIncomplete;
    }

    const uint32_t real = e->result;
    *result = real;
    if (timestamp) *timestamp = e->stamp;
    g_vis_real++;
    AcquireSRWLockExclusive(&g_vis_lock);
    bool served = c.valid && c.index == index && c.served;
    // Only visible against hidden counts: a served 120 followed by a real 95 is no mismatch, a
    // served 0 followed by 95 is.
    if (served && ((c.served_value == 0) != (real == 0))) g_vis_mismatch++;
    // Replaces whatever index held the slot and clears served, so one handed-out value is judged
    // against one real result at most.
    c = VisCache{index, real, true, false, 0};
    vis_log_result(index, real, served);
    ReleaseSRWLockExclusive(&g_vis_lock);
    return 0;
}

void hle_vis_stats(char* buf, int size)
{
    // Each exchange reads and resets in one step, so no count is lost between reports and the
    // figures cover the time since the previous call.
    snprintf(buf, (size_t)size, "vis real %ld cached %ld mismatch %ld incomplete %ld", g_vis_real.exchange(0),
             g_vis_cached.exchange(0), g_vis_mismatch.exchange(0), g_vis_incomplete.exchange(0));
}

const std::vector<FilePatch>& widescreen_script_patches()
{
    // File names must be lower case and start after the DVD root, as the lookup compares them that
    // way. An '@' in a replacement becomes the HUD offset, so 133 yields "int HUDL = -133; int
    // HUDR = 133;". The uihud.cs entries use HUDL and HUDR, which the uilib.cs entry declares, so
    // the two must be kept together. The last number is the exact count of occurrences expected.
    static const std::vector<FilePatch> list = {
        {"\\script\\ui\\uilib.cs",
         {{"float WIDTH_RATIO = 1.0;", "float WIDTH_RATIO = 1.0; int HUDL = -@; int HUDR = @;", 1}}},
        {"\\script\\ui\\uihud.cs",
         {
             {"Begin(uiStatusBar=NewUI());", "Begin(uiStatusBar=NewUI()); Position(HUDL, 0);", 1},
             {"Position(90, 65); Size(125, 6); AbsCoord();", "Position(90+HUDL, 65); Size(125, 6); AbsCoord();", 2},
             {"Position(88, 81); Size(125, 6); AbsCoord();", "Position(88+HUDL, 81); Size(125, 6); AbsCoord();", 2},
             {"Position(86, 98); Size(125, 6); AbsCoord();", "Position(86+HUDL, 98); Size(125, 6); AbsCoord();", 2},
             {"x1=250; y1=90; x2=220; y2=65;", "x1=250+HUDL; y1=90; x2=220+HUDL; y2=65;", 1},
             {"Position(140, 105); Size(40, 40);", "Position(140+HUDL, 105); Size(40, 40);", 1},
             {"Position(80, 105); Size(40, 40);", "Position(80+HUDL, 105); Size(40, 40);", 1},
             {"Position(0, 450); Size(600, 30);", "Position(HUDL, 450); Size(600, 30);", 1},
             {"Position(0, 125); Size(400, 25);", "Position(HUDL, 125); Size(400, 25);", 1},
             {"TweenPosition(-400, GetY(), 0, GetY(), 0.3)", "TweenPosition(-400+HUDL, GetY(), HUDL, GetY(), 0.3)", 1},
             {"TweenPosition(0, GetY(), -400, GetY(), 0.3)", "TweenPosition(HUDL, GetY(), -400+HUDL, GetY(), 0.3)", 1},
             {"Position(0, 100); Size(400, 25);", "Position(HUDL, 100); Size(400, 25);", 1},
             {"iconX[0]=645;", "iconX[0]=645+HUDR;", 1},
             {"iconX[1]=680;", "iconX[1]=680+HUDR;", 1},
             {"iconX[2]=680;", "iconX[2]=680+HUDR;", 1},
             {"iconX[3]=715;", "iconX[3]=715+HUDR;", 1},
         }},
        {"\\script\\ui\\uiscroll.cs", {{"g_scw = 840;", "g_scw = 792;", 1}}},
        {"\\script\\ui\\ui2.cs",
         {
             {"Position(0, 120); Size(800, 20);", "Position(4, 120); Size(792, 20);", 1},
             {"Position(00, 145+i*25); Size(800, 20);", "Position(4, 145+i*25); Size(792, 20);", 1},
         }},
        {"\\script\\ui\\ui.cs",
         {
             {"Position(0, 155+i*25); Size(800, 25);", "Position(4, 155+i*25); Size(792, 25);", 1},
             {"Position(0,130); Size(800, 20); Image(\"brush2\")", "Position(4,130); Size(792, 20); Image(\"brush2\")",
              1},
             {"Position(0,490); Size(800, 15); Image(\"brush2\")", "Position(4,490); Size(792, 15); Image(\"brush2\")",
              1},
         }},
    };
    return list;
}

bool hle_patch_script(const FilePatch& fp, int hud, std::string* text)
{
    // Works on a copy, so a failing patch leaves *text untouched and a file is patched completely
    // or not at all.
    std::string out = *text;
    const std::string h = std::to_string(hud);
    for (const TextPatch& p : fp.patches) {
        std::string replace;
        for (const char* c = p.replace; *c; c++) {
            if (*c == '@') replace += h;
            else replace += *c;
        }
        const std::string find = p.find;
        int found = 0;
        // Counts in the text as changed by the earlier patches of the list. The search string must
        // not be empty, or this loop would never advance.
        for (size_t at = out.find(find); at != std::string::npos; at = out.find(find, at + find.size())) found++;
        if (found != p.count) {
            logf("script patch: %s: '%s' found %d times, expected %d - file left unpatched", fp.file, p.find, found,
                 p.count);
            return false;
        }
        // Resumes behind the inserted text, because a replacement may contain its own search
        // string, as the WIDTH_RATIO one does, and would otherwise be matched again forever.
        for (size_t at = out.find(find); at != std::string::npos; at = out.find(find, at + replace.size()))
            out.replace(at, find.size(), replace);
    }
    *text = out;
    return true;
}

// Returns the path to open: the patched copy, or host_path unchanged when widescreen is off, the
// file has no patches or any step fails.
std::string hle_file_override(const std::string& xbox_path, const std::string& host_path)
{
    if (!hle_widescreen() || xbox_path.size() <= kDvdRootLen) return host_path;
    const std::string file = lower(xbox_path.substr(kDvdRootLen));
    const FilePatch* fp = nullptr;
    for (const FilePatch& f : widescreen_script_patches())
        if (file == f.file) fp = &f;
    std::string text;
    if (!fp || !read_file(host_path, &text)) return host_path;
    if (!hle_patch_script(*fp, hle_hud_offset(g_video.aspect), &text)) return host_path;

    // Rewritten at every open, from the DVD copy.
    const std::string folder = std::string(g_save_dir) + "\\patched";
    // The result is not checked: an existing folder is the normal case, and a real failure shows
    // up when the file is written.
    CreateDirectoryA(folder.c_str(), nullptr);
    size_t slash = host_path.find_last_of("\\/");
    // Only the base name is kept, so patched scripts in different folders must not share one.
    const std::string out_path = folder + "\\" + (slash == std::string::npos ? host_path : host_path.substr(slash + 1));
    std::ofstream out(out_path, std::ios::binary | std::ios::trunc);
    out.write(text.data(), (std::streamsize)text.size());
    // Closing before the test flushes the buffer, so a failed open, write or flush all end in the
    // unpatched file.
    out.close();
    if (!out) return host_path;
    logf("script patch: %s -> %s (%u patches)", fp->file, out_path.c_str(), (unsigned)fp->patches.size());
    return out_path;
}

// Must run once the title's image is in memory and g_video is set, since it compares and
// overwrites fixed addresses.
void hle_fixes_install()
{
    const int mode = nv2a_occlusion_mode();
    logf("occlusion queries: %s (XB_OCCLUSION=fast|exact|late)", occlusion_mode_name(mode));
    if (mode == 0) {
        if (memcmp((const void*)(uintptr_t)kGetVisibilityTestResult, kVisPrologue, sizeof kVisPrologue) == 0)
            hook_function(kGetVisibilityTestResult, (const void*)hle_GetVisibilityTestResult,
                          "hle_GetVisibilityTestResult");
        else
            logf("fix 'GetVisibilityTestResult': unexpected bytes, skipped");
    }
    nv2a_stats_register_text(NV2A_STAT_TEXT_VIS, hle_vis_stats);

    // The radar value is computed here from the current aspect, 813 for 16:9 in place of 680; a
    // later change of aspect would not reach it.
    const std::vector<ByteFix> fixes = {
        {"Lock2DSurface tiled aperture", 0x22F4E8, {0x81, 0xC9, 0x00, 0x00, 0x00, 0xF0},
         {0x66, 0x0F, 0x1F, 0x44, 0x00, 0x00}, false},
        {"widescreen camera keeps flag", 0x15CC0, {0xE8, 0x2B, 0x88, 0x02, 0x00}, {0xA0, 0xF5, 0x4A, 0x36, 0x00}, true},
        {"widescreen 2D tweaks off", 0x3E4F0, {0xA0, 0xF5, 0x4A, 0x36, 0x00, 0xC3}, {0x31, 0xC0, 0xC3, 0xCC, 0xCC, 0xCC},
         true},
        {"widescreen radar at right edge", 0x312928, float_bytes(680.0f), float_bytes(hle_radar_x(g_video.aspect)),
         true},
    };
    const bool wide = hle_widescreen();
    for (const ByteFix& f : fixes)
        if (wide || !f.widescreen_only) apply_fix(f);
}
