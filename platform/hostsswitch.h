#pragma once

#include <QByteArray>
#include <QString>

// Switches the machine's hosts file between the user's own and a minimal one
// that names localhost only, and back. The user's file is kept in a backup
// ("oHost") next to it for as long as the minimal one is in place.
//
// The user's file is never lost: nothing is changed before the backup has
// been written and read back; every new file is written beside the old one
// and renamed over it with the old file's mode and owner, so the hosts file
// is at any moment either the old file or the new one, whole; the backup
// goes only after the user's file is back and reads back right.
//
// The hosts file is the entry named exactly "hosts" (or "HOSTS") of the
// folder; a link is followed to the file it names.
class HostsSwitch
{
public:
    enum class Result {
        Done,
        // no file named "hosts" or "HOSTS" in the folder; nothing changed
        NoHostsFile,
        // the backup could not be written or did not read back right, or an
        // earlier backup cannot be read; nothing changed
        BackupFailed,
        // the minimal file could not be put in place; the user's file is
        // unchanged (and a backup made for this switch is gone again)
        WriteFailed,
        // the backup could not be read or the user's file could not be put
        // back; the hosts file and the backup are as they were
        RestoreFailed,
        // the user's file is back, but the backup could not be removed
        BackupNotRemoved,
    };

    explicit HostsSwitch(const QString &folder);

    // "127.0.0.1 localhost" and a line end.
    static const QByteArray minimalContent;
    static const QString backupName;

    // The hosts file of the folder, empty when there is none.
    QString hostsPath() const;
    QString backupPath() const;
    // Whether the minimal file is in place: a backup exists.
    bool isSwitched() const;

    // Puts the minimal file in place. The first switch makes the backup; a
    // switch while a backup exists keeps it (it holds the user's file) and
    // writes the minimal file again.
    Result replace();
    // Puts the backup's content (up to its first zero byte) back as the
    // hosts file, then removes the backup. Without a backup there is nothing
    // to put back: Done, nothing changed.
    Result restore();

    // The system's error of the last failure (errno), and its text.
    int lastErrno() const { return m_errno; }
    QString errorString() const;

private:
    bool writeBackup(const QByteArray &content);
    // Writes `content` into a new file in the folder of `target` and renames
    // it over `target`, with the given mode and owner.
    bool replaceFile(const QString &target, const QByteArray &content, unsigned mode, unsigned uid, unsigned gid);
    bool readFile(const QString &path, QByteArray *content);
    bool fail(int error);

    QString m_folder;
    int m_errno = 0;
};
