// Backend text as the window shows it: through richTextForWindow into a
// Text with StyledText, in the window's font. Each row's drawn text must be
// exactly the text the backend meant: the StyledText Text is as wide as the
// meant text drawn as plain text (a character lost or added changes the
// width). Link rows read the address under the link's text with linkAt,
// as a click hands it to the window, and check it is the very address the
// sanitiser allowed. Text a person typed (plainTextForWindow) is drawn as
// typed. Hostile markup draws in about the time that ordinary markup of the
// same size takes (a ratio measured here), and the window survives it.
#include "core/richtext.h"

#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickView>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QtTest>

#include <algorithm>
#include <limits>
#include <memory>

#include <time.h>

class TestStyledTextShown : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void drawnAsMeant_data();
    void drawnAsMeant();
    void blocksAsBrowsersDrawThem();
    void linkUnderText_data();
    void linkUnderText();
    void typedDrawnAsTyped_data();
    void typedDrawnAsTyped();
    void hostileDrawnInTime_data();
    void hostileDrawnInTime();

private:
    std::unique_ptr<QQuickItem> text(const char *format);
    void screenshot(const QString &kind);
    void compareDrawn(const QString &source, const QString &shown, const QString &meant);
    qint64 fastestDrawNs(QQuickItem *item, const QString &shown, int runs, qint64 enough);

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
    // no text vanishes: an element without content goes alone
    QTest::newRow("void element") << "<p>视频：<embed src=\"v.mp4\">请更新客户端后<u>观看</u></p>"
                                  << "视频：请更新客户端后观看";
    QTest::newRow("self-closed svg") << "<font color=\"#f00\"><svg/>重要通知</font>：今晚维护"
                                     << "重要通知：今晚维护";
    QTest::newRow("self-closed svg with attributes")
        << "<u>图标<svg viewBox=\"0 0 16 16\" />说明</u><iframe src=\"https://vexalo.test/v\"/>结束" << "图标说明结束";
    // a paragraph breaks the line whatever it carried
    QTest::newRow("centred paragraph") << "上一段<p align=\"center\">下一段</p>" << "上一段\n下一段";
    QTest::newRow("paragraph with a class") << "<u>通知</u><P class=\"MsoNormal\" style=\"margin:0\">正文</P>"
                                            << "通知\n正文";
    // wide blanks keep about their width (an em is four no-break spaces)
    QTest::newRow("em spaces indent a paragraph") << "<p>&emsp;&emsp;本周三维护</p>" << "\u2003\u2003本周三维护";
    QTest::newRow("ideographic space") << "<u>第一步</u>　第二步" << "第一步\u3000第二步";
    QTest::newRow("en spaces") << "<font color=\"red\">价格&ensp;&ensp;¥30</font>" << "价格\u2002\u2002¥30";
    // references from 128 to 159 as browsers show them
    QTest::newRow("C1 references") << "<u>&#128;30</u>&#150;&#147;限时&#148;&#133;&#146;s &#153;"
                                   << "€30–“限时”…’s ™";
    QTest::newRow("C1 references windows-1252 leaves empty") << "<u>a&#129;b</u>&#141;&#143;&#144;&#157;c" << "abc";
    // block elements break the line where a browser starts a new one, and
    // leave no run of empty lines
    QTest::newRow("div lines") << "<div>第一行</div><div>第二行</div>" << "第一行\n第二行";
    QTest::newRow("table rows") << "<table><tr><td>月付¥30</td></tr><tr><td>季付¥80</td></tr></table>"
                                << "月付¥30\n季付¥80";
    QTest::newRow("table cells side by side")
        << "<table>\n<tr><th>套餐</th><th>价格</th></tr>\n<tr><td>月付</td><td>¥30</td></tr>\n</table>"
        << "套餐 价格\n月付 ¥30";
    QTest::newRow("closing br") << "第一行</br>第二行" << "第一行\n第二行";
    QTest::newRow("editor lines, an empty one among them")
        << "<div>本周三晚维护</div>\n<div><br></div>\n<div>届时<b>所有节点</b>暂停</div>" << "本周三晚维护\n\n届时所有节点暂停";
    QTest::newRow("nested and empty blocks")
        << "<section><div><div>第一行</div></div>\n\n<div></div><p></p><div> </div>\n<blockquote>第二行</blockquote></section>"
        << "第一行\n第二行";
    QTest::newRow("break before a block") << "<div>第一行<br></div><div>第二行<br><br></div>第三行"
                                          << "第一行\n第二行\n\n第三行";
    QTest::newRow("break before a paragraph") << "第一行<br><p>第二行</p>" << "第一行\n第二行";
    QTest::newRow("editor paragraphs, an empty one among them") << "<p>第一段</p>\n<p><br></p>\n<p>第三段</p>"
                                                                << "第一段\n\n第三段";
    QTest::newRow("rule, definitions and headings")
        << "<h3>套餐说明</h3><dl><dt>月付</dt><dd>¥30，随时取消</dd></dl><hr><address>客服：support@vexalo.test</address>"
        << "套餐说明\n月付\n¥30，随时取消\n客服：support@vexalo.test";
    QTest::newRow("list between blocks")
        << "<div>本周维护安排如下，请留意</div><ul>\n<li><p>周一</p></li>\n<li>周三</li>\n</ul><div>以上</div>"
        << "本周维护安排如下，请留意\n周一\n周三\n以上";
    QTest::newRow("blanks around a break") << "<div>甲 </div> <div> 乙</div>" << "甲\n乙";
    // a quote starts an attribute value only right after "="
    QTest::newRow("apostrophe in a value without quotes")
        << "<img src=a.png alt=Don't>今晚维护。It's fine<br>明天恢复" << "今晚维护。It's fine\n明天恢复";
    QTest::newRow("quote after a quoted value") << "<a href=\"https://vexalo.test/n\"\">公告</a> 今晚维护"
                                                << "公告 今晚维护";
    QTest::newRow("quote in an attribute name") << "<font color=\"red\" it's=1>注意</font>：今晚<b class=a\"b>维护</b>"
                                                << "注意：今晚维护";
    // named references as HTML has them, the old ones also without ";"
    QTest::newRow("references without a semicolon") << "a &le; b &nbsp c" << "a \u2264 b \u00a0 c";
    QTest::newRow("old references run on") << "&copy2026 &amp &lt;b&gt &notit; &quot引号&quot"
                                           << "\u00a92026 & <b> \u00acit; \"引号\"";
    QTest::newRow("references of HTML 4") << "&Alpha;&beta;&rarr;&hearts;&le;&ge;&ne;&infin;&sum;&lang;&rang;&thetasym;"
                                          << "\u0391\u03b2\u2192\u2665\u2264\u2265\u2260\u221e\u2211\u27e8\u27e9\u03d1";
    QTest::newRow("newer reference needs its semicolon") << "&le b &hellip" << "&le b &hellip";
}

// The StyledText Text of `shown` is as wide as `meant` drawn plain, and has
// as many lines. A wide blank (en, em, ideographic space) is drawn with
// no-break spaces, which StyledText alone does not fold: each may be off by
// a tenth of an em.
void TestStyledTextShown::compareDrawn(const QString &source, const QString &shown, const QString &meant)
{
    std::unique_ptr<QQuickItem> styled(text("Text.StyledText"));
    std::unique_ptr<QQuickItem> plain(text("Text.PlainText"));
    QVERIFY(styled && plain);
    plain->setY(styled->implicitHeight() * 4);
    styled->setProperty("text", shown);
    plain->setProperty("text", meant);
    screenshot(QStringLiteral("text"));
    const qreal drawn = styled->implicitWidth();
    const qreal expected = plain->implicitWidth();
    QVERIFY(expected > 0);
    static const QRegularExpression wide(QStringLiteral("[\u2000\u2001\u2002\u2003\u2007\u3000]"));
    const qreal slack = meant.count(wide) * 0.1 * styled->property("font").value<QFont>().pixelSize();
    const QString what = QStringLiteral("drawn %1 px wide, meant %2 px: \"%3\" became \"%4\"")
                             .arg(drawn)
                             .arg(expected)
                             .arg(source, shown);
    if (slack == 0)
        QVERIFY2(qFuzzyCompare(drawn, expected), qPrintable(what));
    else
        QVERIFY2(qAbs(drawn - expected) <= slack, qPrintable(what + QStringLiteral(" (%1 px allowed)").arg(slack)));
    QCOMPARE(styled->property("lineCount").toInt(), plain->property("lineCount").toInt());
}

void TestStyledTextShown::drawnAsMeant()
{
    QFETCH(QString, html);
    QFETCH(QString, meant);
    compareDrawn(html, richTextForWindow(html), meant);
}

// Markup made of blocks, breaks, blanks and text in any order is drawn in
// the lines a browser draws: a block's edge ends a line that holds text, a
// <br> ends the line whatever it holds (an empty one included), and blanks
// draw as one between two words of a line and not at all at its ends.
// Empty lines at the very end are left out (a browser draws them, but
// nothing shows in them). The pieces are drawn from a fixed seed, so a
// failure comes back.
void TestStyledTextShown::blocksAsBrowsersDrawThem()
{
    enum Kind { Word, Blank, Edge, Break, Format };
    struct Piece
    {
        const char *markup;
        Kind kind;
    };
    static const Piece pieces[] = {
        {"甲", Word},         {"乙乙", Word},      {"abc", Word},          {"&amp;", Word},
        {" ", Blank},         {"\n", Blank},       {"\t ", Blank},         {"<div>", Edge},
        {"</div>", Edge},     {"<p>", Edge},       {"</p>", Edge},         {"<tr>", Edge},
        {"</table>", Edge},   {"<blockquote>", Edge}, {"</blockquote>", Edge}, {"<hr>", Edge},
        {"<br>", Break},      {"</br>", Break},    {"<br/>", Break},       {"<u>", Format},
        {"</u>", Format},     {"<span>", Format},  {"</span>", Format},    {"<font color=\"red\">", Format},
        {"</font>", Format},
    };
    QRandomGenerator random(54);
    for (int round = 0; round < 400; ++round) {
        QString html;
        QStringList lines;
        bool open = false;  // the last line can take more text
        bool blank = false; // a blank waits between two words
        const int count = 2 + int(random.bounded(12));
        for (int i = 0; i < count; ++i) {
            const Piece &piece = pieces[random.bounded(int(sizeof pieces / sizeof *pieces))];
            html += QString::fromUtf8(piece.markup);
            switch (piece.kind) {
            case Word:
                if (!open) {
                    lines.append(QString());
                    open = true;
                } else if (blank) {
                    lines.last() += QLatin1Char(' ');
                }
                lines.last() += piece.markup == QByteArray("&amp;") ? QStringLiteral("&") : QString::fromUtf8(piece.markup);
                blank = false;
                break;
            case Blank:
                blank = open;
                break;
            case Edge:
                open = false;
                blank = false;
                break;
            case Break:
                if (!open)
                    lines.append(QString());
                open = false;
                blank = false;
                break;
            case Format:
                break;
            }
        }
        while (!lines.isEmpty() && lines.last().isEmpty())
            lines.removeLast();
        const QString meant = lines.join(QLatin1Char('\n'));
        if (meant.isEmpty())
            continue;
        compareDrawn(html, richTextForWindow(html), meant);
        if (QTest::currentTestFailed()) {
            qWarning().noquote() << "round" << round << "markup" << html << "sanitised" << richTextForWindow(html)
                                 << "meant" << meant;
            return;
        }
    }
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
    // a font that keeps no attribute pushes nothing, and its close must not
    // end the link around it
    QTest::newRow("font without attributes in a link")
        << "<a href=\"https://vexalo.test/notice?id=3\"><font face=\"宋体\">详情</font>请点此</a>"
        << "https://vexalo.test/notice?id=3" << "https://vexalo.test/notice?id=3";
    QTest::newRow("stray close in a link") << "<a href=\"https://vexalo.test/n\">详情</b></i>请点此</a>"
                                           << "https://vexalo.test/n" << "https://vexalo.test/n";
    QTest::newRow("quote after a quoted value") << "<a href=\"https://vexalo.test/n\"\">公告</a> 今晚维护"
                                                << "https://vexalo.test/n" << "";
    QTest::newRow("quotes in a value without quotes") << "<a href=https://vexalo.test/n?a='1'>公告</a>"
                                                      << "https://vexalo.test/n?a=%271%27"
                                                      << "https://vexalo.test/n?a=%271%27";
    // in an attribute an old reference without ";" before "=" is text
    QTest::newRow("reference-like parameter in the address")
        << "<a href=\"https://vexalo.test/n?a=1&copy=2&lt=3&amp;b=&amp\">公告</a>"
        << "https://vexalo.test/n?a=1&copy=2&lt=3&b=&" << "https://vexalo.test/n?a=1&copy=2&lt=3&b=&";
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

// What a person typed (a ticket message) is drawn as typed: markup, "&",
// a comment's opener, runs of blanks and line breaks included.
void TestStyledTextShown::typedDrawnAsTyped_data()
{
    QTest::addColumn<QString>("typed");
    QTest::newRow("node name in angle brackets") << "节点<HK2>断线";
    QTest::newRow("address in angle brackets") << "联系 <me@qq.com>";
    QTest::newRow("comment opener") << "<!-- 下面是日志 --> 还有 <b>";
    QTest::newRow("entities as typed") << "A&B &amp; &lt;b&gt; &#60;";
    QTest::newRow("runs of blanks") << "  第一步   第二步  ";
    QTest::newRow("lines") << "第一行\n\n  第三行\r\n第四行";
    QTest::newRow("wide blanks") << "\u3000\u3000缩进\u2003两格";
    QTest::newRow("no-break spaces") << "a\u00a0\u00a0 b";
}

void TestStyledTextShown::typedDrawnAsTyped()
{
    QFETCH(QString, typed);
    QString meant = typed;
    meant.replace(QLatin1String("\r\n"), QLatin1String("\n"));
    compareDrawn(typed, plainTextForWindow(typed), meant);
}

// The processor time this process (every thread of it, the scene graph's
// too) has used. Other programs on a busy machine take the processor away
// from a draw, which stretches its real time many times over, but they do
// not add to this.
static qint64 cpuNs()
{
    timespec t{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return qint64(t.tv_sec) * 1000 * 1000 * 1000 + t.tv_nsec;
}

// The fastest of a few draws of `shown` in `item`, in processor time: the
// text set and laid out, and the window drawn (grabbed) with it. Stops early
// once a draw took no more than `enough`, or five times as long: no busy
// machine explains that.
qint64 TestStyledTextShown::fastestDrawNs(QQuickItem *item, const QString &shown, int runs, qint64 enough)
{
    qint64 best = std::numeric_limits<qint64>::max();
    for (int run = 0; run < runs; ++run) {
        if (run > 0 && (best <= enough || (enough > 0 && best > 5 * enough)))
            break;
        item->setProperty("text", QString());
        m_view->grabWindow();
        const qint64 start = cpuNs();
        item->setProperty("text", shown);
        if (item->implicitHeight() <= 0)
            return -1;
        if (m_view->grabWindow().isNull())
            return -1;
        best = std::min(best, cpuNs() - start);
    }
    return best;
}

// Markup built to make StyledText slow (its time grows with the lists'
// depth times their items: 1500 nested lists with as many items took
// minutes, 5000 crashed the window) is drawn, sanitised, in no more than a generous multiple of the
// time ordinary markup of the same size takes in the same Text (measured
// here, in the same run; a busy machine only ever makes a draw slower, so
// each is the fastest of a few). Each is drawn in a Text as the window's
// announcements are: a wrapping block of the page's width.
void TestStyledTextShown::hostileDrawnInTime_data()
{
    QTest::addColumn<QString>("html");
    const auto times = [](const char *piece, int n) { return QString::fromUtf8(piece).repeated(n); };
    QTest::newRow("deep lists as deep as those that crashed the window") << times("<ul>", 5000) + times("<li>x", 400);
    QTest::newRow("deep lists") << times("<ul>", 3000) + times("<li>x", 300);
    QTest::newRow("deep ordered lists, an item in each") << times("<ol><li>第一项", 1000);
    QTest::newRow("deep lists, closed") << times("<ul><li>", 1000) + "x" + times("</ul>", 1000) + times("<li>y", 300);
    QTest::newRow("deep bold") << times("<b>", 5000) + times("粗体字", 2000);
    QTest::newRow("deep bold, text in each") << times("<b>粗", 4000);
    QTest::newRow("deep fonts and links")
        << times("<font color=\"#2f80ed\" size=\"+1\"><a href=\"https://vexalo.test/a\">链接", 300);
    QTest::newRow("deep headings, pre and lists") << times("<h1><pre><ul><li><i>标题", 500);
    QTest::newRow("long run of letters") << times("x", 20000);
    QTest::newRow("long run of Chinese") << times("中", 20000);
    QTest::newRow("long address") << "https://vexalo.test/" + times("a", 20000);
    QTest::newRow("long run in deep bold") << times("<b>", 3000) + times("w", 15000);
}

void TestStyledTextShown::hostileDrawnInTime()
{
    QFETCH(QString, html);
    // the announcements' block: the page's width, wrapping
    std::unique_ptr<QQuickItem> hostileText(text("Text.StyledText"));
    std::unique_ptr<QQuickItem> ordinaryText(text("Text.StyledText"));
    QVERIFY(hostileText && ordinaryText);
    for (QQuickItem *item : {hostileText.get(), ordinaryText.get()}) {
        item->setWidth(560);
        item->setProperty("wrapMode", QStringLiteral("Wrap"));
    }
    ordinaryText->setVisible(false);
    const QString piece = QStringLiteral(
        "<p><b>公告</b>：今晚 <font color=\"#f00\">23:00</font> 维护，R&amp;D "
        "<a href=\"https://vexalo.test/notice?id=1&amp;lang=zh\">详情</a> &lt;立即更新&gt;<br/></p>\n"
        "<ul><li>节点<i>香港2</i>恢复</li><li>new nodes in <u>Tokyo</u></li></ul>\n");
    const QString ordinary = piece.repeated(html.size() / piece.size() + 1).left(html.size());
    const qint64 ordinaryNs = fastestDrawNs(ordinaryText.get(), richTextForWindow(ordinary), 3, 0);
    QVERIFY(ordinaryNs > 0);
    ordinaryText->setProperty("text", QString());

    const qint64 bound = 25 * ordinaryNs;
    const QString shown = richTextForWindow(html);
    const qint64 hostileNs = fastestDrawNs(hostileText.get(), shown, 3, bound);
    QVERIFY2(hostileNs > 0, "nothing drawn");
    // the window lives on and shows the text
    QVERIFY(m_view->isExposed());
    QVERIFY(hostileText->property("lineCount").toInt() > 0);
    screenshot(QStringLiteral("hostile"));
    qInfo("%d characters: ordinary markup drawn in %.1f ms, %s in %.1f ms (%.1fx)", int(html.size()),
          ordinaryNs / 1e6, QTest::currentDataTag(), hostileNs / 1e6, double(hostileNs) / ordinaryNs);
    QVERIFY2(hostileNs <= bound, qPrintable(QStringLiteral("%1 drawn in %2 ms, ordinary markup of its size in %3 ms")
                                                .arg(QString::fromLatin1(QTest::currentDataTag()))
                                                .arg(hostileNs / 1e6)
                                                .arg(ordinaryNs / 1e6)));
}

QTEST_MAIN(TestStyledTextShown)
#include "tst_styledtextshown.moc"
