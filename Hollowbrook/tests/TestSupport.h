#pragma once

#include <QByteArray>
#include <QString>
#include <QTemporaryDir>

// Points HOME at a fresh temporary folder for the life of the object, and
// TMPDIR at a folder inside it, so that test processes running side by side
// never share a per-user temporary file; restores both afterwards.
class TemporaryHome {
public:
    TemporaryHome();
    ~TemporaryHome();
    TemporaryHome(const TemporaryHome &) = delete;
    TemporaryHome &operator=(const TemporaryHome &) = delete;

    QString path() const { return m_folder.path(); }
    // `relative` under the temporary home.
    QString file(const QString &relative) const { return m_folder.path() + QLatin1Char('/') + relative; }

private:
    QTemporaryDir m_folder;
    QByteArray m_previousHome;
    bool m_hadTemporaryFolder;
    QByteArray m_previousTemporaryFolder;
};

// Writes `contents` to `path`, creating missing parent folders, with `mode`.
void writeTestFile(const QString &path, const QByteArray &contents, int mode = 0644);

// Reads the whole file (empty when it cannot be read).
QByteArray readTestFile(const QString &path);

// The permission bits of `path` (following symbolic links), or -1.
int permissionsOf(const QString &path);
