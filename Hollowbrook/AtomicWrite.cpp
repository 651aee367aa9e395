/*
 * Fills a hidden temporary sibling of the target and renames it into place. The bytes, the mode
 * and the fsync must all succeed before the rename, or the target could end up incomplete.
 */
#include "AtomicWrite.h"

#include "AppError.h"

#include <QFile>
#include <QFileInfo>
#include <cerrno>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

namespace {

bool writeAll(int fd, const QByteArray &contents)
{
    const char *data = contents.constData();
    qsizetype left = contents.size();
    // write() may take fewer bytes than asked, so the loop goes on from where it stopped.
    while (left > 0) {
        const ssize_t put = ::write(fd, data, size_t(left));
        if (put < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        data += put;
        left -= put;
    }
    return true;
}

} // namespace

void writeFileAtomically(const QString &path, const QByteArray &contents, mode_t mode)
{
    const QFileInfo target(path);
    // Staying in one folder keeps the rename within one file system. For /a/b.json the pattern is
    // /a/.b.json.XXXXXX, which mkstemp completes in place.
    QByteArray temporary = QFile::encodeName(target.absolutePath() + QStringLiteral("/.") + target.fileName()) + ".XXXXXX";
    const int fd = ::mkstemp(temporary.data());
    if (fd < 0)
        throw SystemError::fromErrno(QStringLiteral("Couldn't write"), path, errno);

    const bool written = writeAll(fd, contents) && ::fchmod(fd, mode) == 0 && ::fsync(fd) == 0;
    // close() may change errno, so the write's error is saved first.
    const int writeError = errno;
    const bool closed = ::close(fd) == 0;
    if (!written || !closed) {
        ::unlink(temporary.constData());
        throw SystemError::fromErrno(QStringLiteral("Couldn't write"), path, written ? errno : writeError);
    }
    if (::rename(temporary.constData(), QFile::encodeName(path).constData()) != 0) {
        const int renameError = errno;
        ::unlink(temporary.constData());
        throw SystemError::fromErrno(QStringLiteral("Couldn't write"), path, renameError);
    }
}
