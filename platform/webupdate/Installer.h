#pragma once
// Staging and installing downloaded files. The stage is a private folder in the
// temporary folder holding the signed control file, the downloaded files and the
// list of what to install; both the wizard (files the running program does not
// use) and the updater program (everything else, after the program has ended)
// install from it with the same all-or-nothing procedure.

#include "ControlFile.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <optional>

namespace webupdate {

struct StagedFile {
    QString name; // relative to the program's folder
    QString stagedPath; // the downloaded copy
    qint64 size = 0;
    QByteArray sha256;
    bool executable = false;
};

namespace stage {
inline constexpr const char* ControlName = "control.inf";
inline constexpr const char* SignatureName = "control.inf.sig";
inline constexpr const char* ListName = "stage.ini";
// The stage's folder in the temporary folder: <prefix>XXXXXX, mode 0700.
inline constexpr const char* FolderPrefix = "sarnavel-update-";
// Where file [FileN] is downloaded to inside the stage.
QString filePath(const QString& stageDir, int index);
// Writes the control file, its signature and the list of files to install, with a
// marker (random text) that the updater's settings name too.
bool write(const QString& stageDir, const QByteArray& control, const QByteArray& signature, const DateFormats& formats,
    const QList<int>& indices, const QString& marker, QString* error);
// A stage this user made: named as one, a folder (not a link) of this user's with mode
// 0700, whose list carries the marker. Only such a folder is used or removed.
bool isOwn(const QString& stageDir, const QString& marker, QString* why);
// True when the release may replace the installed version: newer under the version
// rule, not older under the others; why not in *why.
bool newEnough(const ControlFile& cf, const std::optional<Version>& installed, QString* why);
// Reads a stage back: the control file must verify under one of publicKeys, must not
// have expired, must be new enough for the installed version (when known), and every
// listed file must be one of it. The files themselves are checked by install().
std::optional<QList<StagedFile>> load(const QString& stageDir, const QList<QByteArray>& publicKeys, QString* error,
    const std::optional<Version>& installed = std::nullopt);
} // namespace stage

// Checks size and SHA-256 of every staged file and that every name stays inside root.
bool verifyStaged(const QString& root, const QList<StagedFile>& files, QString* error);

// Installs all files or none: each target is replaced by an atomic rename after a
// backup is kept; when anything fails, every replaced file is put back.
bool install(const QString& root, const QList<StagedFile>& files, QString* error);

} // namespace webupdate
