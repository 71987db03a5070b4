// Stands in for the client's qMain behind the real WinMain: writes what it was handed to standard
// output, one line per argument in hexadecimal, so a test can compare the exact 8-bit bytes.
#include <windows.h>

#include <cstring>
#include <string>

namespace {

void put(const std::string &text)
{
    DWORD written = 0;
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), text.data(), DWORD(text.size()), &written, nullptr);
}

} // namespace

int qMain(int argc, char *argv[])
{
    static const char digits[] = "0123456789abcdef";
    std::string out = "argc " + std::to_string(argc) + "\n";
    for (int i = 0; i < argc; ++i) {
        for (const char *c = argv[i]; *c; ++c) {
            out += digits[(static_cast<unsigned char>(*c) >> 4) & 0xf];
            out += digits[static_cast<unsigned char>(*c) & 0xf];
        }
        out += "\n";
    }
    out += argv[argc] == nullptr ? "end null\n" : "end not null\n";
    put(out);
    // A result of its own, which the entry has to pass on as the exit code.
    return 42;
}
