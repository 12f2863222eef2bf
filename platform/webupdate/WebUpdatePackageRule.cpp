// The package-manager rule: files of an installed Debian package are the package
// manager's to replace, never the wizard's.
#include "WebUpdate.h"

#include "PackageManager.h"
#include "WebUpdateInternal.h"

#include <QFileInfo>

using namespace webupdate;

bool TWebUpdate::PackageManaged(const QList<FileEntry>& files, QString* detail) const
{
    const QString root = QFileInfo(applicationPath()).absolutePath();
    // The running program is always asked about; file targets that resolve outside the folder are
    // left out.
    QStringList paths {applicationPath()};
    for (const FileEntry& f : files)
        if (const QString target = resolveInside(root, f.name); !target.isEmpty())
            paths << target;
    const PackageOwner owner
        = dpkgOwner(paths, DpkgInfoDir.isEmpty() ? QLatin1String(webupdate::DpkgInfoDir) : DpkgInfoDir);
    // Owned and Unknown both count as package-managed: when ownership cannot be told, nothing is
    // installed here.
    switch (owner.state) {
    case PackageOwner::State::NotOwned:
        return false;
    case PackageOwner::State::Owned:
        *detail = QStringLiteral("%1 belongs to the installed package \"%2\". Get the new version through the "
                                 "system's package manager (apt or your software centre).")
                      .arg(owner.path, owner.package);
        break;
    case PackageOwner::State::Unknown:
        *detail = QStringLiteral("Cannot tell whether the program belongs to an installed package (%1); it is "
                                 "not updated here.")
                      .arg(owner.reason);
        break;
    }
    // Both managed cases log the reason that was written to *detail.
    qCInfo(lcWebUpdate) << "package-managed installation:" << *detail;
    return true;
}
