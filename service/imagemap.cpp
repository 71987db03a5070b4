#include "imagemap.h"

namespace {

// The images live as long as the process; they are released only when the process ends.
struct ImageMapStorage
{
    ~ImageMapStorage() { qDeleteAll(images); }
    QMap<QString, QImage *> images;
};

} // namespace

QMap<QString, QImage *> &imageMap()
{
    static ImageMapStorage storage;
    return storage.images;
}
