#pragma once

// Marks the client as running for as long as the object lives. On Windows it holds the named mutex
// "Local\QuillmereClientRunning", which the setup program and the uninstaller look for so that they
// never replace or remove files of a running client; elsewhere it does nothing.
class RunningMark
{
public:
    RunningMark();
    ~RunningMark();
    RunningMark(const RunningMark &) = delete;
    RunningMark &operator=(const RunningMark &) = delete;

private:
    void *handle = nullptr;
};
