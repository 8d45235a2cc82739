/*
 * Tests how ProgramService turns a reply body into a value and a ReplyEnvelope, and how codes 1001
 * and 1002 raise forceLogout. One service is built once, with a RecordingRunner as its command
 * runner, and shared by every test. Each test starts in a freshly armed session, because init
 * calls armForcedLogout. Signal checks use QSignalSpy on the test thread, and the threaded test
 * counts emissions through a direct connection. The session latch is shared service state, so any
 * test that needs a second announcement must re-arm it first.
 */
#include <QtTest>

#include "assets/resourcebundle.h"
#include "core/appsettings.h"
#include "service/programservice.h"
#include "support/platform/recordingrunner.h"
#include "support/service/tempprofile.h"

#include <QtConcurrent>

// The reply envelope: what each kind of reply yields, and the forced logout
// that codes 1001 and 1002 announce once per session.
class TestReplyEnvelope : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void parse_data();
    void parse();
    void directModeEnvelope_data();
    void directModeEnvelope();
    void forcedLogoutOnce();
    void forcedLogoutOnceAcrossThreads();

private:
    // Created and checked first in initTestCase, before AppSettings::initialize runs.
    std::unique_ptr<TempProfile> m_profile;
    // The service keeps a pointer to this runner, and being declared before m_service keeps the
    // runner alive for as long as the service is.
    RecordingRunner m_runner;
    // Built once in initTestCase and reused by every test; its forced-logout latch carries over
    // unless re-armed.
    std::unique_ptr<ProgramService> m_service;
};

void TestReplyEnvelope::initTestCase()
{
    m_profile = std::make_unique<TempProfile>();
    QVERIFY(m_profile->isValid());
    QString error;
    QVERIFY2(AppSettings::initialize(&error), qPrintable(error));
    initResourceBundle();
    ProgramService::SystemAccess system;
    // Only the command runner is supplied; the other SystemAccess members keep their defaults.
    system.commandRunner = &m_runner;
    m_service = std::make_unique<ProgramService>(system);
}

void TestReplyEnvelope::cleanupTestCase()
{
    // Ends the service at the close of the run, before the test object and its runner are
    // destroyed.
    m_service.reset();
}

void TestReplyEnvelope::init()
{
    // Every test and every data row starts in a new session, so the first 1001 or 1002 it parses
    // announces a logout.
    m_service->armForcedLogout();
}

void TestReplyEnvelope::parse_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QString>("value"); // the result as compact JSON, or "undefined" / "null"
    QTest::addColumn<bool>("succeeded");
    QTest::addColumn<int>("code");
    QTest::addColumn<QStringList>("logouts");

    // Code 0 yields the data member as it stands, whether it is an object, an array or a string.
    QTest::newRow("0 with an object") << QByteArray(R"({"errorCode":0,"msg":"ok","data":{"a":1}})")
                                      << R"({"a":1})" << true << 0 << QStringList();
    QTest::newRow("0 with an array") << QByteArray(R"({"errorCode":0,"data":[1,2]})") << "[1,2]" << true << 0
                                     << QStringList();
    QTest::newRow("0 with a string") << QByteArray(R"({"errorCode":0,"data":"x"})") << R"("x")" << true << 0
                                     << QStringList();
    // A successful reply with no data gives undefined rather than null, so callers can tell
    // "nothing sent" from a refused reply.
    QTest::newRow("0 without data") << QByteArray(R"({"errorCode":0,"msg":"done"})") << "undefined" << true << 0
                                    << QStringList();
    // A missing errorCode counts as 0, so the data is still returned.
    QTest::newRow("no errorCode, data") << QByteArray(R"({"data":{"b":2}})") << R"({"b":2})" << true << 0
                                        << QStringList();
    // The logout codes drop any data and yield null, and msg becomes the signal's argument.
    QTest::newRow("1001") << QByteArray(R"({"errorCode":1001,"msg":"signed in elsewhere","data":{"a":1}})")
                          << "null" << false << 1001 << QStringList{"signed in elsewhere"};
    QTest::newRow("1002") << QByteArray(R"({"errorCode":1002,"msg":"x"})") << "null" << false << 1002
                          << QStringList{"x"};
    // Without msg the signal still fires, carrying an empty text.
    QTest::newRow("1002 without msg") << QByteArray(R"({"errorCode":1002})") << "null" << false << 1002
                                      << QStringList{""};
    // Other non-zero codes also yield null, but they do not announce a logout.
    QTest::newRow("500") << QByteArray(R"({"errorCode":500,"msg":"x","data":{"a":1}})") << "null" << false << 500
                         << QStringList();
    QTest::newRow("-1") << QByteArray(R"({"errorCode":-1})") << "null" << false << -1 << QStringList();
    // Bodies that are not a JSON object give undefined and a failed envelope whose code stays 0,
    // so code 0 alone does not mean success.
    QTest::newRow("empty body") << QByteArray() << "undefined" << false << 0 << QStringList();
    QTest::newRow("not JSON") << QByteArray("<html>502 Bad Gateway</html>") << "undefined" << false << 0
                              << QStringList();
    QTest::newRow("cut short") << QByteArray(R"({"errorCode":0,"data":{"a":)") << "undefined" << false << 0
                               << QStringList();
    QTest::newRow("an array, not an envelope") << QByteArray("[1,2]") << "undefined" << false << 0
                                               << QStringList();
}

void TestReplyEnvelope::parse()
{
    QFETCH(QByteArray, body);
    QFETCH(QString, value);
    QFETCH(bool, succeeded);
    QFETCH(int, code);
    QFETCH(QStringList, logouts);

    // The spy is attached before parsing because the signal is emitted during the call.
    QSignalSpy spy(m_service.get(), &ProgramService::forceLogout);
    const QJsonValue result = m_service->parseResponseData(body);
    QString text;
    if (result.isUndefined())
        text = QStringLiteral("undefined");
    else if (result.isNull())
        text = QStringLiteral("null");
    else // the value alone, written as compact JSON
        text = QString::fromUtf8(QJsonDocument(QJsonArray{result}).toJson(QJsonDocument::Compact).mid(1).chopped(1));
    QCOMPARE(text, value);
    QStringList seen;
    // Each emission's first argument is the msg text from the reply.
    for (const QList<QVariant> &args : spy)
        seen << args.first().toString();
    QCOMPARE(seen, logouts);

    // parseResponseData may have used up this session's announcement, so the latch is re-armed and
    // readReply parses the same body in a fresh session.
    m_service->armForcedLogout();
    const ReplyEnvelope envelope = m_service->readReply(body);
    QCOMPARE(envelope.succeeded(), succeeded);
    QCOMPARE(envelope.errorCode, code);
}

void TestReplyEnvelope::directModeEnvelope_data()
{
    QTest::addColumn<QByteArray>("frame");
    QTest::addColumn<bool>("succeeded");
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("msg");
    QTest::newRow("success") << QByteArray(R"({"path":"/api/x","data":{"errorCode":0,"data":[3]}})") << true << 0
                             << "";
    QTest::newRow("forced logout") << QByteArray(R"({"path":"/api/x","data":{"errorCode":1001,"msg":"m"}})")
                                   << false << 1001 << "m";
    // A frame with no data member reads as success with code 0 and an empty msg.
    QTest::newRow("frame without an envelope") << QByteArray(R"({"path":"/api/x"})") << true << 0 << "";
}

void TestReplyEnvelope::directModeEnvelope()
{
    QFETCH(QByteArray, frame);
    QFETCH(bool, succeeded);
    QFETCH(int, code);
    QFETCH(QString, msg);
    // With true, the envelope is read from the frame's data member, which sits beside the path.
    const ReplyEnvelope envelope = ReplyEnvelope::read(frame, true);
    QCOMPARE(envelope.succeeded(), succeeded);
    QCOMPARE(envelope.errorCode, code);
    QCOMPARE(envelope.msg, msg);
    // Of these rows, only the 1001 frame reports that it forces a logout.
    QCOMPARE(envelope.forcesLogout(), code == 1001);
}

void TestReplyEnvelope::forcedLogoutOnce()
{
    QSignalSpy spy(m_service.get(), &ProgramService::forceLogout);
    // two replies of the ended session, as they arrive together
    QVERIFY(m_service->parseResponseData(R"({"errorCode":1001,"msg":"first"})").isNull());
    // A second 1001 in the same session stays silent even though its text differs.
    QVERIFY(m_service->parseResponseData(R"({"errorCode":1001,"msg":"second"})").isNull());
    // 1002 shares the latch with 1001, so it is silent too once 1001 has been announced.
    QVERIFY(m_service->parseResponseData(R"({"errorCode":1002,"msg":"third"})").isNull());
    QCOMPARE(spy.size(), 1);
    // The announcement carries the first reply's text, not the last one.
    QCOMPARE(spy.first().first().toString(), QStringLiteral("first"));
    // a new session: announced again
    m_service->armForcedLogout();
    m_service->parseResponseData(R"({"errorCode":1002,"msg":"next session"})");
    QCOMPARE(spy.size(), 2);
    QCOMPARE(spy.last().first().toString(), QStringLiteral("next session"));
}

void TestReplyEnvelope::forcedLogoutOnceAcrossThreads()
{
    QAtomicInt announced;
    // A direct connection runs the lambda on whichever worker thread emits, so the count is taken
    // without an event loop; the atomic keeps simultaneous increments from being lost.
    const QMetaObject::Connection c = connect(
        m_service.get(), &ProgramService::forceLogout, this, [&announced] { announced.fetchAndAddOrdered(1); },
        Qt::DirectConnection);
    QList<QFuture<void>> workers;
    // Sixteen parses race for the one latch, and exactly one of them must win for the count to end
    // at 1.
    for (int i = 0; i < 16; ++i)
        workers << QtConcurrent::run([this] { m_service->parseResponseData(R"({"errorCode":1001,"msg":"m"})"); });
    for (QFuture<void> &w : workers)
        w.waitForFinished();
    // The lambda holds a reference to the local counter, so it is disconnected before that counter
    // goes out of scope.
    disconnect(c);
    QCOMPARE(announced.loadAcquire(), 1);
}

QTEST_GUILESS_MAIN(TestReplyEnvelope)
#include "tst_replyenvelope.moc"
