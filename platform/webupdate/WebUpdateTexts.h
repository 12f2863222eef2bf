#pragma once
// Texts that both the checker and its wizard show.

#include <QString>

namespace webupdate {

// Why a build without the publisher's key installs nothing.
inline const QString UnverifiedBuildText
    = QStringLiteral("This build of the program cannot verify updates: it was built without the "
                     "publisher's key. Get the new release from the publisher.");

} // namespace webupdate
