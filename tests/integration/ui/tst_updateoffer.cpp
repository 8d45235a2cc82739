#include <QtTest>

#include "core/apipaths.h"
#include "core/appsettings.h"
#include "service/programservice.h"
#include "support/ui/clientfixture.h"
#include "ui/middlewarewidget.h"

#include <QDesktopServices>
#include <QJsonDocument>
#include <QQmlApplicationEngine>
#include <QQuickWindow>

// The update offer in the window (qrc:/qml/main.qml, offscreen) with the
// real bridge object and service core against the fake backend: the offer
// of the base configuration waits for the next login, the upgrade dialog
// starts the download, and a failed download or a download that does not
// check out is told in the dialog, which then also offers the browser,
// while the client goes on running. (The way through to the new client is
// the end-to-end test's.)
class TestUpdateOffer : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void unusableOffersAreIgnored_data();
    void unusableOffersAreIgnored();
    void offerShownAtTheNextLogin_data();
    void offerShownAtTheNextLogin();
    void failedDownloadKeepsTheClient();
    void archiveThatDoesNotCheckOut();
    void replacerThatDoesNotStart();

public slots:
    // what the system's browser would get
    void openedInBrowser(const QUrl &url) { m_browser << url.toString(); }

private:
    QObject *root() const { return m_engine->rootObjects().value(0); }
    QObject *dialog() const { return root()->findChild<QObject *>(QStringLiteral("diaUpgrade")); }
    QObject *button(const char *name) const { return root()->findChild<QObject *>(QLatin1String(name)); }
    // The base configuration with this offer, applied as the discovery does.
    void offer(const QJsonObject &fields);
    bool signIn();
    void closeDialog();
    // Saves the window as a PNG when VEXALO_SCREENSHOT_DIR is set.
    void screenshot(const QString &name) const;

    std::unique_ptr<ClientFixture> m_fixture;
    std::unique_ptr<MiddlewareWidget> m_middleware;
    std::unique_ptr<QQmlApplicationEngine> m_engine;
    QStringList m_browser;
    QByteArray m_archive;
};

namespace {

QString sha256(const QByteArray &data)
{
    return QString::fromLatin1(QCryptographicHash::hash(data, QCryptographicHash::Sha256).toHex());
}

} // namespace

void TestUpdateOffer::initTestCase()
{
    // Time limits run on real time: the ones answers and downloads that
    // must come meet on a busy machine under the sanitizers; the download
    // that stalls gets a shorter one of its own.
    m_fixture = std::make_unique<ClientFixture>("[client]\nrequestTimeoutMs=60000\n[update]\nstallTimeoutMs=60000\n");
    QVERIFY(m_fixture->start());
    m_middleware = std::make_unique<MiddlewareWidget>();
    m_engine = std::make_unique<QQmlApplicationEngine>();
    m_engine->load(QUrl(QStringLiteral("qrc:/qml/main.qml")));
    QVERIFY(root());
    m_middleware->wireWindow(root());
    QCOMPARE(m_middleware->failedConnections(), QStringList());
    ProgramService::instance()->onBoot();
    QTRY_VERIFY_WITH_TIMEOUT(m_middleware->bootFinished(), 60000);
    QVERIFY(dialog());
    QVERIFY(button("upgradeButton"));
    QVERIFY(button("downloadPageButton"));
    QDesktopServices::setUrlHandler(QStringLiteral("http"), this, "openedInBrowser");
    m_archive = QByteArray("PK\x03\x04", 4) + QByteArray(200000, '\x11');
}

void TestUpdateOffer::cleanupTestCase()
{
    QDesktopServices::unsetUrlHandler(QStringLiteral("http"));
    m_middleware->loginout();
    QVERIFY(m_fixture->waitUntilQuiet());
    m_engine.reset();
    m_middleware.reset();
}

void TestUpdateOffer::offer(const QJsonObject &fields)
{
    QJsonObject data{{"version_int", 13}, {"version", "2.0.0"}, {"force", 0}, {"version_info", "修复了一些问题"},
                     {"version_hash", sha256(m_archive)},
                     {"pc_addr", m_fixture->backend().baseUrl() + "/dl/vexalo.zip"}, {"charge", "1"},
                     {"short_url", "vexalo.test/app"}};
    for (auto it = fields.begin(); it != fields.end(); ++it)
        data.insert(it.key(), it.value());
    ProgramService::instance()->applyBaseConfig(
        QJsonDocument(QJsonObject{{"errorCode", 0}, {"msg", ""}, {"data", data}}).toJson(QJsonDocument::Compact));
}

bool TestUpdateOffer::signIn()
{
    QSignalSpy loggedIn(root(), SIGNAL(loginFinished(QVariant,QVariant,QVariant)));
    m_middleware->onLoginClicked(QStringLiteral("demo@vexalo.test"), QStringLiteral("secret-123"));
    return loggedIn.wait(60000) || loggedIn.count() == 1;
}

void TestUpdateOffer::screenshot(const QString &name) const
{
    const QString folder = qEnvironmentVariable("VEXALO_SCREENSHOT_DIR");
    auto *window = qobject_cast<QQuickWindow *>(root());
    if (folder.isEmpty() || !window)
        return;
    QDir().mkpath(folder);
    window->grabWindow().save(folder + QLatin1Char('/') + name + QStringLiteral(".png"));
}

void TestUpdateOffer::closeDialog()
{
    QMetaObject::invokeMethod(dialog(), "close");
    QTRY_VERIFY_WITH_TIMEOUT(!dialog()->property("visible").toBool(), 60000);
}

void TestUpdateOffer::unusableOffersAreIgnored_data()
{
    QTest::addColumn<QJsonObject>("fields");
    QTest::newRow("no newer version") << QJsonObject{{"version_int", 12}};
    QTest::newRow("version text with a folder step") << QJsonObject{{"version", "../../2.0.0"}};
    QTest::newRow("version text too long") << QJsonObject{{"version", QString(33, QLatin1Char('2'))}};
}

// Run before any usable offer: an offer once kept stays until the next one.
void TestUpdateOffer::unusableOffersAreIgnored()
{
    QFETCH(QJsonObject, fields);
    QSignalSpy shown(root(), SIGNAL(upgradeVersion(QVariant,QVariant)));
    offer(fields);
    QVERIFY(signIn());
    QCOMPARE(shown.count(), 0);
    QVERIFY(!dialog()->property("visible").toBool());
    m_middleware->loginout();
}

void TestUpdateOffer::offerShownAtTheNextLogin_data()
{
    QTest::addColumn<int>("force");
    QTest::addColumn<QString>("tips");
    QTest::addColumn<QString>("shownTips");
    QTest::newRow("optional") << 0 << "修复了一些问题" << "修复了一些问题";
    QTest::newRow("required") << 1 << "必须升级" << "必须升级";
    const QString notes = QStringLiteral("2.0.0 版更新内容：\n1. 连接更快\n2. 节点列表更清楚\n3. 修复了全局模式下的断线问题\n"
                                         "4. 改进了登录\n5. 新的购买页面\n6. 更多的线路\n7. 工单回复提醒\n"
                                         "8. 改进了设置页面\n9. 修复了一些问题\n10. 其他改进\n11. 更快的启动\n12. 更少的内存\n"
                                         "13. 新的图标\n14. 帮助中心更新\n15. 公告提醒\n16. 更多语言");
    // plain notes keep their line breaks as StyledText shows them
    QTest::newRow("long notes") << 0 << notes << QString(notes).replace(QLatin1Char('\n'), QStringLiteral("<br>"));
    QTest::newRow("formatted notes lose their pictures")
        << 0 << "<b>2.0</b><img src=\"file:///etc/passwd\">" << "<b>2.0</b>";
    // markup after a plain first line: shown as typed, never as a tag
    QTest::newRow("markup below a plain line")
        << 0 << "2.0 版\n<img src=\"http://198.51.100.9/x.png\"><b>新</b>"
        << "2.0 版<br>&lt;img src=\"http://198.51.100.9/x.png\"&gt;&lt;b&gt;新&lt;/b&gt;";
}

void TestUpdateOffer::offerShownAtTheNextLogin()
{
    QFETCH(int, force);
    QFETCH(QString, tips);
    QFETCH(QString, shownTips);
    QSignalSpy shown(root(), SIGNAL(upgradeVersion(QVariant,QVariant)));
    QSignalSpy loggedIn(root(), SIGNAL(loginFinished(QVariant,QVariant,QVariant)));
    offer(QJsonObject{{"force", force}, {"version_info", tips}});
    QCOMPARE(shown.count(), 0); // nothing before the login
    QVERIFY(signIn());
    QCOMPARE(shown.count(), 1);
    QCOMPARE(shown.first().at(0).toBool(), force != 0);
    QCOMPARE(loggedIn.first().at(2).toBool(), true); // the login's own toast gives way
    QCOMPARE(root()->property("upgradeMsg").toString(), shownTips);
    QObject *shownText = root()->findChild<QObject *>(QStringLiteral("upgradeText"));
    QCOMPARE(shownText->property("text").toString(), shownTips);
    QCOMPARE(shownText->property("textFormat").toInt(), 4); // Text.StyledText
    QTRY_VERIFY_WITH_TIMEOUT(dialog()->property("opened").toBool(), 60000);
    QCOMPARE(dialog()->property("closable").toBool(), force == 0);
    QCOMPARE(button("upgradeButton")->property("text").toString(), QStringLiteral("升级"));
    QVERIFY(!button("downloadPageButton")->property("visible").toBool());
    screenshot(QStringLiteral("update-offer-") + QString::fromLatin1(QTest::currentDataTag()).replace(' ', '-'));
    closeDialog();
    m_middleware->loginout();
}

void TestUpdateOffer::failedDownloadKeepsTheClient()
{
    // half of the archive, slowly, then nothing more
    m_fixture->setRoute(QStringLiteral("GET /dl/vexalo.zip"),
                        QJsonObject{{"body_hex", QString::fromLatin1(m_archive.toHex())},
                                    {"chunk_bytes", 10000},
                                    {"chunk_delay_ms", 150},
                                    {"cut_at", 100000},
                                    {"cut_then", "hang"}});
    offer(QJsonObject{});
    QVERIFY(signIn());
    QTRY_VERIFY_WITH_TIMEOUT(dialog()->property("opened").toBool(), 60000);
    QSignalSpy percent(root(), SIGNAL(setPercentNum(QVariant)));
    QSignalSpy failed(root(), SIGNAL(upgradeFailed(QVariant)));

    AppSettings::instance().set(QStringLiteral("update/stallTimeoutMs"), 5000);
    auto stallBack = qScopeGuard([] { AppSettings::instance().set(QStringLiteral("update/stallTimeoutMs"), 60000); });
    QMetaObject::invokeMethod(button("upgradeButton"), "clicked");
    QVERIFY(root()->property("isUpgradeClicked").toBool());
    QTRY_VERIFY_WITH_TIMEOUT(root()->property("percentNum").toInt() > 0, 60000);
    const int shown = root()->property("percentNum").toInt();
    QVERIFY2(shown < 100, qPrintable(QString::number(shown)));
    QCOMPARE(button("upgradeButton")->property("text").toString(), QStringLiteral("下载中...%1%").arg(shown));
    screenshot(QStringLiteral("update-downloading"));
    QVERIFY(failed.wait(60000));
    QCOMPARE(failed.first().at(0).toString(), QStringLiteral("新版本下载失败，请重试或在浏览器中下载"));
    QVERIFY(!percent.isEmpty()); // the part that came was counted
    QVERIFY(percent.last().at(0).toInt() < 100);

    // the dialog says so, offers a new try and the browser
    QVERIFY(dialog()->property("opened").toBool());
    QCOMPARE(root()->property("isUpgradeClicked").toBool(), false);
    QCOMPARE(root()->property("percentNum").toInt(), 0);
    QCOMPARE(root()->findChild<QObject *>(QStringLiteral("upgradeText"))->property("text").toString(),
             failed.first().at(0).toString());
    QCOMPARE(button("upgradeButton")->property("text").toString(), QStringLiteral("重试"));
    QVERIFY(button("downloadPageButton")->property("visible").toBool());
    screenshot(QStringLiteral("update-failed"));
    QMetaObject::invokeMethod(button("downloadPageButton"), "clicked");
    QCOMPARE(m_browser, QStringList{m_fixture->backend().baseUrl() + "/dl/vexalo.zip"});
    QVERIFY(!QFile::exists(ProgramService::instance()->paths().downloadDir + "vexalo2.0.0.tmp"));

    // still signed in and able to try again: the client goes on
    QVERIFY(m_middleware->recordTimer().isActive());
    const int fetched = m_fixture->requests(QStringLiteral("/dl/vexalo.zip")).size();
    QMetaObject::invokeMethod(button("upgradeButton"), "clicked");
    QVERIFY(failed.wait(60000));
    QCOMPARE(m_fixture->requests(QStringLiteral("/dl/vexalo.zip")).size(), fetched + 1);
    closeDialog();
    m_middleware->loginout();
}

void TestUpdateOffer::archiveThatDoesNotCheckOut()
{
    m_fixture->setRoute(QStringLiteral("GET /dl/vexalo.zip"),
                        QJsonObject{{"body_hex", QString::fromLatin1(m_archive.toHex())}});
    offer(QJsonObject{{"version_hash", sha256("another archive").toUpper()}});
    QVERIFY(signIn());
    QTRY_VERIFY_WITH_TIMEOUT(dialog()->property("opened").toBool(), 60000);
    QSignalSpy percent(root(), SIGNAL(setPercentNum(QVariant)));
    QSignalSpy failed(root(), SIGNAL(upgradeFailed(QVariant)));
    QMetaObject::invokeMethod(button("upgradeButton"), "clicked");
    QVERIFY(failed.wait(60000));
    QCOMPARE(failed.first().at(0).toString(), QStringLiteral("新版本安装包校验失败，请重试或在浏览器中下载"));
    QCOMPARE(percent.last().at(0).toInt(), 100);
    // nothing of it is kept, and nothing was put beside the client
    QVERIFY(!QFile::exists(ProgramService::instance()->paths().downloadDir + "vexalo2.0.0.tmp"));
    const QDir appDir(QCoreApplication::applicationDirPath());
    QCOMPARE(appDir.entryList({QStringLiteral("vexalo2.0.0*")}, QDir::AllEntries | QDir::NoDotAndDotDot),
             QStringList());
    QVERIFY(m_middleware->recordTimer().isActive());
    QVERIFY(button("downloadPageButton")->property("visible").toBool());
    closeDialog();
}

// Everything checks out, but the replacer is missing: the new program is
// removed again, and the client stays, signed in.
void TestUpdateOffer::replacerThatDoesNotStart()
{
    const QString replacer = ProgramService::instance()->paths().sidetoolPath;
    QVERIFY(QFile::remove(replacer));
    QVERIFY(!QFileInfo::exists(replacer));

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QFile program(dir.filePath(QStringLiteral("vexalo2.0.0.exe")));
    QVERIFY(program.open(QIODevice::WriteOnly));
    program.write("#!/bin/sh\nexit 0\n");
    program.close();
    QProcess zip;
    zip.setWorkingDirectory(dir.path());
    zip.start(QStringLiteral("7zz"), {"a", "-tzip", "-bd", "update.zip", "vexalo2.0.0.exe"});
    QVERIFY(zip.waitForFinished(60000) && zip.exitCode() == 0);
    QFile archive(dir.filePath(QStringLiteral("update.zip")));
    QVERIFY(archive.open(QIODevice::ReadOnly));
    const QByteArray bytes = archive.readAll();

    m_fixture->setRoute(QStringLiteral("GET /dl/vexalo.zip"),
                        QJsonObject{{"body_hex", QString::fromLatin1(bytes.toHex())}});
    offer(QJsonObject{{"version_hash", sha256(bytes)}});
    QVERIFY(signIn());
    QTRY_VERIFY_WITH_TIMEOUT(dialog()->property("opened").toBool(), 60000);
    QSignalSpy failed(root(), SIGNAL(upgradeFailed(QVariant)));
    const int logouts = m_fixture->requests(ApiPaths::instance().logout).size();
    QMetaObject::invokeMethod(button("upgradeButton"), "clicked");
    QVERIFY(failed.wait(60000));
    QCOMPARE(failed.first().at(0).toString(), QStringLiteral("无法启动升级程序，请在浏览器中下载新版本"));
    const QDir appDir(QCoreApplication::applicationDirPath());
    QCOMPARE(appDir.entryList({QStringLiteral("vexalo2.0.0*")}, QDir::AllEntries | QDir::NoDotAndDotDot),
             QStringList());
    QVERIFY(m_middleware->recordTimer().isActive());
    // every request the failure may have caused has been answered
    QVERIFY(m_fixture->waitUntilQuiet());
    QCOMPARE(m_fixture->requests(ApiPaths::instance().logout).size(), logouts);
    closeDialog();
}

QTEST_MAIN(TestUpdateOffer)
#include "tst_updateoffer.moc"
