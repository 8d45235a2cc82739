#include "core/richtext.h"

#include <QElapsedTimer>
#include <QtTest>

#include <algorithm>
#include <limits>

class TestRichText : public QObject
{
    Q_OBJECT
private slots:
    void window_data();
    void window();
    void browsable_data();
    void browsable();
    void linearTime_data();
    void linearTime();
};

void TestRichText::window_data()
{
    QTest::addColumn<QString>("html");
    QTest::addColumn<QString>("expected");

    QTest::newRow("plain text") << "新公告 1 < 2" << "新公告 1 &lt; 2";
    QTest::newRow("formatting kept") << "<p align='center'><b>限时</b> <i>优惠</i><br/>x</p>"
                                     << "<p align=\"center\"><b>限时</b> <i>优惠</i><br>x</p>";
    QTest::newRow("em becomes i") << "<em>a</em>" << "<i>a</i>";
    QTest::newRow("picture from a file dropped") << "a<img src=file:///etc/passwd>b" << "ab";
    QTest::newRow("picture from the web dropped") << "<IMG SRC=\"http://198.51.100.1/x.png\" />ok" << "ok";
    QTest::newRow("script dropped with its content") << "a<script>alert(1)</script>b" << "ab";
    QTest::newRow("script in capitals, unclosed") << "a<SCRIPT>alert(1)" << "a";
    QTest::newRow("style dropped with its content") << "<style>p{}</style>t" << "t";
    // StyledText takes an attribute value as it stands: the address leaves
    // decoded, as the window will open it.
    QTest::newRow("http link kept") << "<a href=\"https://vexalo.test/a?b=1&amp;c=2\">帮助</a>"
                                    << "<a href=\"https://vexalo.test/a?b=1&c=2\">帮助</a>";
    QTest::newRow("javascript link loses its tag") << "<a href=\"javascript:alert(1)\">x</a>y" << "xy";
    QTest::newRow("file link loses its tag") << "<a href='file:///etc/hosts'>x</a>" << "x";
    QTest::newRow("entity-disguised javascript") << "<a href=\"jav&#x09;ascript:alert(1)\">x</a>" << "x";
    QTest::newRow("nested anchors close right") << "<a href='http://a.test/'>1<a href='data:x'>2</a>3</a>"
                                                << "<a href=\"http://a.test/\">123</a>";
    QTest::newRow("event handler dropped") << "<b onclick=\"steal()\">x</b>" << "<b>x</b>";
    QTest::newRow("font keeps colour and size only") << "<font color=#f00 size=+2 face=x style=\"a\">r</font>"
                                                     << "<font color=\"#f00\" size=\"+2\">r</font>";
    QTest::newRow("font colour that is not a colour") << "<font color=\"red;background:url(x)\">r</font>"
                                                      << "<font>r</font>";
    QTest::newRow("unknown tags dropped, text kept") << "<div><span>in</span></div>" << "in";
    QTest::newRow("comment dropped") << "a<!-- <img src=x> -->b" << "ab";
    QTest::newRow("quoted > inside an attribute") << "<font color=\"red\" title='a>b'>t</font>"
                                                  << "<font color=\"red\">t</font>";
    QTest::newRow("stray less-than at the end") << "x <" << "x &lt;";
    QTest::newRow("greater-than in the text") << "a > b" << "a &gt; b";
    // A "<" that opens no tag is text; a tag behind it is read as a tag.
    QTest::newRow("picture behind a second <") << "<<img src=\"http://198.51.100.1/x\">" << "&lt;";
    QTest::newRow("picture behind <1") << "<1<img src=x>2" << "&lt;12";
    QTest::newRow("picture behind <=") << "a<=<img src=x>" << "a&lt;=";
    QTest::newRow("< at the end of a line") << "a <\n<img src=x><b>b</b>" << "a &lt;\n<b>b</b>";
    QTest::newRow("bold behind a second <") << "<<b>x</b>" << "&lt;<b>x</b>";
    // A tag that does not parse stays text, brackets and all.
    QTest::newRow("picture behind a broken closing tag") << "</ <img src=x>" << "&lt;/ &lt;img src=x&gt;";
    QTest::newRow("picture behind </") << "</<img src=x>" << "&lt;/&lt;img src=x&gt;";
    QTest::newRow("picture behind a declaration") << "<!<img src=x>y" << "y";

    // Every "&" that StyledText would take for an entity it does not draw
    // leaves as "&amp;"; references the sanitiser knows are decoded.
    QTest::newRow("ampersand in a name") << "研发&测试组" << "研发&amp;测试组";
    QTest::newRow("ampersands in a row") << "x&&y & z&" << "x&amp;&amp;y &amp; z&amp;";
    QTest::newRow("ampersand in an address in prose")
        << "见https://vexalo.test/faq?p=2&q=节点说明" << "见https://vexalo.test/faq?p=2&amp;q=节点说明";
    QTest::newRow("unknown entity stays as written") << "猫&mouse;狗" << "猫&amp;mouse;狗";
    QTest::newRow("entity without a semicolon") << "&amp 与&lt" << "&amp;amp 与&amp;lt";
    QTest::newRow("known entities kept") << "&lt;b&gt; &amp; &quot;x&quot;" << "&lt;b&gt; &amp; \"x\"";
    QTest::newRow("no-break space stays one") << "a&nbsp;b\u00a0c" << "a&nbsp;b&nbsp;c";
    QTest::newRow("named references decoded") << "&copy;2026 &hellip;&apos;" << "\u00a92026 \u2026'";
    QTest::newRow("numeric references decoded") << "&#20013;&#x6587;&#x3C;b&#62;&#38;" << "中文&lt;b&gt;&amp;";
    QTest::newRow("numeric reference past Unicode") << "&#x110000;|&#0;|&#xD800;" << "\ufffd|\ufffd|\ufffd";
    QTest::newRow("numeric reference without digits") << "&#;&#x;" << "&amp;#;&amp;#x;";
    QTest::newRow("astral numeric reference") << "&#x1F600;" << "\U0001F600";
    // A "<" starts a tag only before an ASCII letter, "/", "!" or "?".
    QTest::newRow("Chinese in angle brackets") << "点<开始加速>键" << "点&lt;开始加速&gt;键";
    QTest::newRow("accented letter after <") << "<über>" << "&lt;über&gt;";
    QTest::newRow("Greek after <") << "a<λ>b" << "a&lt;λ&gt;b";
    // Control characters other than tab and line breaks go.
    QTest::newRow("NUL and controls dropped") << QStringLiteral("前\x00\x01\x1b[0m后\x7f\x85")
                                              << "前[0m后";
    QTest::newRow("tab and line breaks kept") << "a\tb\r\nc" << "a\tb\r\nc";
    QTest::newRow("control character by reference dropped") << "a&#7;b" << "ab";
    // Addresses leave as StyledText reads them: decoded once, the characters
    // that end or break a value percent-encoded.
    QTest::newRow("link with a raw &") << "<a href=\"http://vexalo.test/s?x=1&y=2\">s</a>"
                                       << "<a href=\"http://vexalo.test/s?x=1&y=2\">s</a>";
    QTest::newRow("link with a numeric &") << "<a href='http://vexalo.test/s?x=1&#38;y=2'>s</a>"
                                           << "<a href=\"http://vexalo.test/s?x=1&y=2\">s</a>";
    QTest::newRow("single quote in a link")
        << "<a href=\"https://vexalo.test/help'>\">' href=\"file:///etc/passwd\" </a>更多"
        << "<a href=\"https://vexalo.test/help%27%3E\">' href=\"file:///etc/passwd\" </a>更多";
    QTest::newRow("double quote in a link") << "<a href='https://h.test/a\"b'>t</a>"
                                            << "<a href=\"https://h.test/a%22b\">t</a>";
    QTest::newRow("encoded quotes in a link") << "<a href=\"https://h.test/?q=&quot;&#39;&lt;&gt;\">t</a>"
                                              << "<a href=\"https://h.test/?q=%22%27%3C%3E\">t</a>";
    QTest::newRow("blank in a link") << "<a href=\" https://h.test/a b \">t</a>" << "<a href=\"https://h.test/a%20b\">t</a>";
    QTest::newRow("control character in a link") << "<a href=\"https://h.test/a&#9;b\">t</a>" << "t";
    QTest::newRow("encoded javascript link") << "<a href=\"&#106;avascript:alert(1)\">t</a>" << "t";
    QTest::newRow("attribute named twice counts once") << "<font color=red size=2 color=blue><p align=left align=right>"
                                                       << "<font color=\"red\" size=\"2\"><p align=\"left\">";
    QTest::newRow("second href counts for nothing") << "<a href=\"javascript:x()\" href=\"http://a.test/\">t</a>"
                                                    << "t";
}

void TestRichText::window()
{
    QFETCH(QString, html);
    QFETCH(QString, expected);
    QCOMPARE(richTextForWindow(html), expected);
}

void TestRichText::browsable_data()
{
    QTest::addColumn<QString>("url");
    QTest::addColumn<bool>("ok");
    QTest::newRow("http") << "http://vexalo.test/download" << true;
    QTest::newRow("https with port") << "https://198.51.100.7:8443/a" << true;
    QTest::newRow("upper-case scheme") << "HTTPS://vexalo.test/" << true;
    QTest::newRow("javascript") << "javascript:alert(1)" << false;
    QTest::newRow("file") << "file:///etc/passwd" << false;
    QTest::newRow("data") << "data:text/html,x" << false;
    QTest::newRow("relative") << "/download" << false;
    QTest::newRow("no host") << "http:///x" << false;
    QTest::newRow("tab inside") << "java\tscript:alert(1)" << false;
    QTest::newRow("empty") << "" << false;
}

void TestRichText::browsable()
{
    QFETCH(QString, url);
    QFETCH(bool, ok);
    QCOMPARE(isBrowsableUrl(url), ok);
}

namespace {

// `piece` repeated to about 200 000 characters.
QString repeatedTo200k(const QString &piece)
{
    return piece.repeated(200000 / piece.size() + 1).left(200000);
}

// The fastest of a few runs: a busy machine only ever makes a run slower.
qint64 fastestNs(const QString &html, int runs)
{
    qint64 best = std::numeric_limits<qint64>::max();
    for (int i = 0; i < runs; ++i) {
        QElapsedTimer timer;
        timer.start();
        const QString out = richTextForWindow(html);
        best = std::min(best, timer.nsecsElapsed());
        if (out.isNull())
            return -1;
    }
    return best;
}

} // namespace

// Backend replies have no size limit, and the window sanitises them on its
// own thread: input built to make the sanitiser slow must cost no more than
// a few times what ordinary markup of the same size costs (measured here,
// in the same run). The bound is generous (10x and 50 ms) so that a busy
// machine does not fail it; a sanitiser that scans to the end of the input
// again for every "<" takes about a hundred times as long.
void TestRichText::linearTime_data()
{
    QTest::addColumn<QString>("piece");
    QTest::newRow("<a") << "<a";
    QTest::newRow("<b and a blank") << "<b ";
    QTest::newRow("</") << "</";
    QTest::newRow("<!") << "<!";
    QTest::newRow("<?") << "<?";
    QTest::newRow("open quote in a tag") << "<a \"";
    QTest::newRow("both quotes in tags") << "<a \"<b '";
    QTest::newRow("open value") << "<a href='x";
    QTest::newRow("unclosed comments") << "<!--";
    QTest::newRow("unclosed scripts") << "<script>";
    QTest::newRow("closing tags without end") << "<svg></svg</svg";
    QTest::newRow("ampersands") << "&";
    QTest::newRow("almost references") << "&#1234567";
    QTest::newRow("almost names") << "&hellipx";
    QTest::newRow("nested anchors") << "<a href='http://a.test/'>";
    QTest::newRow("Chinese in angle brackets") << "<更新";
}

void TestRichText::linearTime()
{
    QFETCH(QString, piece);
    const QString ordinary = repeatedTo200k(QStringLiteral(
        "<p align=\"center\"><b>公告</b>：今晚 <font color=\"#f00\">23:00</font> 维护，R&amp;D "
        "<a href=\"https://vexalo.test/notice?id=1&amp;lang=zh\">详情</a> &lt;立即更新&gt;<br/></p>\n"));
    const QString hostile = repeatedTo200k(piece);
    const qint64 ordinaryNs = fastestNs(ordinary, 3);
    QVERIFY(ordinaryNs >= 0);
    const qint64 bound = 10 * ordinaryNs + 50 * 1000 * 1000;
    // One run is enough when it is in bounds; a run that a busy machine
    // slowed gets two more, as long as they cost little.
    QElapsedTimer spent;
    spent.start();
    qint64 hostileNs = std::numeric_limits<qint64>::max();
    for (int run = 0; run < 3 && hostileNs > bound && spent.elapsed() < 5000; ++run)
        hostileNs = std::min(hostileNs, fastestNs(hostile, 1));
    qInfo("200k characters: ordinary markup %.1f ms, %s %.1f ms", ordinaryNs / 1e6, QTest::currentDataTag(),
          hostileNs / 1e6);
    QVERIFY2(hostileNs <= bound, qPrintable(QStringLiteral("%1 ms for 200k characters of %2, ordinary markup %3 ms")
                                                .arg(hostileNs / 1e6)
                                                .arg(QString::fromLatin1(QTest::currentDataTag()))
                                                .arg(ordinaryNs / 1e6)));
}

QTEST_APPLESS_MAIN(TestRichText)
#include "tst_richtext.moc"
