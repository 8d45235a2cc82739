#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

// The backend's base configuration: the newest client and where to get it,
// the backend's own domains, the picture that carries fallback addresses,
// the web addresses the window opens, a regional block notice, the PAC file
// version and whether purchases are shown.
struct BaseConfig
{
    // The client's own version number ("version-int" of its requests): a
    // newer one is offered as an update.
    static constexpr int kOwnVersionInt = 12;

    int versionInt = 0;
    QString version;
    bool force = false;
    QString versionInfo;
    QString versionHash;
    QString pcAddr;
    // the valid hosts of "available_domains" in their order, each once
    QStringList domains;
    // the deciphered "available_image"; empty when it does not decipher
    QString pictureUrl;
    QString serviceAddr;
    QString annGroupAddr;
    QString tutorialsAddr;
    QString guideAddr;
    QString shortUrl;
    QString codeAddr;
    int chineseBlock = 0;
    QString chineseTip;
    QString pacVersion;
    bool charge = false;

    bool offersUpdate() const { return versionInt > kOwnVersionInt; }

    // True when the reply reads as the backend's envelope with code 0 and an
    // object as its payload: anything else (an error page, a captive
    // portal) did not come from a backend.
    static bool isBackendReply(const QByteArray &reply);

    // Reads a reply; false (and *config untouched) unless it is a backend
    // reply with a non-empty payload. The enciphered fields are opened with
    // imageKey (key and initialisation vector).
    static bool parse(const QByteArray &reply, const QByteArray &imageKey, BaseConfig *config);

    // Base64 text of AES-128-CBC ciphertext with PKCS#7 padding, opened and
    // unpadded; empty when it is not such a text under this key.
    static QByteArray decipher(const QString &base64, const QByteArray &key);
    // The padding removed by the PKCS#7 rule; empty when the padding is bad.
    static QByteArray removePkcs7(const QByteArray &padded);
    // The hosts of a deciphered domain list ("," between entries; an entry
    // may be "scheme://host[:port]"): the valid ones, in order, each once.
    static QStringList hostsOf(const QString &list);
};
