#include <windows.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int);

namespace {

std::wstring commandLine;

} // namespace

LPWSTR GetCommandLineW()
{
    return commandLine.data();
}

LPWSTR *CommandLineToArgvW(LPCWSTR line, int *count)
{
    std::vector<std::wstring> words;
    std::wstring word;
    for (const wchar_t *c = line;; ++c) {
        if (*c == L' ' || *c == L'\0') {
            if (!word.empty())
                words.push_back(word);
            word.clear();
            if (*c == L'\0')
                break;
        } else {
            word += *c;
        }
    }
    std::size_t size = (words.size() + 1) * sizeof(LPWSTR);
    for (const std::wstring &w : words)
        size += (w.size() + 1) * sizeof(wchar_t);
    auto *block = static_cast<LPWSTR *>(std::malloc(size));
    auto *text = reinterpret_cast<wchar_t *>(block + words.size() + 1);
    for (std::size_t i = 0; i < words.size(); ++i) {
        block[i] = text;
        std::wmemcpy(text, words[i].c_str(), words[i].size() + 1);
        text += words[i].size() + 1;
    }
    block[words.size()] = nullptr;
    *count = int(words.size());
    return block;
}

int WideCharToMultiByte(UINT, DWORD, LPCWSTR wide, int, LPSTR out, int outSize, const char *, BOOL *)
{
    const int size = int(std::wcslen(wide)) + 1;
    if (!out)
        return size;
    if (outSize < size)
        return 0;
    for (int i = 0; i < size; ++i)
        out[i] = wide[i] < 0x80 ? char(wide[i]) : '?';
    return size;
}

HLOCAL LocalFree(HLOCAL memory)
{
    std::free(memory);
    return nullptr;
}

// The process starts here and hands over to the entry, as Windows would, with its arguments as the
// command line.
int main(int argc, char *argv[])
{
    for (int i = 0; i < argc; ++i) {
        if (i > 0)
            commandLine += L' ';
        for (const char *c = argv[i]; *c; ++c)
            commandLine += wchar_t(static_cast<unsigned char>(*c));
    }
    return WinMain(nullptr, nullptr, nullptr, 0);
}
