#pragma once

#include <QByteArray>
#include <QString>
#include <QtGlobal>

// The client's light cipher for values it stores on disk (node database
// fields, saved passwords). A ciphertext describes itself:
//
//   byte 0     version, always 3
//   byte 1     flags: 0x01 compressed payload, 0x02 16-bit checksum, 0x04 SHA-1
//   bytes 2..  enciphered body = random byte, integrity field, payload
//
// The body is XORed with the 8 key bytes (least significant first) and each
// byte is chained to the previous ciphertext byte, so the random first byte
// changes the whole ciphertext. The checksum (CRC-16 of ISO 3309) or digest
// covers the payload as stored, after compression (qCompress, level 9).
//
// Not for secrets that must withstand an attacker; it keeps stored values
// from being read at a glance and detects a wrong key or damaged data.
class StringCipher
{
public:
    enum CompressionMode { CompressionAuto = 0, CompressionAlways = 1, CompressionNever = 2 };
    enum IntegrityMode { IntegrityNone = 0, IntegrityChecksum = 1, IntegrityHash = 2 };
    enum Error { ErrorNone = 0, ErrorNoKeySet = 1, ErrorUnknownVersion = 2, ErrorIntegrityFailed = 3 };

    static constexpr char kVersion = 3;

    // Both constructors reseed this thread's generator of the random byte
    // from the current time.
    StringCipher();
    explicit StringCipher(quint64 key);

    void setKey(quint64 key);
    void setCompressionMode(CompressionMode mode) { m_compressionMode = mode; }
    CompressionMode compressionMode() const { return m_compressionMode; }
    void setIntegrityMode(IntegrityMode mode) { m_integrityMode = mode; }
    IntegrityMode integrityMode() const { return m_integrityMode; }
    Error lastError() const { return m_lastError; }

    QByteArray encryptBytes(const QByteArray &plain);
    QByteArray decryptBytes(const QByteArray &cipher);
    // UTF-8 text in, Base64 text out; and back.
    QString encryptText(const QString &text);
    QString decryptText(const QString &text);

    // A 64-bit key held in the settings: hexadecimal after "0x", decimal
    // otherwise (a leading 0 does not make it octal). Returns 0 and sets *ok
    // to false when the setting is not such a number.
    static quint64 keyFromSetting(const QString &settingKey, bool *ok = nullptr);

private:
    void splitKey();

    quint64 m_key = 0;
    QByteArray m_keyBytes;
    CompressionMode m_compressionMode = CompressionAuto;
    IntegrityMode m_integrityMode = IntegrityChecksum;
    Error m_lastError = ErrorNone;
};
