/*
 * Encrypts plaintexts with the openssl program (AES-128-CBC, Base64) and caches each hash under
 * one process-wide lock; settings() gives the matching client settings lines.
 */
#include "support/service/nodehashes.h"

#include <QHash>
#include <QMutex>
#include <QProcess>

namespace {

const QByteArray kKey = QByteArrayLiteral("NodeHashKey-16ch");
const QByteArray kIv = QByteArrayLiteral("nodeHashIv-16chr");

} // namespace

namespace NodeHashes {

QByteArray settings()
{
    return "[client]\nnodeHashKey=" + kKey + "\nnodeHashIv=" + kIv + "\n";
}

QByteArray key()
{
    return kKey;
}

QByteArray iv()
{
    return kIv;
}

QString makeWith(const QByteArray &plain, const QByteArray &key, const QByteArray &iv)
{
    static QMutex lock;
    static QHash<QByteArray, QString> made;
    // The key and IV are part of the cache id, so makeWith() under another key never returns a
    // hash cached for make().
    const QByteArray id = key + '/' + iv + '/' + plain;
    // The lock is held across the openssl run, so concurrent callers wait instead of running it
    // twice for the same id.
    QMutexLocker locker(&lock);
    const auto known = made.constFind(id);
    if (known != made.constEnd())
        return *known;

    QProcess openssl;
    openssl.start(QStringLiteral("openssl"),
                  {QStringLiteral("enc"), QStringLiteral("-aes-128-cbc"), QStringLiteral("-K"),
                   QString::fromLatin1(key.toHex()), QStringLiteral("-iv"), QString::fromLatin1(iv.toHex()),
                   QStringLiteral("-base64"), QStringLiteral("-A")});
    if (!openssl.waitForStarted(60000))
        return QString();
    openssl.write(plain);
    openssl.closeWriteChannel();
    // Failures are not cached, so a later call runs openssl again.
    if (!openssl.waitForFinished(60000) || openssl.exitStatus() != QProcess::NormalExit || openssl.exitCode() != 0)
        return QString();
    const QString hash = QString::fromLatin1(openssl.readAllStandardOutput().trimmed());
    made.insert(id, hash);
    return hash;
}

QString make(const QByteArray &plain)
{
    return makeWith(plain, kKey, kIv);
}

} // namespace NodeHashes
