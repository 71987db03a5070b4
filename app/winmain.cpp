// Windows GUI entry: splits the wide command line, converts each argument to the ANSI code page
// for qMain, and frees the copies afterwards.
#include <windows.h>
#include <shellapi.h>

#include <vector>

int qMain(int argc, char *argv[]);

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int)
{
    int argc = 0;
    LPWSTR *wideArgv = CommandLineToArgvW(GetCommandLineW(), &argc);
    if (!wideArgv)
        return -1;
    std::vector<char *> argv(size_t(argc) + 1, nullptr);
    for (int i = 0; i < argc; ++i) {
        const int size = WideCharToMultiByte(CP_ACP, 0, wideArgv[i], -1, nullptr, 0, nullptr, nullptr);
        argv[size_t(i)] = new char[size_t(size > 0 ? size : 1)]();
        if (size > 0)
            WideCharToMultiByte(CP_ACP, 0, wideArgv[i], -1, argv[size_t(i)], size, nullptr, nullptr);
    }
    LocalFree(wideArgv);
    const int result = qMain(argc, argv.data());
    for (int i = 0; i < argc; ++i)
        delete[] argv[size_t(i)];
    return result;
}
