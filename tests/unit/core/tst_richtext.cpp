#include "core/richtext.h"

#include <QElapsedTimer>
#include <QtTest>

#include <algorithm>
#include <limits>

#include <time.h>

class TestRichText : public QObject
{
    Q_OBJECT
private slots:
    void window_data();
    void window();
    void typed_data();
    void typed();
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
    // StyledText breaks the line only before a bare "<p>" (and reads no align)
    QTest::newRow("formatting kept") << "<p align='center'><b>限时</b> <i>优惠</i><br/>x</p>"
                                     << "<p><b>限时</b> <i>优惠</i><br>x";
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
    // a bare "<font>" pushes nothing in StyledText, and its close would pop
    // the format around it
    QTest::newRow("font colour that is not a colour") << "<font color=\"red;background:url(x)\">r</font>"
                                                      << "r";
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
    // the references HTML reads without ";" (those of HTML 3.2) are decoded
    // so, and only those
    QTest::newRow("entity without a semicolon") << "&amp 与&lt" << "&amp; 与&lt;";
    QTest::newRow("old references run on") << "&copy2026 &notit; &nbsp|&Eacute" << "\u00a92026 \u00acit; &nbsp;|\u00c9";
    QTest::newRow("newer references need their semicolon") << "&le; &le &hellip &rarr;" << "\u2264 &amp;le &amp;hellip \u2192";
    QTest::newRow("references of HTML 4") << "&Alpha;&omega;&forall;&spades;&lsaquo;&oline;&crarr;&lowast;"
                                          << "\u0391\u03c9\u2200\u2660\u2039\u203e\u21b5\u2217";
    QTest::newRow("names are case-sensitive") << "&AMP &COPY; &Amp; &aMp;" << "&amp; \u00a9 &amp;Amp; &amp;aMp;";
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
                                                       << "<font color=\"red\" size=\"2\"><p>";
    // No text vanishes: elements without content go alone.
    QTest::newRow("void element") << "视频：<embed src=\"v.mp4\">请更新客户端后观看" << "视频：请更新客户端后观看";
    QTest::newRow("void element written closed") << "a<embed src=\"v.mp4\"/>b</embed>c" << "abc";
    QTest::newRow("self-closed svg") << "<svg/>重要通知" << "重要通知";
    QTest::newRow("self-closed with attributes") << "<svg viewBox=\"0 0 1 1\" />a<IFRAME src='http://h.test/'/>b"
                                                 << "ab";
    QTest::newRow("svg with content") << "<svg><text>x</text></svg>y" << "y";
    QTest::newRow("slash ending a value closes nothing") << "<svg width=1/>x</svg>y" << "y";
    QTest::newRow("slash then an attribute closes nothing") << "<svg/ a=1>x</svg>y" << "y";
    QTest::newRow("paragraph with attributes") << "上一段<p align=\"center\" class=\"c\">下一段</P>"
                                               << "上一段<p>下一段";
    QTest::newRow("heading and list with attributes") << "<h2 id=t>标题</h2><ol type=\"a\"><li class=x>一</ol>"
                                                      << "<h2>标题</h2><ol><li>一</ol>";
    QTest::newRow("font without an attribute left, in a link")
        << "<a href=\"https://vexalo.test/x\"><font face=\"宋体\">详情</font>请点此</a>"
        << "<a href=\"https://vexalo.test/x\">详情请点此</a>";
    QTest::newRow("bare font in bold") << "<b><font>粗</font>体</b>" << "<b>粗体</b>";
    QTest::newRow("close that matches no open") << "<a href=\"https://vexalo.test/x\">详情</b>请点此</a></i>"
                                                << "<a href=\"https://vexalo.test/x\">详情请点此</a>";
    QTest::newRow("close of a refused link") << "<b><a href=\"javascript:x()\">x</a>y</b>" << "<b>xy</b>";
    QTest::newRow("any heading closes a heading") << "<h1>标题</h2>正文" << "<h1>标题</h2>正文";
    QTest::newRow("crossed closes") << "<b><i>x</b>y</i>" << "<b><i>x</b>y</i>";
    // Wide blanks keep their width: StyledText folds all but "&nbsp;".
    QTest::newRow("em spaces") << "<p>&emsp;&emsp;本周三维护</p>" << "<p>" + QString("&nbsp;").repeated(8) + "本周三维护";
    QTest::newRow("ideographic space") << "第一步\u3000第二步" << "第一步&nbsp;&nbsp;&nbsp;&nbsp;第二步";
    QTest::newRow("en spaces") << "a&ensp;b\u2002c" << "a&nbsp;&nbsp;b&nbsp;&nbsp;c";
    // Numeric references from 128 to 159 as browsers read them: windows-1252.
    QTest::newRow("C1 references") << "&#128;&#130;&#131;&#132;&#133;&#134;&#135;&#136;&#137;&#138;&#139;&#140;&#142;"
                                      "&#145;&#146;&#147;&#148;&#149;&#150;&#151;&#152;&#153;&#154;&#155;&#156;&#158;&#x9F;"
                                   << "€‚ƒ„…†‡ˆ‰Š‹ŒŽ‘’“”•–—˜™š›œžŸ";
    QTest::newRow("C1 references windows-1252 leaves empty") << "a&#129;&#141;&#x8F;&#144;&#157;b" << "ab";
    QTest::newRow("C1 characters themselves") << QStringLiteral("a\u0080\u0092b") << "ab";
    // Nesting is bounded: deeper opens go with their closes.
    QTest::newRow("deep bold") << QString("<b>").repeated(40) + "x" + QString("</b>").repeated(40) + "y"
                               << QString("<b>").repeated(16) + "x" + QString("</b>").repeated(16) + "y";
    QTest::newRow("deep lists") << QString("<ul>").repeated(40) + "<li>a<li>b" + QString("</ul>").repeated(40)
                                << QString("<ul>").repeated(16) + "<li>a<li>b" + QString("</ul>").repeated(16);
    QTest::newRow("formats and lists nest together")
        << "<ul><li>" + QString("<b><i>").repeated(10) + "x" << "<ul><li>" + QString("<b><i>").repeated(7) + "<b>x";
    // the first close belongs to the seventeenth, dropped open
    QTest::newRow("a close frees its place") << QString("<u>").repeated(17) + "</u></u><i>x</i>"
                                             << QString("<u>").repeated(16) + "</u><i>x</i>";
    // "</li>" changes nothing StyledText draws but would make the next item
    // start with an empty line after a paragraph or heading
    QTest::newRow("many items in one list") << "<ol>" + QString("<li>x</li>").repeated(40) + "</ol>"
                                            << "<ol>" + QString("<li>x").repeated(40) + "</ol>";
    // a break at the end of a block adds no line: the paragraph breaks it
    QTest::newRow("many paragraphs and breaks") << QString("<p>x<br>").repeated(40) << QString("<p>x").repeated(40);
    // Block elements break the line once, where a browser does.
    QTest::newRow("div lines") << "<div>第一行</div><div>第二行</div>" << "第一行<br>第二行";
    QTest::newRow("table rows") << "<table><tr><td>月付¥30</td></tr><tr><td>季付¥80</td></tr></table>"
                                << "月付¥30<br>季付¥80";
    QTest::newRow("table cells") << "<tr><td>月付</td><td>¥30</td></tr>" << "月付 ¥30";
    QTest::newRow("closing br") << "第一行</br>第二行" << "第一行<br>第二行";
    QTest::newRow("break at the end") << "<b>第一行</b><br>\n" << "<b>第一行</b>";
    QTest::newRow("empty blocks") << "<div><div></div>\n<span> </span></div><div>a</div>\n<hr>\n<div>b</div>" << "a<br>b";
    QTest::newRow("an empty line") << "<div>a</div><div><br></div><div>b</div>" << "a<br><br>b";
    QTest::newRow("blanks at a line's ends") << "<div> a </div>\n <div>\tb</div>" << "a<br>b";
    // a paragraph, heading or item breaks the line itself, once
    QTest::newRow("paragraph after a break") << "a<br><p>b</p>" << "a<p>b";
    QTest::newRow("paragraph at a line's start") << "<div>a</div><p>b</p>" << "a<p>b";
    QTest::newRow("empty paragraphs") << "a<p></p><p></p>b" << "a<p>b";
    QTest::newRow("heading between blocks") << "<div>a</div><h3>b</h3><div>c</div>" << "a<h3>b</h3>c";
    QTest::newRow("paragraphs in items") << "<ul>\n<li><p>a</p></li>\n<li><p>b</p></li>\n</ul>"
                                         << "<ul><li><p>a<li>b</ul>";
    QTest::newRow("preformatted") << "<pre>\n  a\r\n\n b\n</pre>c" << "<pre>  a<br><br> b</pre>c";
    // A quote begins a value only right after "=".
    QTest::newRow("apostrophe in a value without quotes") << "<img src=a.png alt=Don't>今晚维护。It's fine<br>明天恢复"
                                                          << "今晚维护。It's fine<br>明天恢复";
    QTest::newRow("quote after a quoted value") << "<a href=\"https://vexalo.test/n\"\">公告</a> 今晚维护"
                                                << "<a href=\"https://vexalo.test/n\">公告</a> 今晚维护";
    QTest::newRow("quote in a name") << "<b x\"=y'>a</b>'>b" << "<b>a</b>'&gt;b";
    QTest::newRow("greater-than in a quoted value") << "<b title=\"a>b\" c='d>e'>x</b>" << "<b>x</b>";
    QTest::newRow("references without a semicolon") << "a &le; b &nbsp c" << "a \u2264 b &nbsp; c";
    // in an attribute, an old reference without ";" before "=" or a letter
    // or digit is text
    QTest::newRow("reference-like parameters") << "<a href=\"https://h.test/?a=1&copy=2&lt3&amp;b=&amp\">t</a>"
                                               << "<a href=\"https://h.test/?a=1&copy=2&lt3&b=&\">t</a>";
    QTest::newRow("second href counts for nothing") << "<a href=\"javascript:x()\" href=\"http://a.test/\">t</a>"
                                                    << "t";
}

void TestRichText::window()
{
    QFETCH(QString, html);
    QFETCH(QString, expected);
    QCOMPARE(richTextForWindow(html), expected);
}

// What a person typed, for StyledText: no markup, every character drawn.
void TestRichText::typed_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("expected");
    QTest::newRow("angle brackets") << "节点<HK2>断线" << "节点&lt;HK2&gt;断线";
    QTest::newRow("address in angle brackets") << "联系 <me@qq.com>" << "联系 &lt;me@qq.com&gt;";
    QTest::newRow("comment opener") << "<!-- 日志如下 <b>" << "&lt;!-- 日志如下 &lt;b&gt;";
    QTest::newRow("entities as typed") << "A&B &amp; &lt;" << "A&amp;B &amp;amp; &amp;lt;";
    QTest::newRow("runs of blanks") << "a  b   c" << "a &nbsp;b &nbsp;&nbsp;c";
    QTest::newRow("blank at the start") << " a" << "&nbsp;a";
    QTest::newRow("line breaks") << "第一行\n第二行\r\n\n第四行\r五" << "第一行<br>第二行<br><br>第四行<br>五";
    QTest::newRow("blank after a line break") << "a\n b" << "a<br>&nbsp;b";
    QTest::newRow("no-break space then a blank") << "a\u00a0 b" << "a&nbsp; b";
    QTest::newRow("wide spaces") << "\u3000\u3000缩进" << QString("&nbsp;").repeated(8) + "缩进";
    QTest::newRow("tab") << "a\tb" << "a b";
    QTest::newRow("controls") << QStringLiteral("前 \x00 \x1b后") << "前 &nbsp;后";
    QTest::newRow("astral character") << "\U0001F600 ok" << "\U0001F600 ok";
}

void TestRichText::typed()
{
    QFETCH(QString, text);
    QFETCH(QString, expected);
    QCOMPARE(plainTextForWindow(text), expected);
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

// The processor time this process has used. Other programs on a busy
// machine take the processor away from a run, which stretches its real time
// many times over, but they do not add to this.
qint64 cpuNs()
{
    timespec t{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return qint64(t.tv_sec) * 1000 * 1000 * 1000 + t.tv_nsec;
}

// The fastest of a few runs, in processor time: a busy machine only ever
// makes a run slower.
qint64 fastestNs(const QString &html, int runs)
{
    qint64 best = std::numeric_limits<qint64>::max();
    for (int i = 0; i < runs; ++i) {
        const qint64 start = cpuNs();
        const QString out = richTextForWindow(html);
        best = std::min(best, cpuNs() - start);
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
    QTest::newRow("deep lists") << "<ul>";
    QTest::newRow("closes of the deepest open") << "<b><i></b>";
    QTest::newRow("self-closed svg") << "<svg/>";
    QTest::newRow("blocks") << "<div><br></div>";
    QTest::newRow("closing br") << "</br>";
    QTest::newRow("quote after a name") << "<a b\"";
    QTest::newRow("open unquoted values") << "<a b=c'";
    QTest::newRow("almost old references") << "&notin";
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
