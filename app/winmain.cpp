// Windows GUI entry: splits the wide command line, converts each argument to the ANSI code page
// for qMain, and frees the copies afterwards.
#include <windows.h>
#include <shellapi.h>

#include <memory>
#include <vector>

int qMain(int argc, char *argv[]);

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int)
{
    int argc = 0;
    LPWSTR *wideArgv = CommandLineToArgvW(GetCommandLineW(), &argc);
    if (!wideArgv)
        return -1;
    // The application object takes the options it knows out of argv by moving the later pointers
    // down, so what is freed is what was allocated, never what argv holds afterwards.
    std::vector<std::unique_ptr<char[]>> arguments;
    std::vector<char *> argv(size_t(argc) + 1, nullptr);
    for (int i = 0; i < argc; ++i) {
        const int size = WideCharToMultiByte(CP_ACP, 0, wideArgv[i], -1, nullptr, 0, nullptr, nullptr);
        arguments.emplace_back(new char[size_t(size > 0 ? size : 1)]());
        if (size > 0)
            WideCharToMultiByte(CP_ACP, 0, wideArgv[i], -1, arguments.back().get(), size, nullptr, nullptr);
        argv[size_t(i)] = arguments.back().get();
    }
    LocalFree(wideArgv);
    return qMain(argc, argv.data());
}
