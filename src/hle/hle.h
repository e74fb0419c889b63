// The title hooks and fixes: fixed addresses of the one supported build of the
// title, installed once at start-up after the kernel imports are bound.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

// Runs the installers in their fixed order.
void hle_install();
void hle_fixes_install();
void hle_xapi_install();

// The file the kernel opens for a DVD path: the host path itself, or a patched
// copy of a user-interface script in the save folder.
std::string hle_file_override(const std::string& xbox_path, const std::string& host_path);
// "vis real %ld cached %ld mismatch %ld incomplete %ld", and a new period.
void hle_vis_stats(char* buf, int size);

// Replacements of the title's routines (stdcall, as the title calls them).
extern "C" uint32_t __stdcall hle_GetVisibilityTestResult(uint32_t index, uint32_t* result, uint64_t* timestamp);
extern "C" uint32_t __stdcall hle_XMountUtilityDrive(uint32_t format);

// Widescreen output: the aspect above 1.5 without --stretch-ui.
bool hle_widescreen();
// The HUD's horizontal shift in script units (133 at 16:9) and the radar's x.
int hle_hud_offset(float aspect);
float hle_radar_x(float aspect);

struct TextPatch {
    const char* find;
    const char* replace;  // '@' stands for the HUD offset
    int count;            // non-overlapping occurrences expected
};
struct FilePatch {
    const char* file;  // below the DVD root, lower case
    std::vector<TextPatch> patches;
};
const std::vector<FilePatch>& widescreen_script_patches();
// Applies a file's patches in order. False, with the text unchanged and the
// line naming the patch logged, when a count differs.
bool hle_patch_script(const FilePatch& fp, int hud, std::string* text);
