// Preloaded into the real client by the start-up tests. It reports what the customer would see
// (the error box, or the shown window) and what start-up left in the program (the application
// style sheet, the picture map) on standard error, closes the window, and so lets the run end.
#include "driverkit.h"

#include <QApplication>
#include <QBrush>
#include <QCryptographicHash>
#include <QFile>
#include <QImage>
#include <QMainWindow>
#include <QMap>
#include <QMessageBox>
#include <QPalette>
#include <QWindow>

#include <cstring>
#include <elf.h>
#include <link.h>

namespace {

using namespace driverkit;

constexpr Reporter report("WATCH");

using ImageMap = QMap<QString, QImage *> &(*)();

// The program's own imageMap(), looked up in the program file's symbol table: the program exports
// nothing, and only the map start-up filled tells whether the icon went into it. Null when the
// program carries no symbol table.
ImageMap programImageMap()
{
    // /proc/self/exe leads to the running client, not to this preloaded library, so the symbols
    // read below are the client's own.
    QFile program(QStringLiteral("/proc/self/exe"));
    if (!program.open(QIODevice::ReadOnly))
        return nullptr;
    const qint64 size = program.size();
    // The mapping lasts only as long as the QFile, which is enough: the result is computed from a
    // symbol's value and does not point into these bytes.
    const uchar *bytes = program.map(0, size);
    if (!bytes || size_t(size) < sizeof(ElfW(Ehdr)))
        return nullptr;
    const auto *header = reinterpret_cast<const ElfW(Ehdr) *>(bytes);
    // Checked before any section is read: the ELF magic, and that the section table ends within
    // the file. With 64-byte entries, a table of 30 at offset 10000 needs a file of at least 11920
    // bytes.
    if (std::memcmp(header->e_ident, ELFMAG, SELFMAG) != 0
        || header->e_shoff + size_t(header->e_shnum) * sizeof(ElfW(Shdr)) > size_t(size))
        return nullptr;
    const auto *sections = reinterpret_cast<const ElfW(Shdr) *>(bytes + header->e_shoff);
    for (int i = 0; i < header->e_shnum; ++i) {
        const ElfW(Shdr) &table = sections[i];
        // SHT_SYMTAB is the full table, which stripping removes; the dynamic one has another type
        // and is passed over. For a symbol table, sh_link is the index of the section holding its
        // names.
        if (table.sh_type != SHT_SYMTAB || table.sh_link >= header->e_shnum)
            continue;
        const ElfW(Shdr) &names = sections[table.sh_link];
        if (table.sh_offset + table.sh_size > size_t(size) || names.sh_offset + names.sh_size > size_t(size))
            return nullptr;
        const auto *symbols = reinterpret_cast<const ElfW(Sym) *>(bytes + table.sh_offset);
        for (size_t k = 0; k < table.sh_size / sizeof(ElfW(Sym)); ++k) {
            const ElfW(Sym) &symbol = symbols[k];
            // st_name is an offset into the names section. The mangled name says "imageMap", 8
            // letters, no parameters; it does not carry the return type, so the ImageMap alias has
            // to be kept in step with the program by hand.
            if (ELF64_ST_TYPE(symbol.st_info) != STT_FUNC || symbol.st_name >= names.sh_size
                || std::strcmp(reinterpret_cast<const char *>(bytes + names.sh_offset + symbol.st_name), "_Z8imageMapv")
                    != 0)
                continue;
            // The program is the first object the loader lists; its load address moves the symbol.
            ElfW(Addr) loadedAt = 0;
            dl_iterate_phdr(
                [](dl_phdr_info *info, size_t, void *first) {
                    *static_cast<ElfW(Addr) *>(first) = info->dlpi_addr;
                    // A non-zero result ends the walk, so no later library overwrites the
                    // program's address.
                    return 1;
                },
                &loadedAt);
            // In a position-independent program st_value is relative: loaded at 0x555555554000, a
            // value of 0x1234 gives 0x555555555234. In a fixed-address program loadedAt is 0 and
            // the value is already the address.
            return reinterpret_cast<ImageMap>(loadedAt + symbol.st_value);
        }
    }
    return nullptr;
}

QString pictureMapIcon()
{
    const ImageMap imageMap = programImageMap();
    if (!imageMap)
        return QStringLiteral("unreadable (the program holds no imageMap)");
    const QMap<QString, QImage *> &map = imageMap();
    // Asked first because value() also gives a null pointer for a missing key, which would then be
    // reported like a null pointer stored in the map.
    if (!map.contains(QStringLiteral("icon")))
        return QStringLiteral("none");
    const QImage *icon = map.value(QStringLiteral("icon"));
    if (!icon)
        return QStringLiteral("null pointer");
    return icon->isNull() ? QStringLiteral("null image")
                          : QStringLiteral("%1x%2").arg(icon->width()).arg(icon->height());
}

QString surfaceName(const QWindow *window)
{
    // A widget has no window handle until its native window has been created.
    if (!window)
        return QStringLiteral("no native window");
    switch (window->surfaceType()) {
    case QSurface::RasterSurface:
        return QStringLiteral("raster");
    case QSurface::RasterGLSurface:
        return QStringLiteral("raster+opengl");
    case QSurface::OpenGLSurface:
        return QStringLiteral("opengl");
    default:
        return QStringLiteral("other");
    }
}

// Whether the platform plugin has loaded one of its OpenGL integrations into the process.
QString openGlIntegrationLoaded()
{
    QFile maps(QStringLiteral("/proc/self/maps"));
    if (!maps.open(QIODevice::ReadOnly))
        return QStringLiteral("unknown");
    // Every library mapped into the process is listed with its path, so the plugin directory's
    // name shows up once one of them is loaded.
    return maps.readAll().contains("xcbglintegrations") ? QStringLiteral("loaded") : QStringLiteral("none");
}

void start()
{
    watch(
        50,
        [](QMessageBox *box) {
            // The icon is printed as its enum number, so QMessageBox::Critical appears as 3. Title
            // and text go in through one arg() call, so that a "%3" inside the title is not taken
            // for the text's place.
            report(QStringLiteral("box icon=%1 title=%2 text=%3")
                       .arg(int(box->icon()))
                       .arg(box->windowTitle(), box->text()));
            dismiss(box);
            return Next::Again;
        },
        [](QMainWindow *window) {
            const QBrush background = window->palette().brush(QPalette::Active, QPalette::Window);
            const QImage texture = background.textureImage();
            const QIcon icon = QApplication::windowIcon();
            // A widget with no maximum set prints max=16777215x16777215, Qt's own upper limit.
            report(QStringLiteral("window title=%1 size=%2x%3 min=%4x%5 max=%6x%7")
                       .arg(window->windowTitle())
                       .arg(window->width())
                       .arg(window->height())
                       .arg(window->minimumWidth())
                       .arg(window->minimumHeight())
                       .arg(window->maximumWidth())
                       .arg(window->maximumHeight()));
            report(QStringLiteral("icon sizes=%1")
                       .arg(icon.availableSizes().isEmpty() ? QStringLiteral("none")
                                                            : QStringLiteral("%1x%2")
                                                                  .arg(icon.availableSizes().first().width())
                                                                  .arg(icon.availableSizes().first().height())));
            // Without a background picture the texture is a null image and the line reads
            // "background=0x0 corner=none"; the null test also keeps pixel() from being called on
            // an image that has no pixels.
            report(QStringLiteral("background=%1x%2 corner=%3")
                       .arg(texture.width())
                       .arg(texture.height())
                       .arg(texture.isNull() ? QStringLiteral("none") : QColor(texture.pixel(0, 0)).name()));
            const QString sheet = qApp->styleSheet();
            // The hash lets a test compare the whole sheet through one short line. The length
            // counts UTF-16 units while the hash runs over UTF-8: a Chinese character adds 1 to
            // the first and three bytes to the second.
            report(QStringLiteral("style sheet chars=%1 sha1=%2")
                       .arg(sheet.size())
                       .arg(QString::fromLatin1(
                           QCryptographicHash::hash(sheet.toUtf8(), QCryptographicHash::Sha1).toHex())));
            report(QStringLiteral("picture map icon=%1").arg(pictureMapIcon()));
            // Being set is enough, even to an empty value.
            if (qEnvironmentVariableIsSet("STARTUP_WATCH_SURFACE"))
                report(QStringLiteral("surface=%1 opengl integration=%2")
                           .arg(surfaceName(window->windowHandle()), openGlIntegrationLoaded()));
            // Comes after the reports, since closing the window may start the program's shutdown
            // and they read the live window and application.
            window->close();
            return Next::Stop;
        });
}

} // namespace

// Registers start() when the library is loaded, and Qt calls it while the application object is
// being constructed. The client needs no call of its own, but no main window exists yet, hence the
// watching.
Q_COREAPP_STARTUP_FUNCTION(start)
