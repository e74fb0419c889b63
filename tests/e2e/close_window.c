/* Closes a runtime's window as a user would, by posting WM_CLOSE to it:
 *   close_window.exe FOLDER
 * The window is the one whose process runs an executable inside FOLDER (other
 * runtimes may have windows open at the same time). Waits up to ten seconds
 * for it; exit code 1 when it never appears. */
#include <windows.h>

#include <string.h>

static const char* g_folder;
static HWND g_found;

static BOOL CALLBACK visit(HWND w, LPARAM unused)
{
    char cls[64];
    if (!GetClassNameA(w, cls, sizeof cls) || strcmp(cls, "WindlemarshWindow") != 0) return TRUE;
    DWORD pid = 0;
    GetWindowThreadProcessId(w, &pid);
    HANDLE p = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (!p) return TRUE;
    char image[MAX_PATH];
    DWORD n = sizeof image;
    BOOL ok = QueryFullProcessImageNameA(p, 0, image, &n);
    CloseHandle(p);
    size_t len = strlen(g_folder);
    if (ok && n > len && _strnicmp(image, g_folder, len) == 0 && (image[len] == '\\' || image[len] == '/')) {
        g_found = w;
        return FALSE;
    }
    return TRUE;
}

int main(int argc, char** argv)
{
    if (argc < 2) return 2;
    g_folder = argv[1];
    for (int i = 0; i < 1000; i++) {
        g_found = NULL;
        EnumWindows(visit, 0);
        if (g_found && PostMessageA(g_found, WM_CLOSE, 0, 0)) return 0;
        Sleep(10);
    }
    return 1;
}
