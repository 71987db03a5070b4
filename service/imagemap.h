#pragma once

#include <QImage>
#include <QMap>
#include <QString>

// Process-wide named images (the window icon under "icon"), kept for the life of the process.
// Written only during start-up on the GUI thread; value() of an unknown name gives nullptr.
QMap<QString, QImage *> &imageMap();
