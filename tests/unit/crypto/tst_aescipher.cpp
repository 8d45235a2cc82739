/*
 * Checks AesCipher, built from a key-size level, a block mode and a padding rule, against fixed
 * known-answer rows and against OpenSSL's EVP ciphers used as a reference. The local padded()
 * reproduces the cipher's padding, so the reference can run with its own padding off and still see
 * the same bytes. evpCipher() maps a level and a mode to an EVP cipher. Further cases cover PKCS#7
 * at edge sizes, partial last pieces in the stream modes, and bad arguments that must give an
 * empty result without spoiling the instance. The last case covers out-of-range level and padding
 * values.
 */
#include <QtTest>

#include "crypto/aescipher.h"

#include <openssl/evp.h>

#include <memory>
#include <random>

namespace {

QByteArray hex(const char *text)
{
    // Turns the hex literals below into raw bytes, two digits per byte, so a 32-digit literal
    // gives one 16-byte block.
    return QByteArray::fromHex(QByteArray(text));
}

// Four 16-byte blocks, 64 bytes in all. The mode rows use them whole; the partial-block and
// failure tests use them cut short.
const char *kSp80038aPlain = "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
                             "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710";
const char *kSp80038aIv = "000102030405060708090a0b0c0d0e0f";
const char *kKey128 = "2b7e151628aed2a6abf7158809cf4f3c";

// The padding rules the cipher applies before the mode, written out again
// here so that the reference sees exactly the bytes it is meant to.
QByteArray padded(const QByteArray &data, int padding)
{
    // n is the number of bytes up to the next multiple of 16: 13 bytes give n = 3, while 16 or 0
    // bytes give n = 0.
    const int n = (16 - data.size() % 16) % 16;
    QByteArray out = data;
    if (padding == AesCipher::PKCS7) {
        // PKCS#7 always adds something. An aligned input gets a whole block of sixteen 0x10 bytes,
        // and 13 bytes get three 0x03 bytes.
        const int count = n == 0 ? 16 : n;
        out.append(count, char(count));
    } else if (padding == AesCipher::ISO7816) {
        // ISO 7816 padding adds 0x80 and then zeros, and only when the input is not aligned: 13
        // bytes get 80 00 00, while 16 bytes get nothing.
        if (n > 0) {
            out.append(char(0x80));
            out.append(n - 1, '\0');
        }
    } else {
        // Every other value, ZeroPadding included, fills with zeros up to the boundary, so aligned
        // input is left as it is.
        out.append(n, '\0');
    }
    return out;
}

const EVP_CIPHER *evpCipher(int level, int mode)
{
    // Rows follow the level values 0 to 2 and columns the mode values 0 to 3 in the order ECB,
    // CBC, CFB, OFB. Callers pass AesCipher's values straight in as indices, so those enums must
    // keep this order.
    static const EVP_CIPHER *(*const table[3][4])() = {
        {EVP_aes_128_ecb, EVP_aes_128_cbc, EVP_aes_128_cfb128, EVP_aes_128_ofb},
        {EVP_aes_192_ecb, EVP_aes_192_cbc, EVP_aes_192_cfb128, EVP_aes_192_ofb},
        {EVP_aes_256_ecb, EVP_aes_256_cbc, EVP_aes_256_cfb128, EVP_aes_256_ofb},
    };
    return table[level][mode]();
}

// OpenSSL's EVP without its own padding: the reference for every mode.
QByteArray openssl(bool encrypt, int level, int mode, const QByteArray &data, const QByteArray &key,
                   const QByteArray &iv)
{
    // The unique_ptr frees the context through EVP_CIPHER_CTX_free when the function returns.
    std::unique_ptr<EVP_CIPHER_CTX, void (*)(EVP_CIPHER_CTX *)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    const auto *k = reinterpret_cast<const unsigned char *>(key.constData());
    // ECB takes no vector, so a null one is passed. The other modes read the vector, which the
    // callers here give as 16 bytes.
    const auto *v = mode == AesCipher::ECB ? nullptr : reinterpret_cast<const unsigned char *>(iv.constData());
    if (EVP_CipherInit_ex(ctx.get(), evpCipher(level, mode), nullptr, k, v, encrypt ? 1 : 0) != 1)
        qFatal("EVP_CipherInit_ex failed");
    // With padding off, EVP neither adds nor strips bytes. ECB and CBC input must already be a
    // multiple of 16, which padded() ensures, while CFB and OFB accept any length.
    EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
    // Room for the input plus two spare blocks; the array is cut to the real total at the end.
    QByteArray out(data.size() + 32, '\0');
    int len = 0;
    int total = 0;
    if (EVP_CipherUpdate(ctx.get(), reinterpret_cast<unsigned char *>(out.data()), &len,
                         reinterpret_cast<const unsigned char *>(data.constData()), data.size()) != 1)
        qFatal("EVP_CipherUpdate failed");
    total = len;
    // Final writes after the bytes that Update produced, hence the offset by total.
    if (EVP_CipherFinal_ex(ctx.get(), reinterpret_cast<unsigned char *>(out.data()) + total, &len) != 1)
        qFatal("EVP_CipherFinal_ex failed");
    total += len;
    out.resize(total);
    return out;
}

} // namespace

// QtTest runs each private slot as one test. A _data slot fills the rows that the slot of the same
// name fetches.
class TestAesCipher : public QObject
{
    Q_OBJECT
private slots:
    void fips197Blocks_data();
    void fips197Blocks();
    void sp80038a_data();
    void sp80038a();
    void emptyInputCbcPkcs7();
    void fullBlockPkcs7AddsBlock();
    void timestampTokenSize();
    void againstOpenSsl();
    void streamModesDecryptPartialBlock();
    void orderlyFailures_data();
    void orderlyFailures();
    void unknownLevelAndPaddingFallBack();
};

void TestAesCipher::fips197Blocks_data()
{
    QTest::addColumn<int>("level");
    QTest::addColumn<QByteArray>("key");
    QTest::addColumn<QByteArray>("cipher");
    QTest::newRow("AES-128") << int(AesCipher::Aes128) << hex("000102030405060708090a0b0c0d0e0f")
                             << hex("69c4e0d86a7b0430d8cdb78070b4c55a");
    QTest::newRow("AES-192") << int(AesCipher::Aes192) << hex("000102030405060708090a0b0c0d0e0f1011121314151617")
                             << hex("dda97ca4864cdfe06eaf70a0ec0d7191");
    QTest::newRow("AES-256") << int(AesCipher::Aes256)
                             << hex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f")
                             << hex("8ea2b7ca516745bfeafc49904b496089");
}

void TestAesCipher::fips197Blocks()
{
    QFETCH(int, level);
    QFETCH(QByteArray, key);
    QFETCH(QByteArray, cipher);
    // One 16-byte block under each key size. ZeroPadding adds nothing to an aligned block, so the
    // output must be exactly the row's 16 bytes, and decryption must return the input unchanged.
    const QByteArray plain = hex("00112233445566778899aabbccddeeff");
    AesCipher aes(level, AesCipher::ECB, AesCipher::ZeroPadding);
    QCOMPARE(aes.encrypt(plain, key).toHex(), cipher.toHex());
    QCOMPARE(aes.decrypt(cipher, key).toHex(), plain.toHex());
}

void TestAesCipher::sp80038a_data()
{
    QTest::addColumn<int>("level");
    QTest::addColumn<int>("mode");
    QTest::addColumn<QByteArray>("key");
    QTest::addColumn<QByteArray>("cipher");
    QTest::newRow("ECB-AES128") << int(AesCipher::Aes128) << int(AesCipher::ECB) << hex(kKey128)
                                << hex("3ad77bb40d7a3660a89ecaf32466ef97f5d3d58503b9699de785895a96fdbaaf"
                                       "43b1cd7f598ece23881b00e3ed0306887b0c785e27e8ad3f8223207104725dd4");
    QTest::newRow("ECB-AES192") << int(AesCipher::Aes192) << int(AesCipher::ECB)
                                << hex("8e73b0f7da0e6452c810f32b809079e562f8ead2522c6b7b")
                                << hex("bd334f1d6e45f25ff712a214571fa5cc974104846d0ad3ad7734ecb3ecee4eef"
                                       "ef7afd2270e2e60adce0ba2face6444e9a4b41ba738d6c72fb16691603c18e0e");
    QTest::newRow("CBC-AES128") << int(AesCipher::Aes128) << int(AesCipher::CBC) << hex(kKey128)
                                << hex("7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2"
                                       "73bed6b8e3c1743b7116e69e222295163ff1caa1681fac09120eca307586e1a7");
    QTest::newRow("CBC-AES256") << int(AesCipher::Aes256) << int(AesCipher::CBC)
                                << hex("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4")
                                << hex("f58c4c04d6e5f1ba779eabfb5f7bfbd69cfc4e967edb808d679f777bc6702c7d"
                                       "39f23369a9d9bacfa530e26304231461b2eb05e2c39be9fcda6c19078c6a9d1b");
    QTest::newRow("CFB128-AES128") << int(AesCipher::Aes128) << int(AesCipher::CFB) << hex(kKey128)
                                   << hex("3b3fd92eb72dad20333449f8e83cfb4ac8a64537a0b3a93fcde3cdad9f1ce58b"
                                          "26751f67a3cbb140b1808cf187a4f4dfc04b05357c5d1c0eeac4c66f9ff7f2e6");
    QTest::newRow("OFB-AES128") << int(AesCipher::Aes128) << int(AesCipher::OFB) << hex(kKey128)
                                << hex("3b3fd92eb72dad20333449f8e83cfb4a7789508d16918f03f53c52dac54ed825"
                                       "9740051e9c5fecf64344f7a82260edcc304c6528f659c77866a510d9c1d6ae5e");
}

void TestAesCipher::sp80038a()
{
    QFETCH(int, level);
    QFETCH(int, mode);
    QFETCH(QByteArray, key);
    QFETCH(QByteArray, cipher);
    // The 64-byte input is aligned, so ZeroPadding adds nothing and each mode must reproduce the
    // row's 64 bytes exactly. The same vector is passed for every row.
    const QByteArray plain = hex(kSp80038aPlain);
    const QByteArray iv = hex(kSp80038aIv);
    AesCipher aes(level, mode, AesCipher::ZeroPadding);
    QCOMPARE(aes.encrypt(plain, key, iv).toHex(), cipher.toHex());
    QCOMPARE(aes.decrypt(cipher, key, iv).toHex(), plain.toHex());
}

void TestAesCipher::emptyInputCbcPkcs7()
{
    const QByteArray key = hex(kKey128);
    const QByteArray iv = hex("f0e1d2c3b4a5968778695a4b3c2d1e0f");
    AesCipher aes(AesCipher::Aes128, AesCipher::CBC, AesCipher::PKCS7);
    const QByteArray out = aes.encrypt(QByteArray(), key, iv);
    // PKCS#7 turns empty input into one block of sixteen 0x10 bytes.
    QCOMPARE(out.size(), 16);
    // one block: the cipher of sixteen 0x10 bytes XOR the vector
    QByteArray block(16, char(0x10));
    for (int i = 0; i < 16; ++i)
        block[i] = char(block[i] ^ iv[i]);
    // In CBC the first block is the block cipher of plaintext XOR vector. ECB over the XORed
    // block, with level 0 meaning AES-128, therefore gives the expected bytes.
    QCOMPARE(out.toHex(), openssl(true, 0, AesCipher::ECB, block, key, QByteArray()).toHex());
    // The padding block is not stripped, so all sixteen 0x10 bytes come back.
    QCOMPARE(aes.decrypt(out, key, iv), QByteArray(16, char(0x10)));
}

void TestAesCipher::fullBlockPkcs7AddsBlock()
{
    const QByteArray key = hex(kKey128);
    const QByteArray iv = hex(kSp80038aIv);
    const QByteArray plain = "sixteen bytes!!!";
    AesCipher aes(AesCipher::Aes128, AesCipher::CBC, AesCipher::PKCS7);
    const QByteArray out = aes.encrypt(plain, key, iv);
    // Sixteen bytes are already aligned, yet PKCS#7 appends a whole block of 0x10 bytes, giving
    // 32.
    QCOMPARE(out.size(), 32);
    // decryption keeps the padding
    QCOMPARE(aes.decrypt(out, key, iv), plain + QByteArray(16, char(16)));
}

void TestAesCipher::timestampTokenSize()
{
    AesCipher aes(AesCipher::Aes128, AesCipher::CBC, AesCipher::PKCS7);
    // The text is 13 characters long; the key and the vector are 16-character strings used as 16
    // raw bytes each.
    const QByteArray out = aes.encrypt("1765700000123", "0123456789abcdef", "fedcba9876543210");
    // 13 bytes plus three 0x03 padding bytes make one 16-byte block.
    QCOMPARE(out.size(), 16);
    // Base64 turns every 3 bytes into 4 characters and pads the last group. 16 bytes need six
    // groups, which is 24 characters.
    QCOMPARE(out.toBase64().size(), 24);
}

void TestAesCipher::againstOpenSsl()
{
    // A fixed seed makes every run draw the same cases, so a failure reported by its label can be
    // reproduced.
    std::mt19937 rng(20251214);
    auto bytes = [&rng](int n) {
        QByteArray b(n, '\0');
        for (char &c : b)
            c = char(rng() & 0xff);
        return b;
    };
    for (int round = 0; round < 600; ++round) {
        const int level = int(rng() % 3);
        const int mode = int(rng() % 4);
        const int padding = int(rng() % 3);
        // The first 101 rounds take every length from 0 to 100 once, which covers empty input and
        // each offset within a block. Later rounds draw lengths from the same range.
        const int length = round < 101 ? round : int(rng() % 101);
        // Key length follows from the level: 0 gives 16 bytes, 1 gives 24 and 2 gives 32.
        const QByteArray key = bytes(16 + 8 * level);
        const QByteArray iv = bytes(16);
        const QByteArray plain = bytes(length);
        // The reference enciphers bytes that are already padded, so a mismatch points at the mode
        // or the key rather than at the padding.
        const QByteArray expected = openssl(true, level, mode, padded(plain, padding), key, iv);

        AesCipher aes(level, mode, padding);
        const QByteArray ours = aes.encrypt(plain, key, iv);
        const QByteArray label = QStringLiteral("level %1 mode %2 padding %3 length %4")
                                     .arg(level).arg(mode).arg(padding).arg(length).toLatin1();
        QVERIFY2(ours == expected, label.constData());
        // Decryption keeps the padding, so it must return the padded input, not the original.
        QVERIFY2(aes.decrypt(ours, key, iv) == padded(plain, padding), label.constData());
    }
}

void TestAesCipher::streamModesDecryptPartialBlock()
{
    // CFB and OFB work as stream ciphers: a short last piece decrypts to as
    // many bytes as it has.
    const QByteArray key = hex(kKey128);
    const QByteArray iv = hex(kSp80038aIv);
    // 37 bytes are two whole blocks and a 5-byte remainder, which the stream modes must decrypt to
    // 5 bytes.
    const QByteArray cipher = hex(kSp80038aPlain).left(37);
    for (int mode : {int(AesCipher::CFB), int(AesCipher::OFB)}) {
        AesCipher aes(AesCipher::Aes128, mode, AesCipher::ZeroPadding);
        // The reference runs with padding off, so it returns 37 bytes as well.
        QCOMPARE(aes.decrypt(cipher, key, iv).toHex(), openssl(false, 0, mode, cipher, key, iv).toHex());
    }
}

void TestAesCipher::orderlyFailures_data()
{
    QTest::addColumn<int>("mode");
    QTest::addColumn<QByteArray>("key");
    QTest::addColumn<QByteArray>("iv");
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<bool>("encrypt");
    const QByteArray key = hex(kKey128);
    const QByteArray iv = hex(kSp80038aIv);
    // Two aligned blocks, so in each row only the key, the vector or the mode can cause the
    // failure.
    const QByteArray block = hex(kSp80038aPlain).left(32);
    for (int mode : {int(AesCipher::CBC), int(AesCipher::CFB), int(AesCipher::OFB)}) {
        for (bool enc : {true, false}) {
            const char *dir = enc ? "encrypt" : "decrypt";
            // CBC, CFB and OFB each need a 16-byte vector in both directions. A vector one byte
            // short, one byte too long or missing must be refused.
            QTest::addRow("mode %d %s, 15-byte iv", mode, dir) << mode << key << iv.left(15) << block << enc;
            QTest::addRow("mode %d %s, 17-byte iv", mode, dir) << mode << key << iv + "x" << block << enc;
            QTest::addRow("mode %d %s, no iv", mode, dir) << mode << key << QByteArray() << block << enc;
        }
    }
    // Mode values outside ECB to OFB. The key and the vector are valid, so the mode alone causes
    // the failure.
    for (int mode : {4, -1, 100}) {
        QTest::addRow("unknown mode %d encrypt", mode) << mode << key << iv << block << true;
        QTest::addRow("unknown mode %d decrypt", mode) << mode << key << iv << block << false;
    }
    // Block-mode ciphertext must be a multiple of 16 bytes, and 17, 31 and 1 are not.
    QTest::newRow("ECB decrypt 17 bytes") << int(AesCipher::ECB) << key << QByteArray() << block.left(17) << false;
    QTest::newRow("CBC decrypt 31 bytes") << int(AesCipher::CBC) << key << iv << block.left(31) << false;
    QTest::newRow("CBC decrypt 1 byte") << int(AesCipher::CBC) << key << iv << block.left(1) << false;
    // AES-128 needs exactly 16 key bytes, so 15 and 17 bytes are refused.
    QTest::newRow("15-byte key encrypt") << int(AesCipher::CBC) << key.left(15) << iv << block << true;
    QTest::newRow("17-byte key decrypt") << int(AesCipher::CBC) << key + "k" << iv << block << false;
}

void TestAesCipher::orderlyFailures()
{
    QFETCH(int, mode);
    QFETCH(QByteArray, key);
    QFETCH(QByteArray, iv);
    QFETCH(QByteArray, data);
    QFETCH(bool, encrypt);
    AesCipher aes(AesCipher::Aes128, mode, AesCipher::PKCS7);
    const QByteArray out = encrypt ? aes.encrypt(data, key, iv) : aes.decrypt(data, key, iv);
    // A refused call gives an empty array, never partial output.
    QVERIFY(out.isEmpty());
    // the same instance still works with good arguments afterwards
    if (mode >= AesCipher::ECB && mode <= AesCipher::OFB) {
        const QByteArray goodKey = hex(kKey128);
        const QByteArray goodIv = hex(kSp80038aIv);
        // "abc" is padded to one block, and decryption keeps the PKCS#7 padding, so only the first
        // 3 bytes are compared.
        QCOMPARE(aes.decrypt(aes.encrypt("abc", goodKey, goodIv), goodKey, goodIv).left(3), QByteArray("abc"));
    }
}

void TestAesCipher::unknownLevelAndPaddingFallBack()
{
    const QByteArray key = hex(kKey128);
    const QByteArray iv = hex(kSp80038aIv);
    AesCipher reference(AesCipher::Aes128, AesCipher::CBC, AesCipher::ZeroPadding);
    // Level 7 and padding 9 are out of range; the checks below show that they act as AES-128 and
    // zero padding.
    AesCipher odd(7, AesCipher::CBC, 9);
    // keyLength() reports 16 bytes, the key size of AES-128.
    QCOMPARE(odd.keyLength(), 16);
    QCOMPARE(odd.encrypt("hello", key, iv).toHex(), reference.encrypt("hello", key, iv).toHex());
    // Zero padding fills "hello" up to 16 bytes with 11 zeros, and decryption keeps them.
    QCOMPARE(reference.decrypt(odd.encrypt("hello", key, iv), key, iv), QByteArray("hello") + QByteArray(11, '\0'));
}

QTEST_APPLESS_MAIN(TestAesCipher)
#include "tst_aescipher.moc"
