#pragma once
// The fonts the window's stored layout was drawn for.

#include <QStringList>

namespace appfonts {

// Debian's metric-compatible Tahoma (fonts-wine), which lies outside fontconfig's folders.
QStringList layoutFontFiles();

// Registers the files with the application's font database. A missing or unreadable
// file is logged and skipped: the window then uses the fallback font. True when all loaded.
bool loadLayoutFonts(const QStringList& files = layoutFontFiles());

} // namespace appfonts
