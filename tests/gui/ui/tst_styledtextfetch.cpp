// Backend rich text as the window shows it: through richTextForWindow into a
// Text with StyledText. The engine's network access is a recorder that
// answers every request itself (an error, nothing leaves the process), so a
// picture the Text went for shows up in its list.
//
// Each row shows its sanitised text in one Text and then a raw picture tag
// in a second Text (the control). Qt Quick's picture reader takes queued
// loads newest first and finishes replies only once it has taken every
// queued load, so when the control's reply has finished, a load the first
// Text asked for has been requested: a row that is not in the list by then
// never fetched anything.
#include "core/richtext.h"

#include <QMutex>
#include <QMutexLocker>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQmlNetworkAccessManagerFactory>
#include <QQuickItem>
#include <QQuickView>
#include <QTimer>
#include <QtTest>

#include <memory>

namespace {

// What the Texts of one row asked the network for: the control's picture
// apart, every other request in requestedUrls().
class Recorder
{
public:
    // A new row: nothing asked for yet, `control` the row's control picture.
    void startRow(const QString &control)
    {
        QMutexLocker lock(&m_mutex);
        m_control = control;
        m_requested.clear();
    }
    void requested(const QUrl &url)
    {
        QMutexLocker lock(&m_mutex);
        if (url.toString() != m_control)
            m_requested << url.toString();
    }
    void finished(const QUrl &url)
    {
        QMutexLocker lock(&m_mutex);
        m_finished << url.toString();
    }
    bool wasRequested(const QString &url) const
    {
        QMutexLocker lock(&m_mutex);
        return m_requested.contains(url);
    }
    bool hasFinished(const QString &url) const
    {
        QMutexLocker lock(&m_mutex);
        return m_finished.contains(url);
    }
    QStringList requestedUrls() const
    {
        QMutexLocker lock(&m_mutex);
        return m_requested;
    }

private:
    mutable QMutex m_mutex;
    QString m_control;
    QStringList m_requested;
    QStringList m_finished;
};

// A reply made here and refused here: it ends with an error from its own
// thread's event loop.
class RefusedReply : public QNetworkReply
{
public:
    RefusedReply(Recorder *recorder, QNetworkAccessManager::Operation operation, const QNetworkRequest &request,
                 QObject *parent)
        : QNetworkReply(parent)
    {
        setRequest(request);
        setUrl(request.url());
        setOperation(operation);
        open(QIODevice::ReadOnly | QIODevice::Unbuffered);
        setError(QNetworkReply::ContentAccessDenied, QStringLiteral("no network in this test"));
        QTimer::singleShot(0, this, [this, recorder] {
            setFinished(true);
            emit errorOccurred(error());
            emit finished();
            recorder->finished(url());
        });
    }
    void abort() override {}
    qint64 bytesAvailable() const override { return 0; }

protected:
    qint64 readData(char *, qint64) override { return -1; }
};

class RecordingManager : public QNetworkAccessManager
{
public:
    RecordingManager(Recorder *recorder, QObject *parent) : QNetworkAccessManager(parent), m_recorder(recorder) {}

protected:
    QNetworkReply *createRequest(Operation operation, const QNetworkRequest &request, QIODevice *) override
    {
        m_recorder->requested(request.url());
        return new RefusedReply(m_recorder, operation, request, this);
    }

private:
    Recorder *m_recorder;
};

class RecordingFactory : public QQmlNetworkAccessManagerFactory
{
public:
    explicit RecordingFactory(Recorder *recorder) : m_recorder(recorder) {}
    QNetworkAccessManager *create(QObject *parent) override { return new RecordingManager(m_recorder, parent); }

private:
    Recorder *m_recorder;
};

// Addresses of TEST-NET-1: never reached, the recorder answers them.
QString picture(int row, const char *kind)
{
    return QStringLiteral("http://192.0.2.1/%1-%2.png").arg(row).arg(QLatin1String(kind));
}

} // namespace

class TestStyledTextFetch : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void noPictureFetched_data();
    void noPictureFetched();

private:
    QQuickItem *styledText();

    Recorder m_recorder;
    RecordingFactory m_factory{&m_recorder};
    std::unique_ptr<QQuickView> m_view;
    int m_row = 0;
};

void TestStyledTextFetch::initTestCase()
{
    m_view = std::make_unique<QQuickView>();
    m_view->engine()->setNetworkAccessManagerFactory(&m_factory);
    m_view->resize(600, 400);
    m_view->setColor(Qt::white);
    m_view->show();
    QVERIFY(QTest::qWaitForWindowExposed(m_view.get(), 30000));
}

void TestStyledTextFetch::cleanupTestCase()
{
    m_view.reset();
}

QQuickItem *TestStyledTextFetch::styledText()
{
    QQmlComponent component(m_view->engine());
    component.setData("import QtQuick 2.15\nText { width: 560; wrapMode: Text.Wrap; textFormat: Text.StyledText }\n",
                      QUrl(QStringLiteral("qrc:/StyledText.qml")));
    auto *item = qobject_cast<QQuickItem *>(component.create());
    if (!item) {
        qWarning().noquote() << component.errorString();
        return nullptr;
    }
    item->setParent(m_view->contentItem());
    item->setParentItem(m_view->contentItem());
    return item;
}

void TestStyledTextFetch::noPictureFetched_data()
{
    // %1 stands for the picture's address.
    QTest::addColumn<QString>("html");
    // The control, shown raw: the recorder sees what a Text fetches.
    QTest::newRow("raw picture (control)") << QString();
    QTest::newRow("picture behind a second <") << "<<img src=\"%1\">";
    QTest::newRow("picture behind <1") << "<1<img src=\"%1\">";
    QTest::newRow("picture behind <=") << "价格 <=<img src=\"%1\"> 元";
    QTest::newRow("< at the end of a line") << "第一行 <\n<img src=\"%1\">";
    QTest::newRow("< before a blank") << "a < <img src=\"%1\">";
    QTest::newRow("picture behind </") << "</<img src=\"%1\">";
    QTest::newRow("picture behind a broken closing tag") << "</ <img src=\"%1\">";
    QTest::newRow("picture behind a declaration") << "<!<img src=\"%1\">";
    QTest::newRow("picture behind <?") << "<?<img src=\"%1\">";
    QTest::newRow("picture behind a quote") << "<\"<img src=\"%1\">\">";
    QTest::newRow("picture behind a kept tag's name") << "<b<img src=\"%1\">x</b>";
    QTest::newRow("picture in a kept tag's attributes") << "<font color=red <img src=\"%1\">>x</font>";
    QTest::newRow("picture behind an unclosed comment") << "a<!- <img src=\"%1\">";
    QTest::newRow("picture after a stray >") << "a > b <img src=\"%1\"> c";
    QTest::newRow("escaped picture tag") << "&lt;img src=\"%1\"&gt;";
    QTest::newRow("picture behind a stray < in bold") << "<b>1 <<img src=\"%1\"></b>";
    // were it drawn, its address would not be the row's own: only an empty
    // list of requests tells
    QTest::newRow("picture address with an &") << "<img src=\"%1?size=2&amp;v=3\">";
    QTest::newRow("picture in a link's address") << "<a href=\"http://192.0.2.1/'><img src='%1?in-link\">x</a>";
}

void TestStyledTextFetch::noPictureFetched()
{
    QFETCH(QString, html);
    const int row = ++m_row;
    const QString hostile = picture(row, "hostile");
    const QString control = picture(row, "control");
    const bool isControl = html.isEmpty();
    const QString shown = isControl ? QStringLiteral("<img src=\"%1\">").arg(hostile)
                                    : richTextForWindow(html.arg(hostile));

    m_recorder.startRow(control);
    std::unique_ptr<QQuickItem> text(styledText());
    std::unique_ptr<QQuickItem> controlText(styledText());
    QVERIFY(text && controlText);
    controlText->setY(200);
    text->setProperty("text", shown);
    controlText->setProperty("text", QStringLiteral("<img src=\"%1\">").arg(control));
    QTRY_VERIFY_WITH_TIMEOUT(m_recorder.hasFinished(control), 30000);

    if (isControl) {
        QVERIFY2(m_recorder.wasRequested(hostile), "a raw picture is not fetched here: the test cannot tell");
    } else {
        // nothing at all: not the row's picture, nor any address made from it
        const QStringList fetched = m_recorder.requestedUrls();
        QVERIFY2(fetched.isEmpty(), qPrintable(QStringLiteral("fetched %1 from %2").arg(fetched.join(' '), shown)));
    }
}

QTEST_MAIN(TestStyledTextFetch)
#include "tst_styledtextfetch.moc"
