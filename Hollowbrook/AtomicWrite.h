#pragma once

#include <QByteArray>
#include <QString>
#include <sys/types.h>

// Replaces the file at `path` with `contents` in one step: the bytes go to a
// temporary file in the same folder, which is then renamed over `path`. A
// reader sees the old file or the new one, never a part. A symbolic link at
// `path` is replaced by the new file, never written through. On failure the
// previous file stays as it was and the temporary file is removed.
//
// The new file gets `mode` (not narrowed by the umask). Throws SystemError.
void writeFileAtomically(const QString &path, const QByteArray &contents, mode_t mode = 0644);
