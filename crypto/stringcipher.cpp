/*
 * Implements StringCipher's byte format, its UTF-8 and Base64 text wrappers, and the reading of
 * keys from settings. encryptBytes compresses as its mode says and computes the integrity field
 * over that payload. It then prepends a random byte, chains an XOR over the body, and puts the
 * version and flags in front. decryptBytes undoes these steps in reverse, checking integrity
 * before it inflates. Every call to either sets m_lastError, and both refuse to work while no key
 * is set.
 */
#include "crypto/stringcipher.h"

#include "core/appsettings.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QRandomGenerator>
#include <QtDebug>

namespace {

constexpr char kFlagCompressed = 0x01;
constexpr char kFlagChecksum = 0x02;
constexpr char kFlagHash = 0x04;
constexpr int kChecksumSize = 2;
constexpr int kHashSize = 20;

// The generator of the random first byte: one per thread, reseeded by every
// cipher built on that thread.
QRandomGenerator &threadGenerator()
{
    // thread_local gives each thread its own generator, so ciphers on different threads never
    // share one.
    thread_local QRandomGenerator generator;
    return generator;
}

void reseedThreadGenerator()
{
    threadGenerator().seed(quint32(QDateTime::currentMSecsSinceEpoch() & 0xffff));
}

// "0x" or "0X" and hexadecimal digits, or decimal digits (a leading 0 does
// not make octal); nothing else, not even a sign.
bool parseKeyText(const QString &text, quint64 *key)
{
    // The prefix ignores case: "0X1F" and "0x1f" read alike.
    const bool hex = text.startsWith(QLatin1String("0x"), Qt::CaseInsensitive);
    const QStringRef digits = text.midRef(hex ? 2 : 0);
    if (digits.isEmpty())
        return false;
    for (const QChar c : digits) {
        const char16_t u = c.unicode();
        const bool decimal = u >= '0' && u <= '9';
        // Only digits of the chosen base reach the conversion, so text such as "-5" or "0x1G" is
        // refused here.
        if (!decimal && !(hex && ((u >= 'a' && u <= 'f') || (u >= 'A' && u <= 'F'))))
            return false;
    }
    bool ok = false;
    *key = digits.toULongLong(&ok, hex ? 16 : 10);
    return ok;
}

quint16 checksum(const QByteArray &data)
{
    return qChecksum(data.constData(), uint(data.size()), Qt::ChecksumIso3309);
}

QByteArray sha1(const QByteArray &data)
{
    return QCryptographicHash::hash(data, QCryptographicHash::Sha1);
}

} // namespace

StringCipher::StringCipher()
{
    reseedThreadGenerator();
}

StringCipher::StringCipher(quint64 key)
    : StringCipher()
{
    setKey(key);
}

void StringCipher::setKey(quint64 key)
{
    m_key = key;
    splitKey();
}

void StringCipher::splitKey()
{
    // Bytes are taken least significant first: key 0x0102 gives 02 01 00 00 00 00 00 00. A
    // non-empty m_keyBytes is what counts as a key being set, even when the key is 0.
    m_keyBytes.resize(8);
    for (int i = 0; i < 8; ++i)
        m_keyBytes[i] = char((m_key >> (8 * i)) & 0xff);
}

QByteArray StringCipher::encryptBytes(const QByteArray &plain)
{
    if (m_keyBytes.isEmpty()) {
        qWarning("No key set.");
        m_lastError = ErrorNoKeySet;
        return QByteArray();
    }

    QByteArray payload = plain;
    char flags = 0;
    // Always keeps the compressed form even when it is larger; Auto keeps it only when it is
    // strictly smaller; Never skips compression.
    if (m_compressionMode == CompressionAlways) {
        payload = qCompress(payload, 9);
        flags |= kFlagCompressed;
    } else if (m_compressionMode == CompressionAuto) {
        const QByteArray compressed = qCompress(payload, 9);
        if (compressed.size() < payload.size()) {
            payload = compressed;
            flags |= kFlagCompressed;
        }
    }

    QByteArray integrity;
    if (m_integrityMode == IntegrityChecksum) {
        flags |= kFlagChecksum;
        const quint16 sum = checksum(payload);
        // The checksum is stored high byte first.
        integrity.append(char(sum >> 8));
        integrity.append(char(sum & 0xff));
    } else if (m_integrityMode == IntegrityHash) {
        flags |= kFlagHash;
        integrity = sha1(payload);
    }

    QByteArray body;
    body.reserve(1 + integrity.size() + payload.size());
    // The random byte comes first so that, through the chaining, it changes every byte after it.
    body.append(char(threadGenerator().generate() & 0xff));
    body.append(integrity);
    body.append(payload);

    char previous = 0;
    // Each body byte is XORed with key byte p % 8 and with the previous ciphertext byte; the first
    // byte sees only key byte 0, because previous starts at 0.
    for (int p = 0; p < body.size(); ++p) {
        body[p] = char(body[p] ^ m_keyBytes[p % 8] ^ previous);
        previous = body[p];
    }

    QByteArray result;
    result.reserve(2 + body.size());
    result.append(kVersion);
    result.append(flags);
    result.append(body);
    m_lastError = ErrorNone;
    return result;
}

QByteArray StringCipher::decryptBytes(const QByteArray &cipher)
{
    if (m_keyBytes.isEmpty()) {
        qWarning("No key set.");
        m_lastError = ErrorNoKeySet;
        return QByteArray();
    }
    // Version, flags and at least the random byte: anything shorter is
    // damaged, and must not read as a successful empty result.
    if (cipher.size() < 3) {
        m_lastError = ErrorIntegrityFailed;
        return QByteArray();
    }
    if (cipher.at(0) != kVersion) {
        qWarning("Unknown cipher text version.");
        m_lastError = ErrorUnknownVersion;
        return QByteArray();
    }

    const char flags = cipher.at(1);
    QByteArray body = cipher.mid(2);
    char previous = 0;
    for (int p = 0; p < body.size(); ++p) {
        // Chaining uses the ciphertext byte, so it is saved before the byte is overwritten.
        const char c = body[p];
        body[p] = char(c ^ m_keyBytes[p % 8] ^ previous);
        previous = c;
    }
    // The random byte has done its work and is dropped.
    body.remove(0, 1);

    if (flags & kFlagChecksum) {
        if (body.size() < kChecksumSize) {
            m_lastError = ErrorIntegrityFailed;
            return QByteArray();
        }
        // Read high byte first, as encryptBytes wrote it.
        const quint16 stored = quint16((quint8(body[0]) << 8) | quint8(body[1]));
        body.remove(0, kChecksumSize);
        if (stored != checksum(body)) {
            m_lastError = ErrorIntegrityFailed;
            return QByteArray();
        }
    } else if (flags & kFlagHash) {
        if (body.size() < kHashSize) {
            m_lastError = ErrorIntegrityFailed;
            return QByteArray();
        }
        const QByteArray stored = body.left(kHashSize);
        body.remove(0, kHashSize);
        if (stored != sha1(body)) {
            m_lastError = ErrorIntegrityFailed;
            return QByteArray();
        }
    }

    if (flags & kFlagCompressed) {
        // The first four bytes hold the original length; a payload that
        // claims content but does not inflate is damaged, not empty.
        const bool claimsContent = body.size() < 4 || body.left(4) != QByteArray(4, '\0');
        QByteArray inflated = qUncompress(body);
        if (inflated.isEmpty() && claimsContent) {
            m_lastError = ErrorIntegrityFailed;
            return QByteArray();
        }
        body = inflated;
    }
    m_lastError = ErrorNone;
    return body;
}

QString StringCipher::encryptText(const QString &text)
{
    // Base64 output is ASCII, so the Latin-1 conversion keeps it exactly.
    return QString::fromLatin1(encryptBytes(text.toUtf8()).toBase64());
}

QString StringCipher::decryptText(const QString &text)
{
    return QString::fromUtf8(decryptBytes(QByteArray::fromBase64(text.toLatin1())));
}

quint64 StringCipher::keyFromSetting(const QString &settingKey, bool *ok)
{
    quint64 key = 0;
    // The setting is trimmed first, so blanks around the number are allowed.
    const bool good = parseKeyText(AppSettings::instance().string(settingKey).trimmed(), &key);
    if (!good)
        qWarning().noquote() << "setting" << settingKey << "is not a 64-bit key";
    if (ok)
        *ok = good;
    return good ? key : 0;
}
