#include "runningmark.h"

#include <windows.h>

RunningMark::RunningMark()
{
    // Not owned: the name alone is the mark, and a second client may open the same mutex. Should it
    // fail, the client runs unmarked rather than not at all.
    handle = CreateMutexW(nullptr, FALSE, L"Local\\QuillmereClientRunning");
}

RunningMark::~RunningMark()
{
    if (handle)
        CloseHandle(handle);
}
