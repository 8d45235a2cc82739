#include <QtTest>

#include "service/programservice.h"

#include <QSet>

// The file a picture named by the backend is kept in: only the last part of
// its path, only safe characters, and never one file for two pictures. The
// expected hashes are the first ten hex digits of sha256sum over the whole
// path text (UTF-8), as the shell computes them.
class TestPictureName : public QObject
{
    Q_OBJECT
private slots:
    void name_data();
    void name();
    void reducedNamesStayApart();
};

namespace {

const QString kFolder = QStringLiteral("/work/res");

} // namespace

void TestPictureName::name_data()
{
    QTest::addColumn<QString>("pathText");
    QTest::addColumn<QString>("name"); // empty: no file for it

    // safe names stay as the backend gave them
    QTest::newRow("backend path") << "/uploads/2024/banner.png" << "banner.png";
    QTest::newRow("parent folder") << "../x" << "x";
    QTest::newRow("nested") << "a/b" << "b";
    // no file name at all
    QTest::newRow("dot dot") << ".." << "";
    QTest::newRow("ends in dot dot") << "img/.." << "";
    QTest::newRow("dot") << "." << "";
    QTest::newRow("ends in a slash") << "img/" << "";
    QTest::newRow("empty") << "" << "";
    // characters dropped: the safe part and the hash, the suffix last
    QTest::newRow("backslashes") << "..\\..\\x.png" << "x-9b1474d836.png";
    QTest::newRow("odd characters") << "a b$%\"'.png" << "ab-c795ec4a4e.png";
    QTest::newRow("non-ASCII") << "图片.png" << "75e445adf8.png";
    QTest::newRow("banner") << "横幅.png" << "08ae824f06.png";
    QTest::newRow("pop-up") << "弹窗.png" << "5672d77cc2.png";
    // the hash is of the whole path
    QTest::newRow("banner in a folder") << "/img/横幅.png" << "39e84f8f65.png";
    QTest::newRow("without a suffix") << "/ads/广告" << "402956fe05";
    // nothing safe is left, or only dots: never empty, ".", ".." or hidden
    QTest::newRow("only odd characters") << "**" << "983987033f";
    QTest::newRow("down to a dot") << "图." << "fa9c6af812";
    QTest::newRow("down to two dots") << "图.." << "92d1685e10";
    QTest::newRow("down to a hidden name") << "x/.图.png" << "5037867b6f.png";
}

void TestPictureName::name()
{
    QFETCH(QString, pathText);
    QFETCH(QString, name);
    QCOMPARE(ProgramService::downloadPath(kFolder, pathText), name.isEmpty() ? QString() : kFolder + "/" + name);
}

void TestPictureName::reducedNamesStayApart()
{
    // all of these come down to ".png" or "png" under the safe characters
    const QStringList paths{QStringLiteral("横幅.png"), QStringLiteral("弹窗.png"), QStringLiteral("/a/横幅.png"),
                            QStringLiteral("/b/横幅.png"), QStringLiteral("图.png"), QStringLiteral("图片.png"),
                            QStringLiteral("图png"), QStringLiteral("图 png")};
    QSet<QString> names;
    for (const QString &path : paths) {
        const QString local = ProgramService::downloadPath(kFolder, path);
        QVERIFY2(local.startsWith(kFolder + "/"), qPrintable(path));
        const QString name = local.mid(kFolder.size() + 1);
        QVERIFY2(!name.isEmpty() && !name.startsWith('.') && !name.contains('/'), qPrintable(name));
        QVERIFY2(!names.contains(name), qPrintable(path + " shares " + name));
        names.insert(name);
    }
    // and the same path always names the same file
    QCOMPARE(ProgramService::downloadPath(kFolder, paths.first()), kFolder + "/08ae824f06.png");
}

QTEST_GUILESS_MAIN(TestPictureName)
#include "tst_picturename.moc"
