// Backend text as the window shows it: through richTextForWindow into a
// Text with StyledText, in the window's font. Each row's drawn text must be
// exactly the text the backend meant: the StyledText Text is as wide as the
// meant text drawn as plain text (a character lost or added changes the
// width). Link rows read the address under the link's text with linkAt,
// as a click hands it to the window, and check it is the very address the
// sanitiser allowed.
#include "core/richtext.h"

#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickView>
#include <QRegularExpression>
#include <QtTest>

#include <memory>

class TestStyledTextShown : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void drawnAsMeant_data();
    void drawnAsMeant();
    void linkUnderText_data();
    void linkUnderText();

private:
    std::unique_ptr<QQuickItem> text(const char *format);
    void screenshot(const QString &kind);

    std::unique_ptr<QQuickView> m_view;
};

void TestStyledTextShown::initTestCase()
{
    m_view = std::make_unique<QQuickView>();
    m_view->resize(600, 400);
    m_view->setColor(Qt::white);
    m_view->show();
    QVERIFY(QTest::qWaitForWindowExposed(m_view.get(), 30000));
}

void TestStyledTextShown::cleanupTestCase()
{
    m_view.reset();
}

// A Text in the window's font (main.qml's fontConfig, the size of the
// announcements and ticket messages), in the given text format.
std::unique_ptr<QQuickItem> TestStyledTextShown::text(const char *format)
{
    QQmlComponent component(m_view->engine());
    component.setData(QByteArray("import QtQuick 2.15\nText { font.family: \"WenQuanYi Micro Hei\"; "
                                 "font.pixelSize: 13; color: \"#333333\"; linkColor: \"#2F80ED\"; textFormat: ")
                          + format + " }\n",
                      QUrl(QStringLiteral("qrc:/ShownText.qml")));
    auto *item = qobject_cast<QQuickItem *>(component.create());
    if (!item) {
        qWarning().noquote() << component.errorString();
        return nullptr;
    }
    item->setParent(m_view->contentItem());
    item->setParentItem(m_view->contentItem());
    return std::unique_ptr<QQuickItem>(item);
}

// The view as a PNG named after the row, when VEXALO_SCREENSHOT_DIR is set.
void TestStyledTextShown::screenshot(const QString &kind)
{
    const QString folder = qEnvironmentVariable("VEXALO_SCREENSHOT_DIR");
    if (folder.isEmpty())
        return;
    QString row = QString::fromLatin1(QTest::currentDataTag());
    row.replace(QRegularExpression(QStringLiteral("[^A-Za-z0-9]+")), QStringLiteral("-"));
    QDir().mkpath(folder);
    m_view->grabWindow().save(QStringLiteral("%1/styledtext-%2-%3.png").arg(folder, kind, row));
}

void TestStyledTextShown::drawnAsMeant_data()
{
    QTest::addColumn<QString>("html");
    QTest::addColumn<QString>("meant");

    // ampersands in prose: StyledText reads "&" to the next ";" or blank
    QTest::newRow("department name") << "研发&测试部今晚升级" << "研发&测试部今晚升级";
    QTest::newRow("letters joined by &") << "X&Y&Z 三方合作" << "X&Y&Z 三方合作";
    QTest::newRow("address in Chinese prose")
        << "详见http://vexalo.test/guide?step=2&os=win说明" << "详见http://vexalo.test/guide?step=2&os=win说明";
    QTest::newRow("name that ends like an entity") << "Q&A;问答区" << "Q&A;问答区";
    QTest::newRow("unknown entity") << "请勿输入&foo;字符" << "请勿输入&foo;字符";
    QTest::newRow("& at the end") << "合作伙伴: 甲&" << "合作伙伴: 甲&";
    QTest::newRow("& before a line break") << "甲&\n乙" << "甲& 乙";
    QTest::newRow("entities StyledText knows") << "&lt;tag&gt; &amp; &quot;引号&quot;" << "<tag> & \"引号\"";
    QTest::newRow("named references") << "&copy; 2026 Vexalo&hellip;" << "\u00a9 2026 Vexalo\u2026";
    QTest::newRow("numeric references") << "&#x4E2D;&#25991;&#38;&#60;" << "中文&<";
    // a "<" before anything but an ASCII letter, "/", "!" or "?" is text
    QTest::newRow("Chinese in angle brackets") << "点击<开始加速>后等待" << "点击<开始加速>后等待";
    QTest::newRow("Chinese title marks and brackets") << "<<用户协议>>已更新" << "<<用户协议>>已更新";
    QTest::newRow("accented word in angle brackets") << "<Über uns> lesen" << "<Über uns> lesen";
    QTest::newRow("less-than before a digit") << "延迟<100ms为佳" << "延迟<100ms为佳";
    QTest::newRow("less-than that opens nothing") << "若 a<b 则" << "若 a<b 则";
    // control characters: a NUL ends what StyledText draws
    QTest::newRow("NUL") << QStringLiteral("前半\x00后半") << "前半后半";
    QTest::newRow("escape sequence") << QStringLiteral("警告\x1b[1m注意\x07") << "警告[1m注意";
}

void TestStyledTextShown::drawnAsMeant()
{
    QFETCH(QString, html);
    QFETCH(QString, meant);
    std::unique_ptr<QQuickItem> styled(text("Text.StyledText"));
    std::unique_ptr<QQuickItem> plain(text("Text.PlainText"));
    QVERIFY(styled && plain);
    plain->setY(40);
    const QString shown = richTextForWindow(html);
    styled->setProperty("text", shown);
    plain->setProperty("text", meant);
    screenshot(QStringLiteral("text"));
    const qreal drawn = styled->implicitWidth();
    const qreal expected = plain->implicitWidth();
    QVERIFY(expected > 0);
    QVERIFY2(qFuzzyCompare(drawn, expected),
             qPrintable(QStringLiteral("drawn %1 px wide, meant %2 px: \"%3\" became \"%4\"")
                            .arg(drawn)
                            .arg(expected)
                            .arg(html, shown)));
}

void TestStyledTextShown::linkUnderText_data()
{
    QTest::addColumn<QString>("html");
    // the address under the link's text; empty: no link there
    QTest::addColumn<QString>("link");
    // the address under the end of the text, after the link
    QTest::addColumn<QString>("after");

    QTest::newRow("raw & in the address") << "<a href=\"https://vexalo.test/guide?step=2&os=win\">使用指南</a>说明"
                                          << "https://vexalo.test/guide?step=2&os=win" << "";
    QTest::newRow("&amp; in the address") << "<a href=\"https://vexalo.test/guide?step=2&amp;os=win\">使用指南</a>说明"
                                          << "https://vexalo.test/guide?step=2&os=win" << "";
    QTest::newRow("numeric & in the address") << "<a href='https://vexalo.test/guide?step=2&#x26;os=mac'>使用指南</a>说明"
                                              << "https://vexalo.test/guide?step=2&os=mac" << "";
    // a quote that StyledText would take for the value's end
    QTest::newRow("single quote ends the value early")
        << "<a href=\"https://vexalo.test/x'y=\">' href=\"file:///etc/hosts\" </a>说明"
        << "https://vexalo.test/x%27y=" << "";
    QTest::newRow("double quote in a single-quoted value") << "<a href='https://vexalo.test/q\"r'>问题</a>"
                                                           << "https://vexalo.test/q%22r" << "https://vexalo.test/q%22r";
    QTest::newRow("encoded quote in the address")
        << "<a href=\"https://vexalo.test/n&#39; href=&#39;file:///etc/hosts\">节点</a>"
        << "https://vexalo.test/n%27%20href=%27file:///etc/hosts" << "https://vexalo.test/n%27%20href=%27file:///etc/hosts";
    QTest::newRow("angle brackets in the address") << "<a href=\"https://vexalo.test/&lt;b&gt;\">粗体</a>"
                                                   << "https://vexalo.test/%3Cb%3E" << "https://vexalo.test/%3Cb%3E";
    QTest::newRow("script address refused") << "<a href=\"javascript:alert(1)\">点这里</a>" << "" << "";
    QTest::newRow("encoded script address refused") << "<a href=\"&#x6A;avascript:alert(1)\">点这里</a>" << "" << "";
}

void TestStyledTextShown::linkUnderText()
{
    QFETCH(QString, html);
    QFETCH(QString, link);
    QFETCH(QString, after);
    std::unique_ptr<QQuickItem> styled(text("Text.StyledText"));
    QVERIFY(styled);
    const QString shown = richTextForWindow(html);
    styled->setProperty("text", shown);
    styled->setWidth(styled->implicitWidth());
    styled->setHeight(styled->implicitHeight());
    screenshot(QStringLiteral("link"));
    const qreal middle = styled->height() / 2;
    QString under;
    QVERIFY(QMetaObject::invokeMethod(styled.get(), "linkAt", Q_RETURN_ARG(QString, under), Q_ARG(qreal, 3),
                                      Q_ARG(qreal, middle)));
    QVERIFY2(under == link, qPrintable(QStringLiteral("under the link: \"%1\", sanitised text: %2").arg(under, shown)));
    if (!under.isEmpty())
        QVERIFY2(isBrowsableUrl(under), qPrintable(under));
    QString atEnd;
    QVERIFY(QMetaObject::invokeMethod(styled.get(), "linkAt", Q_RETURN_ARG(QString, atEnd),
                                      Q_ARG(qreal, styled->width() - 3), Q_ARG(qreal, middle)));
    QVERIFY2(atEnd == after, qPrintable(QStringLiteral("at the end: \"%1\", sanitised text: %2").arg(atEnd, shown)));
}

QTEST_MAIN(TestStyledTextShown)
#include "tst_styledtextshown.moc"
