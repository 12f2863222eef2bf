/*
 * Finds the two Tahoma files in the folder fixed at build time by SARNAVEL_TAHOMA_DIR and
 * registers them with Qt's application font database, logging each result under its own category.
 */
#include "AppFonts.h"

#include <QDir>
#include <QFontDatabase>
#include <QLoggingCategory>

namespace {
Q_LOGGING_CATEGORY(lcFonts, "sarnavel.fonts", QtInfoMsg)
}

namespace appfonts {

QStringList layoutFontFiles()
{
    const QDir dir(QStringLiteral(SARNAVEL_TAHOMA_DIR));
    return {dir.filePath(QStringLiteral("tahoma.ttf")), dir.filePath(QStringLiteral("tahomabd.ttf"))};
}

bool loadLayoutFonts(const QStringList& files)
{
    bool all = true;
    for (const QString& file : files) {
        const int id = QFontDatabase::addApplicationFont(file);
        // A negative id means Qt refused the file; the loop still tries the rest, so one bad file
        // leaves the other registered.
        if (id < 0) {
            qCWarning(lcFonts) << "font" << file << "could not be loaded; the window uses the fallback font";
            all = false;
            continue;
        }
        qCDebug(lcFonts) << "loaded" << QFontDatabase::applicationFontFamilies(id) << "from" << file;
    }
    return all;
}

} // namespace appfonts
