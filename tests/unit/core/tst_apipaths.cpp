/*
 * Pins the request paths that ApiPaths exposes. One test compares its all() list with a fixed
 * table entry by entry and in order, checks that no entry repeats, and checks that each entry is a
 * bare path rather than a full address. The other reads a few named fields from the single shared
 * instance and fills the shop path's token placeholder.
 */
#include <QtTest>

#include "core/apipaths.h"

// The backend recognises requests by these exact paths, and reply dispatch
// compares against them: the table's order and every byte matter.
class TestApiPaths : public QObject
{
    Q_OBJECT
private slots:
    // Any reorder, rename, insertion or removal fails here, because both the count and every index
    // are compared.
    void goldenTable();
    void fieldsByName();
};

void TestApiPaths::goldenTable()
{
    static const char *const golden[] = {
        "/api/baseConfig",
        "/api/login",
        "/api/register",
        "/api/equipment/info",
        "/api/nav",
        "/api/user/getUserInfo",
        "/api/node/modifyNodeData/hash2",
        "/api/node/dynamicNodeData/hash2",
        "/api/node/getHash",
        "/api/node/sortNode",
        "/api/ads",
        "/api/tos",
        "/api/activity/card",
        "/api/password/reset",
        "/api/password/forget",
        "/api/shop/buyOne",
        "/api/shop/buyTwo",
        "/api/code/pay_client",
        "/api/user/headImage",
        "/api/code/pay_status",
        "/api/shop/getShopV2",
        "/api/invite/inviteInfo",
        "/api/faq",
        "/api/ticket/create",
        "/api/ticket",
        "/api/ticket/find",
        "/api/ticket/post",
        "/pc/user/shop?token=%1",
        "/api/code/pay111",
        "/api/code/codepost",
        "/api/logout",
        "/api/ip/recordV6",
        "/api/adLink",
        "/api/announcement",
        "/api/announcement/getTS",
        "/api/ad",
        "/api/coupon/have",
        "/api/coupon/list",
        "/api/discount/generateCode",
        "/api/discount/useCode",
        "/api/code/pay",
        "/api/coupon/check",
        "/api/node/unusual",
        "/api/node/notifyNodeLimit",
    };
    const QStringList all = ApiPaths::instance().all();
    // The size is checked first so the indexed loop below never reads past either list; 44 is also
    // the number of rows in golden.
    QCOMPARE(all.size(), 44);
    for (int i = 0; i < 44; ++i)
        QCOMPARE(all.at(i), QString::fromLatin1(golden[i]));
    // distinct entries, none a copy of another
    QCOMPARE(QSet<QString>(all.begin(), all.end()).size(), 44);
    for (const QString &p : all) {
        QVERIFY(p.startsWith(QLatin1Char('/')));
        QVERIFY(!p.contains(QLatin1String("://")));
    }
}

void TestApiPaths::fieldsByName()
{
    const ApiPaths &p = ApiPaths::instance();
    // Two calls to instance() must give the same object, so the fields read here are the ones
    // every other caller sees.
    QCOMPARE(&p, &ApiPaths::instance());
    QCOMPARE(p.ticket, QStringLiteral("/api/ticket"));
    QCOMPARE(p.ticketFind, QStringLiteral("/api/ticket/find"));
    QCOMPARE(p.ad, QStringLiteral("/api/ad"));
    QCOMPARE(p.ads, QStringLiteral("/api/ads"));
    QCOMPARE(p.adLink, QStringLiteral("/api/adLink"));
    QVERIFY(p.nodeModifyNodeData.endsWith(QLatin1String("/hash2")));
    QVERIFY(p.nodeDynamicNodeData.endsWith(QLatin1String("/hash2")));
    // pcUserShop is the only entry carrying a %1, and it is filled with the token; arg("abc")
    // gives "/pc/user/shop?token=abc".
    QCOMPARE(p.pcUserShop.arg(QStringLiteral("abc")), QStringLiteral("/pc/user/shop?token=abc"));
}

QTEST_APPLESS_MAIN(TestApiPaths)
#include "tst_apipaths.moc"
