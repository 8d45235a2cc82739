/*
 * Parses the backend's base-configuration reply. backendObject() accepts only a JSON object
 * envelope whose errorCode reads as 0 and whose data is an object; parse() then copies the data's
 * fields into a BaseConfig. The domain list and picture URL are first deciphered with the image
 * key through decipher() and removePkcs7(), then filtered by hostsOf() and isPrintable().
 */
#include "service/baseconfig.h"

#include "crypto/aescipher.h"
#include "service/backendaddress.h"
#include "service/programservice.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>

namespace {

// The reply's object when it is an envelope of code 0 with an object
// payload. A missing or non-numeric "errorCode" reads as 0; null does not.
bool backendObject(const QByteArray &reply, QJsonObject *object)
{
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(reply, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return false;
    const QJsonObject o = document.object();
    const QJsonValue code = o.value(QLatin1String("errorCode"));
    if (code.isNull() || code.toInt() != 0 || !o.value(QLatin1String("data")).isObject())
        return false;
    *object = o;
    return true;
}

int versionNumber(const QJsonValue &value)
{
    // A numeric value wins unless it is 0; then a numeric string is tried, so " 12 " gives 12,
    // while "abc" or a real 0 gives 0.
    const int asNumber = value.toInt();
    if (asNumber != 0)
        return asNumber;
    bool ok = false;
    const int parsed = value.toString().trimmed().toInt(&ok, 10);
    return ok ? parsed : 0;
}

// Text without control characters: a deciphered URL with any is garbage.
bool isPrintable(const QString &text)
{
    for (const QChar c : text) {
        if (c.category() == QChar::Other_Control)
            return false;
    }
    return true;
}

} // namespace

bool BaseConfig::isBackendReply(const QByteArray &reply)
{
    QJsonObject object;
    return backendObject(reply, &object);
}

QByteArray BaseConfig::removePkcs7(const QByteArray &padded)
{
    if (padded.isEmpty() || padded.size() % 16 != 0)
        return QByteArray();
    // The last byte gives the padding length: 32 bytes ending in four bytes of 4 leave 28, while a
    // last byte of 0 or above 16, or any mismatching byte, empties the result.
    const int n = quint8(padded.at(padded.size() - 1));
    if (n < 1 || n > 16)
        return QByteArray();
    for (int i = padded.size() - n; i < padded.size(); ++i) {
        if (quint8(padded.at(i)) != n)
            return QByteArray();
    }
    return padded.left(padded.size() - n);
}

QByteArray BaseConfig::decipher(const QString &base64, const QByteArray &key)
{
    // Strict decoding: any invalid Base64 character, or an empty result, gives an empty array.
    const auto decoded = QByteArray::fromBase64Encoding(base64.toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded || decoded.decoded.isEmpty())
        return QByteArray();
    AesCipher aes(AesCipher::Aes128, AesCipher::CBC, AesCipher::PKCS7);
    // The same key is passed as key and IV, and the output then goes through removePkcs7().
    return removePkcs7(aes.decrypt(decoded.decoded, key, key));
}

QStringList BaseConfig::hostsOf(const QString &list)
{
    QStringList hosts;
    for (const QString &piece : list.split(QLatin1Char(','))) {
        const QString host = ProgramService::stripHost(piece.trimmed());
        // Hosts keep their first order and each appears once; an empty list gives one empty piece,
        // which fails isValidHost().
        if (BackendAddress::isValidHost(host) && !hosts.contains(host))
            hosts.append(host);
    }
    return hosts;
}

bool BaseConfig::parse(const QByteArray &reply, const QByteArray &imageKey, BaseConfig *config)
{
    QJsonObject envelope;
    if (!backendObject(reply, &envelope))
        return false;
    const QJsonObject data = envelope.value(QLatin1String("data")).toObject();
    // Both failures leave *config untouched; text fields that are missing read as empty strings.
    if (data.isEmpty())
        return false;
    auto text = [&data](const char *key) { return data.value(QLatin1String(key)).toString(); };

    BaseConfig c;
    c.versionInt = versionNumber(data.value(QLatin1String("version_int")));
    c.version = text("version");
    // Any non-zero number sets force; a string, even "1", reads as 0.
    c.force = data.value(QLatin1String("force")).toDouble() != 0;
    c.versionInfo = text("version_info");
    c.versionHash = text("version_hash");
    c.pcAddr = text("pc_addr");
    c.domains = hostsOf(QString::fromUtf8(decipher(text("available_domains"), imageKey)));
    const QString picture = QString::fromUtf8(decipher(text("available_image"), imageKey)).trimmed();
    // A picture that deciphers to nothing is empty and still printable, so pictureUrl is then
    // empty.
    if (isPrintable(picture))
        c.pictureUrl = picture;
    c.serviceAddr = text("service_addr");
    c.annGroupAddr = text("ann_group_addr");
    c.tutorialsAddr = text("tutorials_addr");
    c.guideAddr = text("guide_addr");
    c.shortUrl = text("short_url");
    c.codeAddr = text("code_addr");
    c.chineseBlock = data.value(QLatin1String("chinese_block")).toInt();
    c.chineseTip = text("chinese_tip");
    c.pacVersion = text("pac_version");
    // Only the exact string "1" sets charge; the number 1 reads as an empty string.
    c.charge = text("charge") == QLatin1String("1");
    *config = c;
    return true;
}
