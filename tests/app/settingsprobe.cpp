// Reads and writes the settings store from a process of its own, so that tests can see what
// survives between runs: settingsprobe get KEY | set KEY VALUE | remove KEY
#include "settingsstore.h"

#include <cstdio>
#include <cstring>

int main(int argc, char *argv[])
{
    SettingsStore store;
    if (argc == 3 && std::strcmp(argv[1], "get") == 0) {
        std::printf("%s\n", store.value(QString::fromUtf8(argv[2])).toUtf8().constData());
        return 0;
    }
    if (argc == 4 && std::strcmp(argv[1], "set") == 0) {
        store.setValue(QString::fromUtf8(argv[2]), QString::fromUtf8(argv[3]));
        return 0;
    }
    if (argc == 3 && std::strcmp(argv[1], "remove") == 0) {
        store.remove(QString::fromUtf8(argv[2]));
        return 0;
    }
    return 2;
}
