#pragma once
// Just enough of the Windows interface for the client's Windows entry to compile and run on Linux,
// so that the sanitizers see what it allocates and frees. The calls behave as Windows' do for
// arguments without quotes or non-ASCII text.
#include <cstddef>

#define WINAPI
#define CP_ACP 0u

using HINSTANCE = void *;
using HLOCAL = void *;
using LPSTR = char *;
using LPWSTR = wchar_t *;
using LPCWSTR = const wchar_t *;
using UINT = unsigned int;
using DWORD = unsigned long;
using BOOL = int;

// The command line the stand-in's main() put together from its own arguments.
LPWSTR GetCommandLineW();
// One block, as on Windows: the pointers followed by the texts, freed by LocalFree.
LPWSTR *CommandLineToArgvW(LPCWSTR commandLine, int *count);
int WideCharToMultiByte(UINT codePage, DWORD flags, LPCWSTR wide, int wideSize, LPSTR out, int outSize,
    const char *defaultChar, BOOL *usedDefault);
HLOCAL LocalFree(HLOCAL memory);
