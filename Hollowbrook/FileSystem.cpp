/*
 * Wraps POSIX file calls so that a failed operation becomes a SystemError built from errno, while
 * the three query functions answer false instead. native() encodes the paths for these calls.
 * Folder work is recursive: createFolder() climbs to the nearest existing parent, and removeItem()
 * and removeFolderTree() call each other down the tree.
 */
#include "FileSystem.h"

#include "AppError.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace FileSystem {
namespace {

QByteArray native(const QString &path)
{
    return QFile::encodeName(path);
}

// Closes a descriptor when it goes out of scope.
class Descriptor {
public:
    explicit Descriptor(int fd) : m_fd(fd) {}
    ~Descriptor()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    // A copy would close the same descriptor twice.
    Descriptor(const Descriptor &) = delete;
    Descriptor &operator=(const Descriptor &) = delete;
    int get() const { return m_fd; }

private:
    int m_fd;
};

void removeFolderTree(const QString &path)
{
    const QDir folder(path);
    // Hidden and System bring in dotfiles, dangling links and special files; rmdir() below fails
    // if one of them is left behind.
    const auto entries = folder.entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    for (const QFileInfo &entry : entries)
        removeItem(entry.filePath());
    if (::rmdir(native(path).constData()) != 0)
        throw SystemError::fromErrno(QStringLiteral("Couldn't remove"), path, errno);
}

} // namespace

bool itemExists(const QString &path)
{
    struct stat info {};
    // A failure of another kind, such as a parent folder that can't be searched, also reads as
    // absent.
    return ::lstat(native(path).constData(), &info) == 0;
}

bool isFolder(const QString &path)
{
    struct stat info {};
    return ::stat(native(path).constData(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool isExecutableFile(const QString &path)
{
    struct stat info {};
    const QByteArray name = native(path);
    // Folders usually carry execute bits too, so access() alone would accept them.
    return ::stat(name.constData(), &info) == 0 && S_ISREG(info.st_mode) && ::access(name.constData(), X_OK) == 0;
}

void createFolder(const QString &path)
{
    if (isFolder(path))
        return;
    const QString parent = QFileInfo(path).absolutePath();
    // Parents come first: for /a/b/c with only /a present, /a/b is made and then /a/b/c. The
    // comparison ends the climb at the root, which is its own parent.
    if (parent != path && !itemExists(parent))
        createFolder(parent);
    // Another process may create the folder after the check above, so EEXIST is fine if a folder
    // is there now.
    if (::mkdir(native(path).constData(), 0777) != 0 && !(errno == EEXIST && isFolder(path)))
        throw SystemError::fromErrno(QStringLiteral("Couldn't create the folder"), path, errno);
}

void renameItem(const QString &from, const QString &to)
{
    if (::rename(native(from).constData(), native(to).constData()) != 0)
        throw SystemError::fromErrno(QStringLiteral("Couldn't move"), from, errno);
}

void removeItem(const QString &path)
{
    struct stat info {};
    const QByteArray name = native(path);
    // lstat() sees a link to a folder as a link, so the link is unlinked and the folder behind it
    // is not emptied.
    if (::lstat(name.constData(), &info) != 0)
        throw SystemError::fromErrno(QStringLiteral("Couldn't remove"), path, errno);
    if (S_ISDIR(info.st_mode)) {
        removeFolderTree(path);
        return;
    }
    if (::unlink(name.constData()) != 0)
        throw SystemError::fromErrno(QStringLiteral("Couldn't remove"), path, errno);
}

void copyFile(const QString &source, const QString &destination)
{
    const QString action = QStringLiteral("Couldn't copy to");
    Descriptor input(::open(native(source).constData(), O_RDONLY | O_CLOEXEC));
    if (input.get() < 0)
        throw SystemError::fromErrno(QStringLiteral("Couldn't open"), source, errno);
    struct stat info {};
    if (::fstat(input.get(), &info) != 0)
        throw SystemError::fromErrno(QStringLiteral("Couldn't read"), source, errno);

    // The mask drops the file type and keeps the permission bits, including setuid, setgid and
    // sticky.
    const mode_t mode = info.st_mode & 07777;
    // O_EXCL turns an existing destination, even a dangling link, into an error instead of
    // overwriting it.
    Descriptor output(::open(native(destination).constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
    if (output.get() < 0)
        throw SystemError::fromErrno(action, destination, errno);

    char buffer[1 << 16];
    for (;;) {
        const ssize_t got = ::read(input.get(), buffer, sizeof buffer);
        if (got == 0)
            break;
        if (got < 0) {
            if (errno == EINTR)
                continue;
            throw SystemError::fromErrno(QStringLiteral("Couldn't read"), source, errno);
        }
        // write() may take less than was read: with 65536 bytes read and 40000 written, the next
        // pass writes the remaining 25536.
        for (ssize_t written = 0; written < got;) {
            const ssize_t put = ::write(output.get(), buffer + written, size_t(got - written));
            if (put < 0) {
                if (errno == EINTR)
                    continue;
                throw SystemError::fromErrno(action, destination, errno);
            }
            written += put;
        }
    }
    // The umask may have narrowed the mode given to open().
    if (::fchmod(output.get(), mode) != 0)
        throw SystemError::fromErrno(action, destination, errno);
}

void setPermissions(const QString &path, mode_t mode)
{
    if (::chmod(native(path).constData(), mode) != 0)
        throw SystemError::fromErrno(QStringLiteral("Couldn't set the permissions of"), path, errno);
}

} // namespace FileSystem
