/*
 * Reads and writes the saved logins: a list of LocalUser objects kept as a Qt binary JSON array,
 * with each password encrypted by a StringCipher whose key comes from a setting. readFile puts the
 * most recent login first, and writeFile replaces the file in one committed step or leaves it as
 * it was.
 */
#include "service/localuser.h"

#include "crypto/stringcipher.h"

#include <QDebug>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSaveFile>

namespace {

StringCipher passwordCipher()
{
    // Built again on each call from the setting's key, so a key changed between a write and a read
    // makes stored passwords decrypt with the new one.
    return StringCipher(StringCipher::keyFromSetting(QStringLiteral("client/passwordCipherKey")));
}

// The stored format is Qt's binary JSON, which Qt 5.15 marks deprecated;
// files written by earlier versions of the client rely on it.
QT_WARNING_PUSH
QT_WARNING_DISABLE_DEPRECATED
QJsonDocument fromBinary(const QByteArray &bytes)
{
    // With Validate, bytes that are not valid binary JSON give a null document, whose array() is
    // empty, so readFile then returns no users.
    return QJsonDocument::fromBinaryData(bytes, QJsonDocument::Validate);
}

QByteArray toBinary(const QJsonDocument &document)
{
    return document.toBinaryData();
}
QT_WARNING_POP

} // namespace

void LocalUser::fromJson(const QJsonObject &object)
{
    email = object.value(QLatin1String("email")).toString();
    pwd = passwordCipher().decryptText(object.value(QLatin1String("pwd")).toString());
    rem = object.value(QLatin1String("rem")).toBool();
    autoLogin = object.value(QLatin1String("auto")).toBool();
    lastLogin = qint64(object.value(QLatin1String("lastLogin")).toDouble());
}

QJsonObject LocalUser::toJson() const
{
    QJsonObject object;
    object.insert(QStringLiteral("email"), email);
    object.insert(QStringLiteral("pwd"), passwordCipher().encryptText(pwd));
    object.insert(QStringLiteral("auto"), autoLogin);
    object.insert(QStringLiteral("rem"), rem);
    object.insert(QStringLiteral("lastLogin"), double(lastLogin));
    return object;
}

QList<LocalUser> LocalUser::readFile(const QString &path)
{
    QList<LocalUser> users;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return users;
    const QByteArray bytes = file.readAll();
    file.close();
    if (bytes.isEmpty())
        return users;
    const QJsonArray array = fromBinary(bytes).array();
    qint64 latest = 0;
    // A user whose lastLogin beats every one before it goes to the front, the rest go to the end
    // in file order. For 3, 5, 4 this gives [3], then [5, 3], then [5, 3, 4].
    for (const QJsonValue &value : array) {
        LocalUser user;
        user.fromJson(value.toObject());
        if (user.lastLogin > latest) {
            latest = user.lastLogin;
            users.prepend(user);
        } else {
            users.append(user);
        }
    }
    return users;
}

bool LocalUser::writeFile(const QString &path, const QList<LocalUser> &users)
{
    QJsonArray array;
    for (const LocalUser &user : users)
        array.append(user.toJson());
    const QByteArray bytes = toBinary(QJsonDocument(array));
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) {
        qWarning().noquote() << "saved logins:" << path << "cannot be written:" << file.errorString();
        return false;
    }
    // The temporary file gets the final mode before it holds anything.
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    // commit() does not notice a failure of the last buffered write (a full
    // disk): flush first.
    if (file.write(bytes) != bytes.size() || !file.flush() || !file.commit()) {
        // Drops the temporary file, so the file already at `path` stays as it was.
        file.cancelWriting();
        qWarning().noquote() << "saved logins:" << path << "cannot be written:" << file.errorString();
        return false;
    }
    return true;
}
