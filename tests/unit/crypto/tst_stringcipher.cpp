/*
 * Tests StringCipher, which seals bytes or text under a 64-bit key into a versioned form. Byte 0
 * holds the version 3, byte 1 holds flags for compression and the integrity check, and the body
 * follows. Round trips, the error codes from lastError() and the detection of flipped bits and
 * wrong keys are checked within the process. Two tests run a separate Python reference tool over
 * JSON jobs, in both directions, so that two implementations fix the format. The last tests read
 * keys from AppSettings and check how the text of a key setting is parsed.
 */
#include <QtTest>

#include "core/appsettings.h"
#include "crypto/stringcipher.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>

namespace {

// The key used wherever one is needed; the wrong-key test derives its second key from this one by
// XOR.
constexpr quint64 kKey = 0x0123456789abcdefULL;

// 64 bits do not fit a JSON number exactly: the key travels as text.
QString keyText()
{
    // QString::number writes the unsigned value in decimal, with no sign or prefix.
    return QString::number(kKey);
}

QByteArray allBytes()
{
    // Every byte value from 0 to 255 once, including NUL and bytes that are not valid UTF-8, so
    // the input is treated as raw bytes.
    QByteArray b;
    for (int i = 0; i < 256; ++i)
        b.append(char(i));
    return b;
}

QByteArray repetitive()
{
    // A 24-character piece repeated 200 times, 4800 bytes, repetitive enough that the default mode
    // compresses it.
    return QByteArray("node-17.example.net:443;").repeated(200);
}

const char *compressName(int mode)
{
    // Indexed by the CompressionMode value cast from a loop counter, so this order must match that
    // enum. The strings are the names the reference tool receives.
    static const char *names[] = {"auto", "always", "never"};
    return names[mode];
}

const char *integrityName(int mode)
{
    // The same holds for IntegrityMode: 0 is none, 1 is crc16 and 2 is sha1.
    static const char *names[] = {"none", "crc16", "sha1"};
    return names[mode];
}

// Runs the independent Python reference over a list of jobs.
QJsonArray runReference(const QJsonArray &jobs)
{
    const QString tool = QStringLiteral(VEXALO_SOURCE_DIR_PATH "/tests/tools/stringcipher-ref.py");
    QProcess p;
    // The whole job list goes in as one compact JSON array on standard input. The tool answers
    // with one JSON array on standard output, and the callers read it by index, one result per
    // job.
    p.start(QStringLiteral(VEXALO_PYTHON3), {tool});
    if (!p.waitForStarted(60000))
        qFatal("cannot start %s", qPrintable(tool));
    p.write(QJsonDocument(jobs).toJson(QJsonDocument::Compact));
    // Closing the write channel signals the end of input, which a tool reading all of stdin waits
    // for before it can finish.
    p.closeWriteChannel();
    // Allows 60 s to start and 30 s to run. Any failure or non-zero exit ends the whole test run
    // through qFatal, which prints the tool's standard error.
    if (!p.waitForFinished(30000) || p.exitCode() != 0)
        qFatal("reference failed: %s", p.readAllStandardError().constData());
    return QJsonDocument::fromJson(p.readAllStandardOutput()).array();
}

} // namespace

class TestStringCipher : public QObject
{
    Q_OBJECT
private slots:
    void roundTrip_data();
    void roundTrip();
    void emptyPlaintextIsFiveBytes();
    void sameTextTwiceDiffers();
    void textForms();
    void decryptErrors_data();
    void decryptErrors();
    void shortInputAfterSuccessIsAnError();
    void everyBodyBitFlipIsCaught();
    void wrongKeyIsCaught();
    void noKeySet();
    void referenceDecryptsOurs();
    void weDecryptReference();
    void keysFromSettings();
    void keySettingText_data();
    void keySettingText();
};

void TestStringCipher::roundTrip_data()
{
    QTest::addColumn<QByteArray>("plain");
    QTest::addColumn<bool>("compressed");
    QTest::newRow("empty") << QByteArray() << false;
    QTest::newRow("short") << QByteArray("10.0.0.1") << false;
    // Under the default mode only the repetitive input is expected to be compressed. The short,
    // UTF-8 and binary inputs stay uncompressed.
    QTest::newRow("long repetitive") << repetitive() << true;
    QTest::newRow("utf-8") << QStringLiteral("加速器 — ünïcödé ✓").toUtf8() << false;
    QTest::newRow("binary") << allBytes() << false;
}

void TestStringCipher::roundTrip()
{
    QFETCH(QByteArray, plain);
    QFETCH(bool, compressed);
    StringCipher cipher(kKey);
    const QByteArray sealed = cipher.encryptBytes(plain);
    QCOMPARE(cipher.lastError(), StringCipher::ErrorNone);
    // Byte 0 is the version, 3. In byte 1, bit 0x01 marks compression, and bit 0x02, the checksum,
    // is set in every default sealing.
    QCOMPARE(sealed.at(0), char(3));
    QCOMPARE(bool(sealed.at(1) & 0x01), compressed);
    QVERIFY(sealed.at(1) & 0x02);
    if (compressed)
        QVERIFY(sealed.size() < plain.size());
    // A fresh instance decrypts, so nothing from the encrypting instance is needed except the key.
    StringCipher other(kKey);
    QCOMPARE(other.decryptBytes(sealed), plain);
    QCOMPARE(other.lastError(), StringCipher::ErrorNone);
}

void TestStringCipher::emptyPlaintextIsFiveBytes()
{
    StringCipher cipher(kKey);
    const QByteArray sealed = cipher.encryptBytes(QByteArray());
    // Empty input gives five bytes. After the header bytes 03 02, which show the checksum alone,
    // three body bytes remain for the random byte and the checksum.
    QCOMPARE(sealed.size(), 5);
    QCOMPARE(sealed.left(2), QByteArray::fromHex("0302"));
    QCOMPARE(cipher.decryptBytes(sealed), QByteArray());
    QCOMPARE(cipher.lastError(), StringCipher::ErrorNone);
}

void TestStringCipher::sameTextTwiceDiffers()
{
    // the random first byte changes the whole chained body; with 256 values a
    // few tries make a repeat of all of them practically impossible
    StringCipher cipher(kKey);
    QSet<QByteArray> seen;
    // Each sealing must still decrypt. The set counts distinct results, and the test passes as
    // long as the eight are not all the same.
    for (int i = 0; i < 8; ++i) {
        const QByteArray sealed = cipher.encryptBytes("same text");
        QCOMPARE(cipher.decryptBytes(sealed), QByteArray("same text"));
        seen.insert(sealed);
    }
    QVERIFY(seen.size() > 1);
}

void TestStringCipher::textForms()
{
    StringCipher cipher(kKey);
    const QString text = QStringLiteral("pass wörd 密码");
    const QString sealed = cipher.encryptText(text);
    // The output must be strict Base64 of a non-empty sealing.
    QVERIFY(!QByteArray::fromBase64(sealed.toLatin1(), QByteArray::AbortOnBase64DecodingErrors).isEmpty());
    QCOMPARE(cipher.decryptText(sealed), text);
    // not Base64 at all: whatever decoding yields fails a check
    QTest::ignoreMessage(QtWarningMsg, "Unknown cipher text version.");
    // The decoded bytes fail the version check, so the call gives an empty string and a warning.
    QCOMPARE(cipher.decryptText(QStringLiteral("**not base64**")), QString());
    QVERIFY(cipher.lastError() != StringCipher::ErrorNone);
}

void TestStringCipher::decryptErrors_data()
{
    QTest::addColumn<QByteArray>("cipher");
    QTest::addColumn<int>("error");
    QTest::addColumn<QString>("warning");
    StringCipher cipher(kKey);
    const QByteArray good = cipher.encryptBytes("some stored value");
    QByteArray v2 = good;
    // The same sealing with the version byte set to 2 is refused with its own error and a warning.
    // The integrity errors below log nothing.
    v2[0] = 2;
    QTest::newRow("version 2") << v2 << int(StringCipher::ErrorUnknownVersion)
                               << QStringLiteral("Unknown cipher text version.");
    QByteArray flipped = good;
    // Flipping one bit of the last byte breaks the check.
    flipped[good.size() - 1] = char(flipped[good.size() - 1] ^ 0x10);
    QTest::newRow("flipped bit in the payload") << flipped << int(StringCipher::ErrorIntegrityFailed) << QString();
    // Three bytes keep the header but leave too little room for the checksum.
    QTest::newRow("checksum cut short") << good.left(3) << int(StringCipher::ErrorIntegrityFailed) << QString();
    // Inputs of 0, 1 or 2 bytes carry no body and are reported as integrity failures. No version
    // warning is given, even when the version byte is absent.
    QTest::newRow("empty") << QByteArray() << int(StringCipher::ErrorIntegrityFailed) << QString();
    QTest::newRow("one byte") << QByteArray(1, 3) << int(StringCipher::ErrorIntegrityFailed) << QString();
    QTest::newRow("two bytes") << QByteArray::fromHex("0302") << int(StringCipher::ErrorIntegrityFailed) << QString();
    // SHA-1 flag with a body too short to hold a digest
    QTest::newRow("hash too short") << QByteArray::fromHex("030411223344") << int(StringCipher::ErrorIntegrityFailed)
                                    << QString();
}

void TestStringCipher::decryptErrors()
{
    QFETCH(QByteArray, cipher);
    QFETCH(int, error);
    QFETCH(QString, warning);
    StringCipher c(kKey);
    // Only the version row expects a warning, and QtTest fails that row if the ignored message is
    // never logged.
    if (!warning.isEmpty())
        QTest::ignoreMessage(QtWarningMsg, qPrintable(warning));
    QCOMPARE(c.decryptBytes(cipher), QByteArray());
    QCOMPARE(int(c.lastError()), error);
}

void TestStringCipher::shortInputAfterSuccessIsAnError()
{
    StringCipher c(kKey);
    QCOMPARE(c.decryptBytes(c.encryptBytes("ok")), QByteArray("ok"));
    QCOMPARE(c.lastError(), StringCipher::ErrorNone);
    // The short input must set an error again, not leave the ErrorNone from the previous call.
    QCOMPARE(c.decryptBytes("\x03\x02"), QByteArray());
    QVERIFY(c.lastError() != StringCipher::ErrorNone);
}

void TestStringCipher::everyBodyBitFlipIsCaught()
{
    // Flipping a ciphertext bit disturbs two neighbouring body bytes in the
    // same bit: a burst the CRC-16 always detects.
    for (int integrity : {int(StringCipher::IntegrityChecksum), int(StringCipher::IntegrityHash)}) {
        StringCipher c(kKey);
        c.setIntegrityMode(StringCipher::IntegrityMode(integrity));
        const QByteArray good = c.encryptBytes("203.0.113.7|8443|node");
        // Starts at byte 2, so every bit after the version and flags bytes is flipped in turn.
        for (int byte = 2; byte < good.size(); ++byte) {
            for (int bit = 0; bit < 8; ++bit) {
                QByteArray bad = good;
                bad[byte] = char(bad[byte] ^ (1 << bit));
                QCOMPARE(c.decryptBytes(bad), QByteArray());
                QCOMPARE(c.lastError(), StringCipher::ErrorIntegrityFailed);
            }
        }
    }
}

void TestStringCipher::wrongKeyIsCaught()
{
    // Under a wrong key the body is XORed with the fixed key difference, so
    // whether the checksum still matches depends only on the keys and the
    // length: these cases are fixed, not chance.
    for (const QByteArray &plain : {QByteArray("x"), QByteArray("198.51.100.20"), repetitive(), allBytes()}) {
        StringCipher writer(kKey);
        // The reader's key differs from the writer's by a fixed XOR mask, so each case comes out
        // the same on every run.
        StringCipher reader(kKey ^ 0x00ff000000000100ULL);
        QCOMPARE(reader.decryptBytes(writer.encryptBytes(plain)), QByteArray());
        QCOMPARE(reader.lastError(), StringCipher::ErrorIntegrityFailed);
    }
}

void TestStringCipher::noKeySet()
{
    // Built without a key, the cipher refuses both directions, logs a warning and sets
    // ErrorNoKeySet.
    StringCipher c;
    QTest::ignoreMessage(QtWarningMsg, "No key set.");
    QCOMPARE(c.encryptBytes("abc"), QByteArray());
    QCOMPARE(c.lastError(), StringCipher::ErrorNoKeySet);
    QTest::ignoreMessage(QtWarningMsg, "No key set.");
    QCOMPARE(c.decryptBytes(QByteArray::fromHex("030200112233")), QByteArray());
    QCOMPARE(c.lastError(), StringCipher::ErrorNoKeySet);
    // a key of 0 is still a key
    c.setKey(0);
    // After setKey(0) the round trip works, so whether a key is set is tracked apart from the
    // key's value.
    QCOMPARE(c.decryptBytes(c.encryptBytes("abc")), QByteArray("abc"));
}

void TestStringCipher::referenceDecryptsOurs()
{
    QList<QByteArray> plains{QByteArray(), "a", "10.0.0.1", repetitive(), allBytes(),
                             QStringLiteral("加速器").toUtf8()};
    QJsonArray jobs;
    QList<QByteArray> sealedAll;
    QList<QPair<int, int>> modes;
    // 3 compression modes times 3 integrity modes times 6 inputs make 54 sealings, and the
    // reference decrypts each one.
    for (int compress = 0; compress < 3; ++compress) {
        for (int integrity = 0; integrity < 3; ++integrity) {
            StringCipher c(kKey);
            c.setCompressionMode(StringCipher::CompressionMode(compress));
            c.setIntegrityMode(StringCipher::IntegrityMode(integrity));
            for (const QByteArray &plain : plains) {
                const QByteArray sealed = c.encryptBytes(plain);
                sealedAll << sealed;
                // The modes are recorded per sealing, so the second pass can ask the reference for
                // the same settings.
                modes << qMakePair(compress, integrity);
                jobs.append(QJsonObject{{"op", "decrypt"},
                                        {"key", keyText()},
                                        {"cipher", QString::fromLatin1(sealed.toHex())}});
            }
        }
    }
    const QJsonArray decrypted = runReference(jobs);
    QCOMPARE(decrypted.size(), sealedAll.size());

    // second pass: the reference enciphers again with the random byte it
    // found; the result must equal ours byte for byte
    QJsonArray again;
    for (int i = 0; i < decrypted.size(); ++i) {
        const QJsonObject r = decrypted.at(i).toObject();
        // The inner loop runs over plains, so job i belongs to input i modulo 6. For example, job
        // 7 is "a" under compression 0 and integrity 1.
        const QByteArray plain = plains.at(i % plains.size());
        QVERIFY2(!r.contains("error"), qPrintable(r.value("error").toString()));
        QCOMPARE(QByteArray::fromHex(r.value("plain").toString().toLatin1()), plain);
        // The reference must read the same flags byte that ours wrote.
        QCOMPARE(r.value("flags").toInt(), int(quint8(sealedAll.at(i).at(1))));
        again.append(QJsonObject{{"op", "encrypt"},
                                 {"key", keyText()},
                                 {"random", r.value("random").toInt()},
                                 {"compress", compressName(modes.at(i).first)},
                                 {"integrity", integrityName(modes.at(i).second)},
                                 {"plain", QString::fromLatin1(plain.toHex())}});
    }
    // A match shows that the random byte, the key, the input and the two modes determine the
    // sealing completely.
    const QJsonArray reencrypted = runReference(again);
    for (int i = 0; i < reencrypted.size(); ++i)
        QCOMPARE(reencrypted.at(i).toObject().value("cipher").toString().toLatin1(), sealedAll.at(i).toHex());
}

void TestStringCipher::weDecryptReference()
{
    const QList<QByteArray> plains{QByteArray(), "a", repetitive(), allBytes()};
    QJsonArray jobs;
    QList<QByteArray> expected;
    for (int compress = 0; compress < 3; ++compress) {
        for (int integrity = 0; integrity < 3; ++integrity) {
            for (int k = 0; k < plains.size(); ++k) {
                // Each job gets a fixed random byte within 0 to 255. For k = 1, integrity 2 and
                // compress 0 the product is 37 × 7 = 259, which & 0xff turns into 3.
                jobs.append(QJsonObject{{"op", "encrypt"},
                                        {"key", keyText()},
                                        {"random", (37 * (k + 3 * integrity + 9 * compress)) & 0xff},
                                        {"compress", compressName(compress)},
                                        {"integrity", integrityName(integrity)},
                                        {"plain", QString::fromLatin1(plains.at(k).toHex())}});
                expected << plains.at(k);
            }
        }
    }
    // 36 sealings come back: 3 × 3 mode pairs times 4 inputs.
    const QJsonArray sealed = runReference(jobs);
    QCOMPARE(sealed.size(), expected.size());
    // One default instance decrypts every sealing whatever flags it carries, so decryption follows
    // the flags byte, not the instance's own modes.
    StringCipher c(kKey);
    for (int i = 0; i < sealed.size(); ++i) {
        const QByteArray bytes = QByteArray::fromHex(sealed.at(i).toObject().value("cipher").toString().toLatin1());
        QCOMPARE(c.decryptBytes(bytes), expected.at(i));
        QCOMPARE(c.lastError(), StringCipher::ErrorNone);
    }
}

void TestStringCipher::keysFromSettings()
{
    bool ok1 = false;
    bool ok2 = false;
    const quint64 nodeKey = StringCipher::keyFromSetting(QStringLiteral("client/nodeDbCipherKey"), &ok1);
    const quint64 passwordKey = StringCipher::keyFromSetting(QStringLiteral("client/passwordCipherKey"), &ok2);
    QVERIFY(ok1 && ok2);
    // Both configured keys must parse, be non-zero and differ, so node data and passwords are
    // sealed under different keys.
    QVERIFY(nodeKey != 0 && passwordKey != 0 && nodeKey != passwordKey);
    // text under one key does not read under the other
    StringCipher nodeCipher(nodeKey);
    StringCipher passwordCipher(passwordKey);
    // Text sealed under the node key must fail the check under the password key and give an empty
    // string.
    QCOMPARE(passwordCipher.decryptText(nodeCipher.encryptText(QStringLiteral("secret"))), QString());
}

void TestStringCipher::keySettingText_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<quint64>("key");
    QTest::newRow("decimal") << "1234567890" << true << quint64(1234567890);
    // A leading zero does not switch to octal: 0123 reads as 123 and 089 as 89.
    QTest::newRow("leading zero is still decimal") << "0123" << true << quint64(123);
    QTest::newRow("leading zero, digits beyond octal") << "089" << true << quint64(89);
    QTest::newRow("zero") << "0" << true << quint64(0);
    // Only a 0x or 0X prefix selects hexadecimal, and the digits after it may start with zeros.
    QTest::newRow("hexadecimal") << "0xc83dfbb530412944" << true << quint64(0xc83dfbb530412944ULL);
    QTest::newRow("hexadecimal, capitals") << "0X37AB1AE4FCF04B95" << true << quint64(0x37ab1ae4fcf04b95ULL);
    QTest::newRow("hexadecimal with leading zero") << "0x0123" << true << quint64(0x123);
    // The full unsigned 64-bit range is accepted. One more, in decimal or in hex, is refused
    // rather than wrapped.
    QTest::newRow("largest") << "18446744073709551615" << true << quint64(0xffffffffffffffffULL);
    // Blanks around the number are trimmed, but a blank between the prefix and the digits is
    // refused.
    QTest::newRow("surrounding blanks") << "  42 " << true << quint64(42);
    QTest::newRow("too large") << "18446744073709551616" << false << quint64(0);
    QTest::newRow("hexadecimal too large") << "0x10000000000000000" << false << quint64(0);
    // Hex digits need the prefix. Signs, an 0o prefix, trailing text, an empty value and a doubled
    // prefix are all refused.
    QTest::newRow("hexadecimal digits without prefix") << "c83dfbb530412944" << false << quint64(0);
    QTest::newRow("prefix only") << "0x" << false << quint64(0);
    QTest::newRow("negative") << "-1" << false << quint64(0);
    QTest::newRow("empty") << "" << false << quint64(0);
    QTest::newRow("trailing text") << "42abc" << false << quint64(0);
    QTest::newRow("octal prefix") << "0o17" << false << quint64(0);
    QTest::newRow("plus sign") << "+5" << false << quint64(0);
    QTest::newRow("prefix twice") << "0x0x12" << false << quint64(0);
    QTest::newRow("blank inside") << "0x 12" << false << quint64(0);
}

// The key settings as written in an INI file: "0x" hexadecimal, everything
// else decimal, never octal.
void TestStringCipher::keySettingText()
{
    QFETCH(QString, text);
    QFETCH(bool, valid);
    QFETCH(quint64, key);
    const QString setting = QStringLiteral("client/passwordCipherKey");
    AppSettings &settings = AppSettings::instance();
    // The setting's value is saved so that later rows and tests see the original.
    const QVariant saved = settings.value(setting);
    settings.set(setting, text);
    // Only invalid text logs the warning, and the row fails if an expected warning is not logged.
    if (!valid)
        QTest::ignoreMessage(QtWarningMsg, "setting client/passwordCipherKey is not a 64-bit key");
    // ok starts as the opposite of the expected result, so the comparison proves that
    // keyFromSetting writes it in both cases.
    bool ok = !valid;
    const quint64 read = StringCipher::keyFromSetting(setting, &ok);
    // Restored before the checks, because a failing QCOMPARE returns at once and would skip a
    // restore placed after it.
    settings.set(setting, saved);
    QCOMPARE(ok, valid);
    // Invalid text yields 0 along with ok set to false.
    QCOMPARE(read, key);
}

QTEST_GUILESS_MAIN(TestStringCipher)
#include "tst_stringcipher.moc"
