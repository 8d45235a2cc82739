#pragma once

#include <QJsonObject>
#include <QList>
#include <QString>

// An account that signed in on this computer, remembered for the login
// page. The password is held in clear in memory and enciphered in the file
// (StringCipher under the setting client/passwordCipherKey).
struct LocalUser
{
    QString email;
    QString pwd;
    bool rem = false;
    bool autoLogin = false;
    qint64 lastLogin = 0; // seconds since the epoch (UTC)

    // Keys "email", "pwd" (enciphered), "rem", "auto", "lastLogin". A
    // password that does not decipher under the key reads as empty.
    void fromJson(const QJsonObject &object);
    QJsonObject toJson() const;

    // users.dat: one array of those objects in Qt's binary JSON format (the
    // file begins with "qbjs"). Reading puts the entry with the latest login
    // first; a missing, empty or unreadable file gives no entries.
    static QList<LocalUser> readFile(const QString &path);
    // Replaces the file as a whole (a crash never leaves half of it), owner
    // read and write only. False when it could not be written; the old file
    // then stays as it was.
    static bool writeFile(const QString &path, const QList<LocalUser> &users);
};
