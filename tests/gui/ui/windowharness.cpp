/*
 * Backs the QML window tests with a fixture set up once in start(). start() writes test-local
 * settings, launches the client fixture with its fake backend routes, and claims the http and
 * https URL handlers so that opened links land in browse(). wire() hands the window to a bridge
 * object, counts handled replies and swapped frames, and boots the service core. rewire() replaces
 * only the bridge object. The remaining methods read back what happened: recorded requests, window
 * grabs checked for ink, glyph cells or a QR code, and files in the temporary folder, which accept
 * a file URL or a plain path. start() must run before any method that uses the fixture or the
 * bridge object.
 */
#include "windowharness.h"

#include "net/apiservice.h"
#include "service/programservice.h"

#include <QBuffer>
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QUrl>
#include <QFont>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkReply>
#include <QPainter>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>

#include <algorithm>

#include <sys/stat.h>

namespace {

// A pixel counts as ink when its gray level is below 140, so black text (gray 0) is ink, while the
// white background (255) and pale antialiased edges are not.
bool isInk(QRgb pixel)
{
    return qGray(pixel) < 140;
}

// The ink of an image as a bitmap, cut to the box around the ink.
QImage inkBox(const QImage &image)
{
    // The bounds start inverted (left at the width, right at -1), so the first ink pixel sets all
    // four; with no ink at all, right stays -1.
    int left = image.width(), right = -1, top = image.height(), bottom = -1;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            if (isInk(image.pixel(x, y))) {
                left = std::min(left, x);
                right = std::max(right, x);
                top = std::min(top, y);
                bottom = std::max(bottom, y);
            }
        }
    }
    // An image without ink gives a null image, which middleInk() scores as 0.
    if (right < 0)
        return QImage();
    // The bounds are inclusive, hence the +1: ink from x 3 to x 7 gives a width of 5.
    return image.copy(left, top, right - left + 1, bottom - top + 1);
}

// Counts the ink over the whole image, not over its ink box.
int inkCount(const QImage &image)
{
    int n = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            n += isInk(image.pixel(x, y));
    return n;
}

// The share of ink in the middle of each character cell (the middle half of
// its width and height), over a line of equally wide characters. An empty
// box is only a frame: its middle stays blank. A Chinese glyph has strokes
// there.
double middleInk(const QImage &box, int characters)
{
    // Null boxes, empty strings and cells narrower than 4 pixels score 0 instead of a share of a
    // middle too small to judge.
    if (box.isNull() || characters < 1 || box.width() < characters * 4)
        return 0;
    int ink = 0, all = 0;
    for (int i = 0; i < characters; ++i) {
        // Cell edges come from integer division of the whole width, so the cells tile the box
        // without gaps: a width of 10 and 3 characters gives starts 0, 3 and 6 and widths 3, 3 and
        // 4.
        const int x0 = i * box.width() / characters;
        const int width = (i + 1) * box.width() / characters - x0;
        // This is the middle half in both directions: a height of 20 gives rows 5 to 14, and a
        // cell width of 8 gives columns x0+2 to x0+5.
        for (int y = box.height() / 4; y < box.height() * 3 / 4; ++y) {
            for (int x = x0 + width / 4; x < x0 + width * 3 / 4; ++x) {
                ink += isInk(box.pixel(x, y));
                ++all;
            }
        }
    }
    return all ? double(ink) / all : 0;
}

// Renders the text black on white, left-aligned and vertically centred, as a reference picture
// that goes through the same ink rule as a window grab.
QImage drawn(const QString &text, const QFont &font, const QSize &size)
{
    QImage image(size, QImage::Format_ARGB32);
    image.fill(Qt::white);
    QPainter painter(&image);
    painter.setFont(font);
    painter.setPen(Qt::black);
    painter.drawText(image.rect(), Qt::AlignLeft | Qt::AlignVCenter, text);
    return image;
}

} // namespace

WindowHarness::WindowHarness(QObject *parent) : QObject(parent) {}

// Removes the handlers that start() installed, which point at this object.
WindowHarness::~WindowHarness()
{
    for (const char *scheme : {"http", "https"})
        QDesktopServices::unsetUrlHandler(QString::fromLatin1(scheme));
}

// A request's limit: long enough for the fake backend's answer on a busy
// machine; a test that waits a request out sets a short one.
#ifndef HARNESS_REQUEST_TIMEOUT_MS
#define HARNESS_REQUEST_TIMEOUT_MS 30000
#endif

bool WindowHarness::start(const QByteArray &extraSettings)
{
    // The hosts file and the resolver file of the test's own folder: no
    // window test touches the machine's.
    const QString etc = folder() + QStringLiteral("/etc/");
    // The settings below send the hosts and resolver files into this folder, so the folder must
    // exist before the fixture reads them.
    if (!QDir().mkpath(etc))
        return false;
    // extraSettings is appended as given, after the [systemTools] lines.
    const QByteArray settings = "[client]\nrequestTimeoutMs=" + QByteArray::number(HARNESS_REQUEST_TIMEOUT_MS)
                                + "\n[platform]\nhostsDir=" + etc.toUtf8()
                                + "\n[systemTools]\ndnsBackend=resolvconf\nresolvConf=" + etc.toUtf8()
                                + "resolv.conf\n" + extraSettings;
    m_fixture = std::make_unique<ClientFixture>(settings);
    if (!m_fixture->start())
        return false;
    // Any failure makes start() return false, which the test's setup turns into a fatal error.
    if (!m_fixture->addRoutes(QStringLiteral("shop-routes.json")))
        return false;
    // From here on, opening any http or https address calls browse(), which records the address
    // for browsed() instead of starting a browser.
    for (const char *scheme : {"http", "https"})
        QDesktopServices::setUrlHandler(QString::fromLatin1(scheme), this, "browse");
    // This is only the first bridge object; rewire() replaces it.
    m_middleware = std::make_unique<MiddlewareWidget>();
    return true;
}

void WindowHarness::countHandledReplies()
{
    // Dropping the previous connection first keeps a single counter across wire() and rewire().
    // The header says the bridge's own handler is connected before this one, so on a direct
    // connection it runs first. Each handled reply adds its object name, and handled(path) counts
    // the entries equal to that path.
    disconnect(m_handledCounter);
    m_handledCounter = connect(ApiService::instance(), &ApiService::asyncFinished, this,
                               [this](QNetworkReply *reply) { m_handled << reply->objectName(); });
}

QString WindowHarness::backendUrl() const
{
    return m_fixture->backend().baseUrl();
}

QStringList WindowHarness::wire(QObject *window)
{
    // The window is wired and the reply counter connected before onBoot(), so replies that the
    // boot causes are already counted.
    m_middleware->wireWindow(window);
    countHandledReplies();
    // m_frames counts swapped frames; tests read it through the frames property.
    if (auto *quickWindow = qobject_cast<QQuickWindow *>(window))
        connect(quickWindow, &QQuickWindow::frameSwapped, this, [this] { ++m_frames; });
    ProgramService::instance()->onBoot();
    return m_middleware->failedConnections();
}

QStringList WindowHarness::rewire(QObject *window)
{
    // Assigning a new bridge object destroys the old one. onBoot() is not called again, so the
    // service core keeps its state.
    m_middleware = std::make_unique<MiddlewareWidget>();
    m_middleware->wireWindow(window);
    countHandledReplies();
    if (auto *quickWindow = qobject_cast<QQuickWindow *>(window))
        connect(quickWindow, &QQuickWindow::frameSwapped, this, [this] { ++m_frames; }, Qt::UniqueConnection);
    return m_middleware->failedConnections();
}

void WindowHarness::setRoute(const QString &key, const QVariantMap &answer)
{
    // The answer reaches the fake backend as a JSON object for that route key.
    m_fixture->setRoute(key, QJsonObject::fromVariantMap(answer));
}

void WindowHarness::resetRoutes()
{
    m_fixture->resetRoutes();
}

QVariantList WindowHarness::requests(const QString &path) const
{
    QVariantList list;
    // Each recorded request becomes a map that QML can read: the body parsed as JSON, and the
    // token and device-type headers as Latin-1 strings.
    for (const FakeRequest &r : m_fixture->requests(path)) {
        list << QVariantMap{{QStringLiteral("body"), QJsonDocument::fromJson(r.body).toVariant()},
                            {QStringLiteral("token"), QString::fromLatin1(r.header("token"))},
                            {QStringLiteral("deviceType"), QString::fromLatin1(r.header("device-type"))}};
    }
    return list;
}

void WindowHarness::setRemember(bool remember)
{
    // The core's list is taken by reference, so the flag changes the stored first user in place.
    // With no saved user, nothing happens.
    QList<LocalUser> &users = ProgramService::instance()->localUsers();
    if (!users.isEmpty())
        users.first().rem = remember;
}

void WindowHarness::offerSavedLogin()
{
    m_middleware->getLocalUsers();
}

bool WindowHarness::settle()
{
    return m_fixture->waitUntilQuiet();
}

double WindowHarness::inkShare(QObject *window) const
{
    auto *quickWindow = qobject_cast<QQuickWindow *>(window);
    if (!quickWindow)
        return 0;
    const QImage shot = quickWindow->grabWindow();
    if (shot.isNull())
        return 0;
    // The bottom-right pixel is taken as the background. Every pixel of another colour counts, so
    // a window filled with that one colour scores 0.
    const QRgb background = shot.pixel(shot.width() - 1, shot.height() - 1);
    qint64 differ = 0;
    for (int y = 0; y < shot.height(); ++y)
        for (int x = 0; x < shot.width(); ++x)
            differ += shot.pixel(x, y) != background;
    // qint64 keeps the pixel product from overflowing int. A 100 by 50 window with 500 differing
    // pixels gives 0.1.
    return double(differ) / (qint64(shot.width()) * shot.height());
}

QVariantMap WindowHarness::glyphCheck(QQuickItem *text) const
{
    QQuickWindow *window = text ? text->window() : nullptr;
    if (!window)
        return {};
    // Scene coordinates are logical, but the grab is in device pixels, so the rectangle is scaled
    // by the ratio: at a ratio of 2, an item corner at (5, 5) grabs from (10, 10).
    const qreal ratio = window->effectiveDevicePixelRatio();
    const QRectF scene = text->mapRectToScene(QRectF(0, 0, text->width(), text->height()));
    const QRect area(QPointF(scene.topLeft() * ratio).toPoint(), QPointF(scene.bottomRight() * ratio).toPoint());
    // Two pixels of margin on every side keep the glyphs' antialiased edges inside the grab.
    const QImage shown = window->grabWindow().copy(area.adjusted(-2, -2, 2, 2));
    const QString string = text->property("text").toString();
    const QFont font = text->property("font").value<QFont>();

    QFont boxes(QStringLiteral("DejaVu Sans"));
    // The reference font uses the item's pixel size, or its point size at 96 dots per inch (12 pt
    // gives 16 px), times the ratio. NoFontMerging stops Qt from borrowing glyphs from other
    // fonts, so characters the font lacks stay boxes.
    boxes.setPixelSize(qRound((font.pixelSize() > 0 ? font.pixelSize() : font.pointSizeF() * 96 / 72) * ratio));
    boxes.setStyleStrategy(QFont::NoFontMerging);
    // The reference image is twice the grab's size in each direction; inkBox() then cuts both
    // images down to their ink, so the middle checks compare character cells and not margins.
    const QImage noGlyphs = drawn(string, boxes, shown.size() * 2);

    if (!qEnvironmentVariableIsEmpty("VEXALO_SCREENSHOT_DIR")) {
        shown.save(qEnvironmentVariable("VEXALO_SCREENSHOT_DIR") + QStringLiteral("/glyphs-shown.png"));
        noGlyphs.save(qEnvironmentVariable("VEXALO_SCREENSHOT_DIR") + QStringLiteral("/glyphs-boxes.png"));
    }
    const QImage shownInk = inkBox(shown);
    const QImage boxesInk = inkBox(noGlyphs);
    // The ink values count whole images. The middle values split each ink box into one cell per
    // QString unit of the text.
    return {
        {QStringLiteral("ink"), inkCount(shown)},
        {QStringLiteral("middleInk"), middleInk(shownInk, string.size())},
        {QStringLiteral("boxesInk"), inkCount(noGlyphs)},
        {QStringLiteral("boxesMiddleInk"), middleInk(boxesInk, string.size())},
    };
}

void WindowHarness::keyClick(QObject *window, int key) const
{
    // A window that is not a QWindow gets no key; the integer from QML is cast to Qt::Key.
    if (auto *shown = qobject_cast<QWindow *>(window))
        QTest::keyClick(shown, Qt::Key(key));
}

void WindowHarness::screenshot(QObject *window, const QString &name) const
{
    const QString folder = qEnvironmentVariable("VEXALO_SCREENSHOT_DIR");
    auto *quickWindow = qobject_cast<QQuickWindow *>(window);
    // Without the screenshot folder variable, or for a window that is not a QQuickWindow, no file
    // is written.
    if (folder.isEmpty() || !quickWindow)
        return;
    QDir().mkpath(folder);
    quickWindow->grabWindow().save(folder + QLatin1Char('/') + name + QStringLiteral(".png"));
}

QString WindowHarness::decodeQr(QQuickItem *item) const
{
    QQuickWindow *window = item ? item->window() : nullptr;
    if (!window)
        return QString();
    const qreal ratio = window->effectiveDevicePixelRatio();
    const QRectF scene = item->mapRectToScene(QRectF(0, 0, item->width(), item->height()));
    const QRect area(QPointF(scene.topLeft() * ratio).toPoint(), QPointF(scene.bottomRight() * ratio).toPoint());
    const QImage shown = window->grabWindow().copy(area);
    // a white margin, as paper has around a printed code
    QImage framed(shown.size() + QSize(40, 40), QImage::Format_RGB32);
    framed.fill(Qt::white);
    QPainter(&framed).drawImage(20, 20, shown);
    // Each call overwrites the same file in the temporary folder.
    const QString file = m_files.filePath(QStringLiteral("qr-shown.png"));
    if (!framed.save(file))
        return QString();
    QProcess zbar;
    zbar.start(QStringLiteral("zbarimg"), {QStringLiteral("--raw"), QStringLiteral("-q"), file});
    // A zbarimg that does not start or does not finish within 30 s gives an empty string, the same
    // as finding no code.
    if (!zbar.waitForFinished(30000))
        return QString();
    QByteArray out = zbar.readAllStandardOutput();
    // Only the one trailing newline is removed, so the text compares as it was encoded.
    if (out.endsWith('\n'))
        out.chop(1);
    return QString::fromUtf8(out);
}

namespace {

QByteArray pictureBytes(const QString &format, const QString &colour)
{
    // A 24 by 16 picture of one colour, encoded in memory. If saving in the format fails, the
    // bytes stay empty, which makePicture() checks.
    QImage image(24, 16, QImage::Format_RGB32);
    image.fill(QColor(colour));
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, format.toLatin1().constData());
    return bytes;
}

QString localPath(const QString &urlOrPath)
{
    // A file URL becomes its local path; anything else, including a plain path, is used as given.
    const QUrl url(urlOrPath);
    return url.isLocalFile() ? url.toLocalFile() : urlOrPath;
}

} // namespace

QString WindowHarness::makePicture(const QString &name, const QString &format, const QString &colour)
{
    const QString path = m_files.filePath(name);
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    const QByteArray bytes = pictureBytes(format, colour);
    // Empty picture bytes, a failed open or a short write give an empty string instead of a URL.
    if (bytes.isEmpty() || !f.open(QIODevice::WriteOnly) || f.write(bytes) != bytes.size())
        return QString();
    return QUrl::fromLocalFile(path).toString();
}

QString WindowHarness::makeFile(const QString &name, const QString &text)
{
    const QString path = m_files.filePath(name);
    QDir().mkpath(QFileInfo(path).absolutePath());
    // Folders inside name are created first; the file is written through writeText() with mode
    // 0644.
    return writeText(path, text, 0644) ? QUrl::fromLocalFile(path).toString() : QString();
}

QString WindowHarness::pictureBase64(const QString &format, const QString &colour) const
{
    return QString::fromLatin1(pictureBytes(format, colour).toBase64());
}

QString WindowHarness::pictureHex(const QString &format, const QString &colour) const
{
    return QString::fromLatin1(pictureBytes(format, colour).toHex());
}

QString WindowHarness::fileBase64(const QString &urlOrPath) const
{
    QFile f(localPath(urlOrPath));
    return f.open(QIODevice::ReadOnly) ? QString::fromLatin1(f.readAll().toBase64()) : QString();
}

QString WindowHarness::readText(const QString &path) const
{
    QFile f(localPath(path));
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}

bool WindowHarness::exists(const QString &path) const
{
    return QFileInfo::exists(localPath(path));
}

int WindowHarness::fileMode(const QString &path) const
{
    struct stat st;
    // Only the permission bits are kept: mode 0644 comes back as 420. A file that stat cannot
    // reach gives -1.
    if (::stat(QFile::encodeName(localPath(path)).constData(), &st) != 0)
        return -1;
    return int(st.st_mode & 07777);
}

bool WindowHarness::writeText(const QString &path, const QString &text, int mode)
{
    QFile f(localPath(path));
    const QByteArray bytes = text.toUtf8();
    // Truncate replaces any earlier content. The file is closed before chmod, and chmod sets the
    // mode exactly, without the process umask.
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) || f.write(bytes) != bytes.size())
        return false;
    f.close();
    return ::chmod(QFile::encodeName(localPath(path)).constData(), mode_t(mode)) == 0;
}

bool WindowHarness::removeFile(const QString &path)
{
    return QFile::remove(localPath(path));
}

QString WindowHarness::pictureColour(const QString &urlOrPath) const
{
    const QImage image(localPath(urlOrPath));
    if (image.isNull())
        return QString();
    // Smooth scaling to a single pixel averages the whole picture into one colour, which
    // QColor::name() returns as #rrggbb.
    return image.scaled(1, 1, Qt::IgnoreAspectRatio, Qt::SmoothTransformation).pixelColor(0, 0).name();
}

QString WindowHarness::folder() const
{
    return m_files.path();
}
