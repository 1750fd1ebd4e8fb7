#pragma once

// The permission bits of a file or folder, as the tests of owner-only files compare them
// (0600, 0700); -1 when there is nothing at the path. A link is followed.

#include <QFile>
#include <QString>

#include <sys/stat.h>

namespace filemode {

inline int of(const QString &path)
{
    struct stat st {};
    if (::stat(QFile::encodeName(path).constData(), &st) != 0)
        return -1;
    return int(st.st_mode & 07777);
}

} // namespace filemode
