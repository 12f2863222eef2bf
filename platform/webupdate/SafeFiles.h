#pragma once
// File access for folders that other users share (the temporary folder): reads that
// never block on a FIFO and never grow past a cap, files created exclusively without
// following links, private folders recognised by owner and mode, and error texts
// that say what went wrong (a full disk says so).

#include <QByteArray>
#include <QString>

namespace webupdate {

// The shared temporary folder: $TMPDIR when it names an existing folder, else /tmp;
// never a relative path (that would be the working directory).
QString sharedTempFolder();

// The text for an errno value; a full disk or quota says so in plain words.
QString errnoText(int error);

// Reads a whole regular file of at most cap bytes. A FIFO, device, folder or a larger
// file is refused at once (opened non-blocking); with followLinks false a symbolic
// link is refused too. False with the reason in *error.
bool readRegularFile(const QString& path, qint64 cap, QByteArray* out, QString* error, bool followLinks = true);

// True when path is a folder (not a link) owned by this user with mode 0700.
bool isPrivateFolder(const QString& path, QString* why = nullptr);

// Appends one line to a log file: created 0600 if missing, never through a symbolic
// link, and only into a regular file of this user's.
bool appendToLog(const QString& path, const QByteArray& line);

// A new file written in one go: created exclusively (O_EXCL, no link followed), mode
// 0600 until setPermissions, every short write reported with the system's reason.
class NewFile {
public:
    NewFile() = default;
    ~NewFile();
    NewFile(const NewFile&) = delete;
    NewFile& operator=(const NewFile&) = delete;

    bool create(const QString& path);
    bool write(const char* data, qint64 size);
    bool write(const QByteArray& data) { return write(data.constData(), data.size()); }
    // Closes; with sync the data is on disk first.
    bool commit(bool sync = true);
    void close();
    // While the file is open.
    bool setPermissions(uint mode);
    QString path() const { return m_path; }
    // "cannot write <path>: <reason>"
    QString errorString() const { return m_error; }

private:
    bool fail(const char* what);

    int m_fd = -1;
    QString m_path;
    QString m_error;
};

// Writes a whole new file (see NewFile); false with the reason in *error.
bool writeNewFile(const QString& path, const QByteArray& data, QString* error);

} // namespace webupdate
