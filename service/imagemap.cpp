#include "imagemap.h"

QMap<QString, QImage *> &imageMap()
{
    static QMap<QString, QImage *> images;
    return images;
}
