#include <QtTest>

#include "core/appsettings.h"
#include "fakebackend.h"
#include "service/updatedownload.h"
#include "support/service/tempprofile.h"

// The update archive's download against the fake backend, inside the
// test's private network namespace: direct, through HTTP redirects and
// forwarding texts, answers that only look like forwarding texts, sizes
// known and unknown, and the ways a download fails.
class TestUpdateDownload : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void download_data();
    void download();
    void fileThatCannotBeOpened();
    void abortLeavesNothing();

private:
    QString url(const QString &path) const { return m_backend.baseUrl() + path; }
    // Runs a download that works on the same object: true when it is the
    // only one that ever finished.
    bool finishesOnce(UpdateDownload &download, QSignalSpy &finished);

    std::unique_ptr<TempProfile> m_profile;
    FakeBackend m_backend;
    QString m_file;
    QByteArray m_archive;      // large, and holds "http" and ".zip"
    QByteArray m_smallArchive; // under the forwarding text's size, with an address in it
};

namespace {

// How long a transfer may go without a byte, on real time: downloads that
// must come whole get a limit that a busy machine under the sanitizers
// meets; the one whose backend stalls gets a shorter one, so that its
// failure comes soon (still long enough for the bytes before the stall to
// come first on a busy machine).
constexpr int kStallMs = 60000;
constexpr int kShortStallMs = 5000;
const QString kStallKey = QStringLiteral("update/stallTimeoutMs");

QByteArray readFile(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}

QJsonObject bytes(const QByteArray &body, const QString &type = QString())
{
    QJsonObject answer{{"body_hex", QString::fromLatin1(body.toHex())}};
    if (!type.isEmpty())
        answer.insert("headers", QJsonObject{{"Content-Type", type}});
    return answer;
}

QJsonObject text(const QByteArray &body)
{
    return QJsonObject{{"body", QString::fromUtf8(body)}};
}

QJsonObject redirect(int status, const QString &location)
{
    return QJsonObject{{"status", status}, {"body", ""}, {"headers", QJsonObject{{"Location", location}}}};
}

QJsonObject with(QJsonObject answer, const QString &key, const QJsonValue &value)
{
    answer.insert(key, value);
    return answer;
}

} // namespace

void TestUpdateDownload::initTestCase()
{
    QVERIFY2(!qEnvironmentVariableIsEmpty("VEXALO_NETNS"), "runs inside scripts/netns-run only");
    m_profile = std::make_unique<TempProfile>(QStringLiteral("[update]\nstallTimeoutMs=%1\n").arg(kStallMs).toUtf8());
    QVERIFY(m_profile->isValid());
    QString error;
    QVERIFY2(AppSettings::initialize(&error), qPrintable(error));
    QVERIFY(m_backend.start());

    // Archive-like bytes: a ZIP signature, then 600 KB that hold a
    // forwarding text's pieces here and there.
    m_archive = QByteArray("PK\x03\x04", 4);
    for (int i = 0; m_archive.size() < 600 * 1024; ++i)
        m_archive += QByteArray::number(i * 2654435761u) + (i % 997 == 0 ? " http://127.0.0.1/x.zip " : "\x01\x02");
    m_smallArchive = QByteArray("PK\x03\x04", 4) + " http://127.0.0.1/other.zip " + QByteArray(300, '\x07');
}

void TestUpdateDownload::init()
{
    m_file = m_profile->path(QStringLiteral("update/vexalo2.0.0.tmp"));
    QDir().mkpath(QFileInfo(m_file).absolutePath());
    QFile::remove(m_file);
    m_backend.clearRequests();
    AppSettings::instance().set(kStallKey, kStallMs);
}

void TestUpdateDownload::download_data()
{
    QTest::addColumn<QJsonObject>("routes"); // "@" in a text stands for the backend's address
    QTest::addColumn<QString>("path");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<QString>("stored");   // "archive", "small", or the text itself
    QTest::addColumn<int>("forwards");
    // percentages reported (else none at all; a short text is held back as a
    // possible forwarding text)
    QTest::addColumn<bool>("percentages");

    const QJsonObject archive = QJsonObject{{"file", "@archive"}};
    QTest::newRow("direct archive") << QJsonObject{{"/dl/vexalo.zip", archive}} << "/dl/vexalo.zip" << true
                                    << "archive" << 0 << true;
    QTest::newRow("HTTP redirect") << QJsonObject{{"/get", redirect(302, "/dl/vexalo.zip")},
                                                  {"/dl/vexalo.zip", archive}}
                                   << "/get" << true << "archive" << 0 << true;
    QTest::newRow("redirect with a page of its own")
        << QJsonObject{{"/get", with(redirect(302, "/dl/vexalo.zip"), "body",
                                     "<html>moved to <a href=\"@/dl/vexalo.zip\">here</a></html>")},
                       {"/dl/vexalo.zip", archive}}
        << "/get" << true << "archive" << 0 << true;
    // a redirect's own page, long and in pieces, is neither stored nor
    // taken for the answer: its headers say text, its length is not the
    // archive's
    QTest::newRow("redirect with a long page in pieces")
        << QJsonObject{{"/get", with(with(with(redirect(301, "@/next"), "body",
                                                  QString("<p>moved to @/dl/vexalo.zip</p>").repeated(400)),
                                             "chunk_bytes", 1000),
                                        "chunk_delay_ms", 5)},
                       {"/next", redirect(307, "/dl/vexalo.zip")},
                       {"/dl/vexalo.zip", with(with(archive, "chunk_bytes", 65536), "chunk_delay_ms", 5)}}
        << "/get" << true << "archive" << 0 << true;
    QTest::newRow("redirect to a short text") << QJsonObject{{"/get", with(redirect(303, "/t"), "body", "see /t")},
                                                             {"/t", text("plain")}}
                                              << "/get" << true << "plain" << 0 << false;
    QTest::newRow("two redirects, one absolute")
        << QJsonObject{{"/get", redirect(301, "@/next")}, {"/next", redirect(307, "/dl/vexalo.zip")},
                       {"/dl/vexalo.zip", archive}}
        << "/get" << true << "archive" << 0 << true;
    QTest::newRow("forwarding text") << QJsonObject{{"/page", text("请下载 @/dl/vexalo.zip\n")},
                                                    {"/dl/vexalo.zip", archive}}
                                     << "/page" << true << "archive" << 1 << true;
    QTest::newRow("forwarding page with a zero byte")
        << QJsonObject{{"/page", bytes("<a href=\"@/dl/vexalo.zip\">下载</a>\0http://127.0.0.1/wrong.zip",
                                       "text/html")},
                       {"/dl/vexalo.zip", archive}}
        << "/page" << true << "archive" << 1 << true;
    QTest::newRow("redirect to a forwarding text")
        << QJsonObject{{"/get", redirect(302, "/page")}, {"/page", text("@/dl/vexalo.zip")},
                       {"/dl/vexalo.zip", archive}}
        << "/get" << true << "archive" << 1 << true;
    QTest::newRow("small archive holding an address") << QJsonObject{{"/dl/vexalo.zip", bytes("@small", "application/zip")}}
                                                      << "/dl/vexalo.zip" << true << "small" << 0 << true;
    QTest::newRow("large text holding an address") << QJsonObject{{"/dl/vexalo.zip", bytes("@archive", "text/plain")}}
                                                   << "/dl/vexalo.zip" << true << "archive" << 0 << true;
    QTest::newRow(".zip without http") << QJsonObject{{"/dl/vexalo.zip", text("see vexalo2.0.0.zip")}}
                                       << "/dl/vexalo.zip" << true << "see vexalo2.0.0.zip" << 0 << false;
    QTest::newRow("size unknown") << QJsonObject{{"/dl/vexalo.zip", with(archive, "no_length", true)}}
                                  << "/dl/vexalo.zip" << true << "archive" << 0 << false;
    QTest::newRow("cut off mid-way") << QJsonObject{{"/dl/vexalo.zip", with(archive, "cut_at", 300000)}}
                                     << "/dl/vexalo.zip" << false << "" << 0 << true;
    QTest::newRow("stalls mid-way")
        << QJsonObject{{"/dl/vexalo.zip", with(with(archive, "cut_at", 300000), "cut_then", "hang")}}
        << "/dl/vexalo.zip" << false << "" << 0 << true;
    QTest::newRow("not found") << QJsonObject{{"/dl/vexalo.zip", QJsonObject{{"status", 404}, {"body", "no"}}}}
                               << "/dl/vexalo.zip" << false << "" << 0 << false;
    QTest::newRow("redirect loop") << QJsonObject{{"/get", redirect(302, "/get")}} << "/get" << false << "" << 0
                                   << false;
    QTest::newRow("forwarding loop") << QJsonObject{{"/loop.zip", text("@/loop.zip")}} << "/loop.zip" << false << ""
                                     << UpdateDownload::kMaxForwards << false;
    QTest::newRow("forwarding to something else") << QJsonObject{{"/page", text("ftp://127.0.0.1/vexalo.zip")}}
                                                  << "/page" << true << "ftp://127.0.0.1/vexalo.zip" << 0 << false;
}

void TestUpdateDownload::download()
{
    QFETCH(QJsonObject, routes);
    QFETCH(QString, path);
    QFETCH(bool, ok);
    QFETCH(QString, stored);
    QFETCH(int, forwards);
    QFETCH(bool, percentages);

    // the backend's own address and the test's bytes go into the routes
    const QString archiveFile = m_profile->path(QStringLiteral("served.zip"));
    {
        QFile f(archiveFile);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(m_archive);
    }
    QByteArray json = QJsonDocument(routes).toJson(QJsonDocument::Compact);
    json.replace("\"@archive\"", "\"" + archiveFile.toUtf8() + "\"");
    json.replace(QByteArray("@archive").toHex(), m_archive.toHex());
    json.replace(QByteArray("@small").toHex(), m_smallArchive.toHex());
    json.replace(QByteArray("@").toHex() + QByteArray("/").toHex(), (m_backend.baseUrl() + "/").toUtf8().toHex());
    json.replace("@/", (m_backend.baseUrl() + "/").toUtf8());
    m_backend.setRoutes(QJsonDocument::fromJson(json).object());
    if (json.contains("\"hang\""))
        AppSettings::instance().set(kStallKey, kShortStallMs);

    UpdateDownload download;
    QStringList events;
    connect(&download, &UpdateDownload::progress, this, [&](int p) { events << QString::number(p); });
    connect(&download, &UpdateDownload::forwarded, this, [&](const QString &) { events << QStringLiteral("forward"); });
    QSignalSpy finished(&download, &UpdateDownload::finished);
    QVERIFY(download.start(url(path), m_file));
    QVERIFY(download.isRunning());
    QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 1, 60000);
    QCOMPARE(finished.at(0).at(0).toBool(), ok);
    QVERIFY(!download.isRunning());
    QCOMPARE(events.count(QStringLiteral("forward")), forwards);

    if (ok) {
        QVERIFY(finished.at(0).at(1).toString().isEmpty());
        const QByteArray expected =
            stored == QLatin1String("archive") ? m_archive
            : stored == QLatin1String("small") ? m_smallArchive : stored.toUtf8();
        QVERIFY2(readFile(m_file) == expected, "the file is not the answer as it came");
    } else {
        QVERIFY(!finished.at(0).at(1).toString().isEmpty());
        QVERIFY2(!QFile::exists(m_file), "a failed download left its file");
    }

    // percentages: none before the last forwarding, rising, and 100 at the
    // end of a download that succeeded
    const int lastForward = events.lastIndexOf(QStringLiteral("forward"));
    const QStringList percents = events.mid(lastForward + 1);
    QVERIFY2(!events.mid(0, qMax(0, lastForward)).join(',').contains(QRegularExpression("\\d")),
             qPrintable(events.join(',')));
    QCOMPARE(!percents.isEmpty(), percentages);
    int previous = -1;
    for (const QString &p : percents) {
        QVERIFY2(p.toInt() > previous && p.toInt() <= 100, qPrintable(events.join(',')));
        previous = p.toInt();
    }
    if (ok && percentages)
        QCOMPARE(percents.last(), QStringLiteral("100"));
    if (QByteArray(QTest::currentDataTag()) == "cut off mid-way")
        QVERIFY2(previous > 0 && previous < 100, qPrintable(events.join(',')));
}

void TestUpdateDownload::fileThatCannotBeOpened()
{
    UpdateDownload download;
    QSignalSpy finished(&download, &UpdateDownload::finished);
    QVERIFY(!download.start(url("/dl/vexalo.zip"), m_profile->path(QStringLiteral("no/such/folder/x.tmp"))));
    QVERIFY(!download.errorString().isEmpty());
    QVERIFY(!download.isRunning());
    QVERIFY(!download.start(QStringLiteral("file:///etc/passwd"), m_file));
    QVERIFY(!QFile::exists(m_file));
    QCOMPARE(finished.count(), 0);
    // A download that works, afterwards: once it has ended, anything the
    // refused ones had still to say would have come before.
    QVERIFY(finishesOnce(download, finished));
    QCOMPARE(m_backend.requests().size(), 1);
}

bool TestUpdateDownload::finishesOnce(UpdateDownload &download, QSignalSpy &finished)
{
    m_backend.setRoutes(QJsonObject{{"/marker.txt", text("plain")}});
    const int before = finished.count();
    if (!download.start(url("/marker.txt"), m_file))
        return false;
    if (!QTest::qWaitFor([&] { return finished.count() > before; }, 60000))
        return false;
    return before == 0 && finished.count() == 1 && finished.first().at(0).toBool();
}

void TestUpdateDownload::abortLeavesNothing()
{
    m_backend.setRoutes(QJsonObject{{"/dl/vexalo.zip", QJsonObject{{"action", "hang"}}}});
    UpdateDownload download;
    QSignalSpy finished(&download, &UpdateDownload::finished);
    QVERIFY(download.start(url("/dl/vexalo.zip"), m_file));
    QVERIFY(m_backend.waitForRequests(1));
    QVERIFY(QFile::exists(m_file));
    download.abort();
    QVERIFY(!download.isRunning());
    QVERIFY(!QFile::exists(m_file));
    QCOMPARE(finished.count(), 0);
    QVERIFY(finishesOnce(download, finished));
}

QTEST_GUILESS_MAIN(TestUpdateDownload)
#include "tst_updatedownload.moc"
