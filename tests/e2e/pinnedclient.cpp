// The client as a build with QUILLMERE_PINNED_KEYS runs it. A real build compiles its pins in; the
// test makes its keys only when it runs, so this program takes them from PINNED_CLIENT_KEYS
// (base64 hashes separated by commas).
#include "transportsecurity.h"

#include <QByteArray>

int qMain(int argc, char *argv[]);

int main(int argc, char *argv[])
{
    setPinnedKeyHashes(qgetenv("PINNED_CLIENT_KEYS").split(','));
    return qMain(argc, argv);
}
