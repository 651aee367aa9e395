#pragma once

#include <QString>
#include <sys/types.h>

// File operations whose failures carry the system's own message (SystemError).
// Paths are local file paths.
namespace FileSystem {

// True when anything exists at `path`: a file, a folder, or a symbolic link
// (even a dangling one). Never follows the last component.
bool itemExists(const QString &path);

// True when `path` (following symbolic links) is a folder.
bool isFolder(const QString &path);

// True when `path` (following symbolic links) is a regular file the current
// user may execute.
bool isExecutableFile(const QString &path);

// Creates `path` and any missing parents; an existing folder is fine.
// Throws SystemError.
void createFolder(const QString &path);

// Removes whatever is at `path`: a file, a symbolic link (not its target) or a
// folder with its contents. Throws SystemError.
void removeItem(const QString &path);

// Renames `from` to `to` (same file system), replacing a file at `to`.
// Throws SystemError.
void renameItem(const QString &from, const QString &to);

// Copies the file `source` to `destination`, which must not exist; the copy
// gets the source's permission bits. Throws SystemError.
void copyFile(const QString &source, const QString &destination);

// Sets the permission bits of `path`. Throws SystemError.
void setPermissions(const QString &path, mode_t mode);

} // namespace FileSystem
