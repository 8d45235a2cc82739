// Times the two cipher jobs the client does in bulk, each beside a baseline
// measured in the same run:
//  - decrypting node hashes (Base64 text in, AES-128-CBC, padding cut off)
//    against OpenSSL's EVP doing the same;
//  - enciphering short stored fields with the string cipher (text form)
//    against the Base64 encoding of the same fields alone.
// Prints the median of several runs per job and the ratio to the baseline.
// VEXALO_BENCH_SMOKE=1 makes one small run that only checks the results.

#include "crypto/aescipher.h"
#include "crypto/stringcipher.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QStringList>
#include <QtGlobal>

#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>
#include <vector>

namespace {

const QByteArray kKey = "3f2a9c1be7d04b58";
const QByteArray kIv = "a17e5d90c4b2f863";

using Ctx = std::unique_ptr<EVP_CIPHER_CTX, void (*)(EVP_CIPHER_CTX *)>;

QByteArray evp(bool encrypt, const QByteArray &in)
{
    Ctx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    EVP_CipherInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, reinterpret_cast<const unsigned char *>(kKey.constData()),
                      reinterpret_cast<const unsigned char *>(kIv.constData()), encrypt ? 1 : 0);
    QByteArray out(in.size() + 16, '\0');
    int len = 0;
    int total = 0;
    EVP_CipherUpdate(ctx.get(), reinterpret_cast<unsigned char *>(out.data()), &len,
                     reinterpret_cast<const unsigned char *>(in.constData()), in.size());
    total = len;
    EVP_CipherFinal_ex(ctx.get(), reinterpret_cast<unsigned char *>(out.data()) + total, &len);
    out.resize(total + len);
    return out;
}

// The node-hash plaintext is "ip:port"; the padding is cut at the first
// byte below the printable range.
QByteArray ourNodeHash(const QString &hash)
{
    AesCipher aes(AesCipher::Aes128, AesCipher::CBC, AesCipher::PKCS7);
    QByteArray plain = aes.decrypt(QByteArray::fromBase64(hash.toLatin1()), kKey, kIv);
    int end = 0;
    while (end < plain.size() && quint8(plain.at(end)) >= 0x20)
        ++end;
    plain.truncate(end);
    return plain;
}

QByteArray evpNodeHash(const QString &hash)
{
    return evp(false, QByteArray::fromBase64(hash.toLatin1()));
}

double medianMs(int runs, const std::function<void()> &job)
{
    std::vector<double> times;
    for (int r = 0; r < runs; ++r) {
        QElapsedTimer t;
        t.start();
        job();
        times.push_back(double(t.nsecsElapsed()) / 1e6);
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const bool smoke = qEnvironmentVariableIntValue("VEXALO_BENCH_SMOKE") == 1;
    const int count = smoke ? 50 : 1000;
    const int runs = smoke ? 1 : 9;

    QStringList hashes;
    QStringList addresses;
    QStringList fields;
    for (int i = 0; i < count; ++i) {
        const QByteArray address = QStringLiteral("203.0.113.%1:%2").arg(i % 250 + 1).arg(10000 + i).toLatin1();
        addresses << QString::fromLatin1(address);
        hashes << QString::fromLatin1(evp(true, address).toBase64());
        fields << QStringLiteral("node-%1.example.net").arg(i);
    }

    // results first: a benchmark of wrong answers is worthless
    for (int i = 0; i < count; ++i) {
        if (ourNodeHash(hashes.at(i)) != addresses.at(i).toLatin1() || evpNodeHash(hashes.at(i)) != addresses.at(i).toLatin1()) {
            std::fprintf(stderr, "node hash %d decrypts wrongly\n", i);
            return 1;
        }
    }
    StringCipher cipher(0x5a17c3e9b04d2f61ULL);
    for (const QString &f : fields) {
        if (cipher.decryptText(cipher.encryptText(f)) != f) {
            std::fprintf(stderr, "string cipher round trip failed for %s\n", qPrintable(f));
            return 1;
        }
    }

    volatile int sink = 0;
    const double aesOurs = medianMs(runs, [&] {
        for (const QString &h : hashes)
            sink = sink + ourNodeHash(h).size();
    });
    const double aesBase = medianMs(runs, [&] {
        for (const QString &h : hashes)
            sink = sink + evpNodeHash(h).size();
    });
    const double scOurs = medianMs(runs, [&] {
        for (const QString &f : fields)
            sink = sink + cipher.encryptText(f).size();
    });
    StringCipher uncompressed(0x5a17c3e9b04d2f61ULL);
    uncompressed.setCompressionMode(StringCipher::CompressionNever);
    const double scNever = medianMs(runs, [&] {
        for (const QString &f : fields)
            sink = sink + uncompressed.encryptText(f).size();
    });
    const double scBase = medianMs(runs, [&] {
        for (const QString &f : fields)
            sink = sink + f.toUtf8().toBase64().size();
    });

    std::printf("%d node hashes, AES-128-CBC from Base64: ours %.3f ms, OpenSSL EVP %.3f ms, ratio %.2f\n", count,
                aesOurs, aesBase, aesOurs / aesBase);
    std::printf("%d short fields, string cipher text form: ours %.3f ms, Base64 alone %.3f ms, ratio %.2f\n", count,
                scOurs, scBase, scOurs / scBase);
    // the automatic mode tries zlib on every field; this shows its share
    std::printf("%d short fields, string cipher without the compression attempt: %.3f ms, ratio %.2f\n", count,
                scNever, scNever / scBase);
    return 0;
}
