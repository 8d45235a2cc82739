#pragma once

#include <QFileDevice>
#include <QString>

// Copies of files carried in the resources, kept current: a copy that is
// missing or differs from the carried file (in size or content) is
// replaced as a whole, through a temporary file and a rename, so that a
// program running from the old copy keeps running and nobody ever sees half
// a file.
namespace HelperCopy {

enum class Outcome { Unchanged, Copied, Failed };

Outcome install(const QString &carried, const QString &path, QFileDevice::Permissions permissions);
// Whether the two files hold the same bytes.
bool sameContent(const QString &a, const QString &b);
// Makes `path` a symbolic link to `target`, replacing what is there unless
// it already is exactly that link.
Outcome link(const QString &target, const QString &path);

} // namespace HelperCopy
