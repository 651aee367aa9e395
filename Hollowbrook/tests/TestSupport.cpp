/*
 * Gives tests a throwaway home folder, puts the environment back when the guard object dies, and
 * offers helpers to write, read and inspect files there.
 */
#include "TestSupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <sys/stat.h>

TemporaryHome::TemporaryHome()
    : m_previousHome(qgetenv("HOME")), m_hadTemporaryFolder(qEnvironmentVariableIsSet("TMPDIR")),
      m_previousTemporaryFolder(qgetenv("TMPDIR"))
{
    qputenv("HOME", QFile::encodeName(m_folder.path()));
    const QString temporaryFolder = file(QStringLiteral("tmp"));
    QDir().mkpath(temporaryFolder);
    qputenv("TMPDIR", QFile::encodeName(temporaryFolder));
}

TemporaryHome::~TemporaryHome()
{
    qputenv("HOME", m_previousHome);
    // qgetenv gives an empty array both for an unset variable and for an empty one, so the flag
    // tells the two apart.
    if (m_hadTemporaryFolder)
        qputenv("TMPDIR", m_previousTemporaryFolder);
    else
        qunsetenv("TMPDIR");
}

void writeTestFile(const QString &path, const QByteArray &contents, int mode)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        qFatal("cannot write test file %s", qPrintable(path));
    file.write(contents);
    file.close();
    ::chmod(QFile::encodeName(path).constData(), mode_t(mode));
}

QByteArray readTestFile(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return file.readAll();
}

int permissionsOf(const QString &path)
{
    struct stat info {};
    if (::stat(QFile::encodeName(path).constData(), &info) != 0)
        return -1;
    // Drops the file type bits but keeps setuid, setgid and sticky: a regular file's 0100644
    // becomes 0644.
    return int(info.st_mode & 07777);
}
