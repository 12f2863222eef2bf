#pragma once
// Files installed by the system's package manager (dpkg) are the package manager's to
// replace: neither the wizard nor the updater overwrites them.

#include <QString>
#include <QStringList>

namespace webupdate {

// dpkg's database of installed files: one <package>.list per package.
inline constexpr const char* DpkgInfoDir = "/var/lib/dpkg/info";

struct PackageOwner {
    enum class State { NotOwned, Owned, Unknown };
    State state = State::NotOwned;
    QString package; // the owning package (Owned)
    QString path; // the file it owns (Owned)
    QString reason; // why it could not be told (Unknown)

    bool owned() const { return state == State::Owned; }
};

// Whether any of paths is listed in dpkg's file lists in infoDir, by its absolute path,
// its canonical path, or the path before /usr was merged (/bin/x for /usr/bin/x). No
// info folder: no package owns anything. The scan is bounded; a database beyond the
// bounds, or a list that cannot be read, gives Unknown.
PackageOwner dpkgOwner(const QStringList& paths, const QString& infoDir = QLatin1String(DpkgInfoDir));

} // namespace webupdate
