/*
 * Tests how UserInfo fills the account record from a login reply and from an account refresh.
 * applyLogin and applyRefresh read overlapping keys with different rules: recharge and tourist
 * become flags at login but are read strictly at refresh, and the expiry texts use different
 * formats. Some fields are set only by a login and survive later refreshes. Remaining days come
 * from the expiry time against a "now" passed in by the caller, so every case here uses the fixed
 * kNow.
 */
#include <QtTest>

#include "service/userinfo.h"

#include <QJsonDocument>

// The account record as a login and an account refresh fill it.
class TestUserInfo : public QObject
{
    Q_OBJECT
private slots:
    void remainingDays_data();
    void remainingDays();
    void grade_data();
    void grade();
    void loginFields();
    void recharge_data();
    void recharge();
    void tourist_data();
    void tourist();
    void noExpiryResetsDays();
    void refreshFields();
    void tokenBytes();
};

namespace {

// A fixed clock, so the day counts do not depend on when the test runs.
const qint64 kNow = 1700000000;

// Invalid JSON gives an empty object, which would show up as failed field checks rather than a
// crash.
QJsonObject object(const char *json)
{
    return QJsonDocument::fromJson(json).object();
}

// Formats the time in the local time zone, as the expected expiry and ban texts are.
QString local(qint64 seconds, const char *format)
{
    return QDateTime::fromSecsSinceEpoch(seconds).toString(QString::fromLatin1(format));
}

} // namespace

void TestUserInfo::remainingDays_data()
{
    QTest::addColumn<qint64>("secondsLeft");
    QTest::addColumn<int>("days");
    // The days are the whole days left, truncated toward zero, minus one; 12 hours gives 43200 /
    // 86400 = 0, minus 1 = -1.
    QTest::newRow("12 hours") << qint64(12 * 3600) << -1;
    QTest::newRow("one second") << qint64(1) << -1;
    QTest::newRow("exactly one day") << qint64(86400) << 0;
    QTest::newRow("36 hours") << qint64(36 * 3600) << 0;
    // 259205 seconds is 3 whole days, minus one gives 2.
    QTest::newRow("3 days and 5 s") << qint64(3 * 86400 + 5) << 2;
    // past: truncated toward zero, then one less
    QTest::newRow("half a day ago") << qint64(-12 * 3600) << -1;
    // -172800 seconds is -2 days, minus one gives -3.
    QTest::newRow("two days ago") << qint64(-2 * 86400) << -3;
}

void TestUserInfo::remainingDays()
{
    QFETCH(qint64, secondsLeft);
    QFETCH(int, days);
    QCOMPARE(UserInfo::remainingDaysFor(kNow + secondsLeft, kNow), days);

    UserInfo info;
    // JSON numbers are doubles, so the expiry is inserted as one.
    info.applyLogin(QJsonObject{{"class_expire", double(kNow + secondsLeft)}}, QString(), kNow);
    QCOMPARE(info.remainingDays, days);
    // The raw expiry time is kept alongside the derived day count.
    QCOMPARE(info.classExpire, kNow + secondsLeft);
}

void TestUserInfo::grade_data()
{
    QTest::addColumn<QJsonValue>("cls");
    QTest::addColumn<int>("grade");
    QTest::newRow("1") << QJsonValue(1) << 1;
    QTest::newRow("2") << QJsonValue(2) << 2;
    QTest::newRow("3") << QJsonValue(3) << 3;
    // Only 1 to 3 are grades; anything else gives 0.
    QTest::newRow("4") << QJsonValue(4) << 0;
    QTest::newRow("0") << QJsonValue(0) << 0;
    QTest::newRow("-1") << QJsonValue(-1) << 0;
    // A numeric text is accepted as the same grade.
    QTest::newRow("text 2") << QJsonValue("2") << 2;
    QTest::newRow("missing") << QJsonValue(QJsonValue::Undefined) << 0;
}

void TestUserInfo::grade()
{
    QFETCH(QJsonValue, cls);
    QFETCH(int, grade);
    QCOMPARE(UserInfo::gradeFor(cls), grade);
    UserInfo info;
    // Preset to a value no row expects, so the check shows that applyRefresh wrote the grade.
    info.grade = 9;
    info.applyRefresh(QJsonObject{{"class", cls}}, kNow);
    QCOMPARE(info.grade, grade);
}

void TestUserInfo::loginFields()
{
    // Ten days and a minute, which gives 10 whole days minus one = 9.
    const qint64 expire = kNow + 10 * 86400 + 60;
    const qint64 ban = kNow - 3600;
    const QJsonObject reply = object(R"({"id": 4711, "email": "a@example.org", "user_name": "Ann",
        "headimg": "/img/a.png", "money": "12.50", "recharge": "3", "profit": "0.40", "class": 2,
        "status": 1, "ban_reason": "spam", "tourist": 0, "bought": 1})");
    QJsonObject withTimes = reply;
    withTimes.insert("class_expire", double(expire));
    withTimes.insert("ban_expire", double(ban));

    UserInfo info;
    info.applyLogin(withTimes, QStringLiteral("00112233445566778899AABBCCDDEEFF"), kNow);
    QCOMPARE(info.id, 4711);
    QCOMPARE(info.email, QStringLiteral("a@example.org"));
    QCOMPARE(info.userName, QStringLiteral("Ann"));
    QCOMPARE(info.headImg, QStringLiteral("/img/a.png"));
    QCOMPARE(info.money, QStringLiteral("12.50"));
    QCOMPARE(info.profit, QStringLiteral("0.40"));
    // The reply's "3" becomes 1: at login, recharge only says whether it is non-zero.
    QCOMPARE(info.recharge, 1);
    QCOMPARE(info.grade, 2);
    QCOMPARE(info.status, 1);
    QCOMPARE(info.banReason, QStringLiteral("spam"));
    // The ban time uses colons between the date parts and includes seconds.
    QCOMPARE(info.banExpireText, local(ban, "yyyy:MM:dd,HH:mm:ss"));
    QCOMPARE(info.expireText, local(expire, "yyyy-MM-dd  HH:mm")); // two blanks, no seconds
    QCOMPARE(info.remainingDays, 9);
    QCOMPARE(info.tourist, false);
    QCOMPARE(info.bought, true);
    QCOMPARE(info.token, QStringLiteral("00112233445566778899AABBCCDDEEFF"));
}

void TestUserInfo::recharge_data()
{
    QTest::addColumn<QJsonValue>("value");
    QTest::addColumn<int>("atLogin");
    QTest::addColumn<int>("atRefresh");
    QTest::newRow("text 5") << QJsonValue("5") << 1 << 5;
    QTest::newRow("text 0") << QJsonValue("0") << 0 << 0;
    // At login "0.5" counts as non-zero; at refresh it is not read as an integer and gives 0.
    QTest::newRow("text 0.5") << QJsonValue("0.5") << 1 << 0;
    QTest::newRow("number 3") << QJsonValue(3) << 1 << 3;
    QTest::newRow("number 0") << QJsonValue(0) << 0 << 0;
    // A text that is not a number gives 0 both times.
    QTest::newRow("not a number") << QJsonValue("many") << 0 << 0;
    QTest::newRow("missing") << QJsonValue(QJsonValue::Undefined) << 0 << 0;
}

void TestUserInfo::recharge()
{
    QFETCH(QJsonValue, value);
    QFETCH(int, atLogin);
    QFETCH(int, atRefresh);
    UserInfo info;
    info.applyLogin(QJsonObject{{"recharge", value}}, QString(), kNow);
    QCOMPARE(info.recharge, atLogin);
    info.applyRefresh(QJsonObject{{"recharge", value}}, kNow);
    QCOMPARE(info.recharge, atRefresh);
}

void TestUserInfo::tourist_data()
{
    QTest::addColumn<QJsonValue>("value");
    QTest::addColumn<bool>("atLogin");
    QTest::addColumn<bool>("atRefresh");
    QTest::newRow("1") << QJsonValue(1) << true << true;
    // At login any non-zero value means tourist; at refresh only the number 1 does.
    QTest::newRow("2") << QJsonValue(2) << true << false;
    QTest::newRow("0") << QJsonValue(0) << false << false;
    // The text "1" passes at login but not at refresh.
    QTest::newRow("text 1") << QJsonValue("1") << true << false;
}

void TestUserInfo::tourist()
{
    QFETCH(QJsonValue, value);
    QFETCH(bool, atLogin);
    QFETCH(bool, atRefresh);
    UserInfo info;
    info.applyLogin(QJsonObject{{"tourist", value}}, QString(), kNow);
    QCOMPARE(info.tourist, atLogin);
    info.applyRefresh(QJsonObject{{"tourist", value}}, kNow);
    QCOMPARE(info.tourist, atRefresh);
}

// An account without a subscription has no days left, whatever the account
// signed in before it had.
void TestUserInfo::noExpiryResetsDays()
{
    UserInfo info;
    // 30 days ahead gives 30 - 1 = 29.
    info.applyLogin(QJsonObject{{"class_expire", double(kNow + 30 * 86400)}, {"class", 3}}, QString(), kNow);
    QCOMPARE(info.remainingDays, 29);
    // An expiry of 0 gives the text "expired" and 0 days, not the -1 that the day formula would
    // give for a time in the past.
    info.applyLogin(QJsonObject{{"class_expire", 0}, {"class", 1}}, QString(), kNow);
    QCOMPARE(info.expireText, QStringLiteral("expired"));
    QCOMPARE(info.remainingDays, 0);
    QCOMPARE(info.classExpire, qint64(0));
    QCOMPARE(info.grade, 1);

    // A refresh recomputes the days too: 5 days gives 4.
    info.applyRefresh(QJsonObject{{"class_expire", double(kNow + 5 * 86400)}}, kNow);
    QCOMPARE(info.remainingDays, 4);
    info.applyRefresh(QJsonObject{{"class_expire", 0}}, kNow);
    QCOMPARE(info.remainingDays, 0);
    QCOMPARE(info.expireText, QStringLiteral("expired"));
}

// A refresh changes what it carries and leaves the login-only fields.
void TestUserInfo::refreshFields()
{
    UserInfo info;
    info.applyLogin(object(R"({"id": 1, "headimg": "/a.png", "money": "7", "profit": "1", "bought": 0})"),
                    QStringLiteral("FFEEDDCCBBAA99887766554433221100"), kNow);
    // Two days and 30 seconds gives 2 - 1 = 1.
    const qint64 expire = kNow + 2 * 86400 + 30;
    QJsonObject refresh = object(R"({"id": 2, "email": "b@example.org", "user_name": "Bo", "recharge": 4,
        "status": 2, "ban_reason": "", "class": 3, "money": "99", "headimg": "/b.png", "bought": 1})");
    refresh.insert("class_expire", double(expire));
    info.applyRefresh(refresh, kNow);
    QCOMPARE(info.id, 2);
    QCOMPARE(info.email, QStringLiteral("b@example.org"));
    QCOMPARE(info.userName, QStringLiteral("Bo"));
    QCOMPARE(info.recharge, 4);
    QCOMPARE(info.status, 2);
    QCOMPARE(info.grade, 3);
    // The refresh writes the expiry in a different format from the login.
    QCOMPARE(info.expireText, local(expire, "yyyy-MM-dd HH:mm:ss")); // one blank, with seconds
    QCOMPARE(info.remainingDays, 1);
    // login only
    QCOMPARE(info.money, QStringLiteral("7"));
    QCOMPARE(info.headImg, QStringLiteral("/a.png"));
    QCOMPARE(info.bought, false);
    QCOMPARE(info.token, QStringLiteral("FFEEDDCCBBAA99887766554433221100"));
}

void TestUserInfo::tokenBytes()
{
    UserInfo info;
    // The token is given in lower-case hex here.
    info.setToken(QStringLiteral("00112233445566778899aabbccddeeff"));
    QCOMPARE(info.tokenBytes(), QByteArray::fromHex("00112233445566778899aabbccddeeff"));
    // set as a plain field: the bytes follow the text
    UserInfo other;
    // Assigned directly without setToken; tokenBytes still decodes the current text, so the bytes
    // are not cached when the token is set.
    other.token = QStringLiteral("0102030405060708090A0B0C0D0E0F10");
    QCOMPARE(other.tokenBytes().size(), 16);
    QCOMPARE(other.tokenBytes(), QByteArray::fromHex("0102030405060708090A0B0C0D0E0F10"));
}

QTEST_GUILESS_MAIN(TestUserInfo)
#include "tst_userinfo.moc"
