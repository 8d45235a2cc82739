#pragma once

#include "support/ui/clientfixture.h"
#include "ui/middlewarewidget.h"

#include <QObject>
#include <QPointer>
#include <QTemporaryDir>
#include <QStringList>
#include <QUrl>
#include <QVariant>

#include <memory>

class QQuickItem;
class QQuickWindow;

// What the window tests reach from QML as "harness": the client fixture
// (profile, fake backend, service core), the bridge object that wires the
// window under test, and checks on what the window shows.
class WindowHarness : public QObject
{
    Q_OBJECT
    Q_PROPERTY(bool bootFinished READ bootFinished)
    Q_PROPERTY(int frames READ frames)
public:
    explicit WindowHarness(QObject *parent = nullptr);
    ~WindowHarness() override;

    // Settings lines added to the test's own (an INI text).
    bool start(const QByteArray &extraSettings = QByteArray());

    bool bootFinished() const { return m_middleware && m_middleware->bootFinished(); }
    int frames() const { return m_frames; }

    // Wires the window to a bridge object and boots the service core.
    Q_INVOKABLE QStringList wire(QObject *window);
    // A restart of the window: a new bridge object wires this window (the
    // old one and its window are gone); the service core stays.
    Q_INVOKABLE QStringList rewire(QObject *window);
    Q_INVOKABLE void setRoute(const QString &key, const QVariantMap &answer);
    Q_INVOKABLE void resetRoutes();
    // The recorded requests of one path: {body, token, deviceType}.
    Q_INVOKABLE QVariantList requests(const QString &path) const;
    // How many replies of one path the bridge object has handled (its
    // asynchronous requests, by their reply name).
    Q_INVOKABLE int handled(const QString &path) const { return m_handled.count(path); }
    // The fake backend's "http://127.0.0.1:port".
    Q_INVOKABLE QString backendUrl() const;
    // The saved login's "remember" flag, then the offer of the saved login.
    Q_INVOKABLE void setRemember(bool remember);
    Q_INVOKABLE void offerSavedLogin();
    // Waits until every request of the client has been answered.
    Q_INVOKABLE bool settle();
    // Whether the object last watched has been destroyed.
    Q_INVOKABLE void watch(QObject *object) { m_watched = object; }
    Q_INVOKABLE bool watchedGone() const { return m_watched.isNull(); }

    // The share of the window's pixels that differ from its background.
    Q_INVOKABLE double inkShare(QObject *window) const;
    // A Chinese text item as the window shows it: {ink, middleInk} (the ink
    // in the middle of each character's cell), and the same for the text
    // drawn with a font that has no Chinese glyphs ({boxesInk,
    // boxesMiddleInk}): empty boxes are frames with nothing in the middle.
    Q_INVOKABLE QVariantMap glyphCheck(QQuickItem *text) const;
    // A key pressed and released on the window, as the window system hands
    // a person's key to it (its shortcuts first, then the focused item).
    Q_INVOKABLE void keyClick(QObject *window, int key) const;
    // Saves the window as a PNG when VEXALO_SCREENSHOT_DIR is set.
    Q_INVOKABLE void screenshot(QObject *window, const QString &name) const;
    // What zbarimg reads in the item as the window shows it (empty: no code).
    Q_INVOKABLE QString decodeQr(QQuickItem *item) const;

    // Files of the test's own folder: a picture of one colour ("png", "jpg",
    // "gif", "bmp") or any bytes under `name`, as a file URL.
    Q_INVOKABLE QString makePicture(const QString &name, const QString &format, const QString &colour);
    Q_INVOKABLE QString makeFile(const QString &name, const QString &text);
    // A picture's bytes in base64, as a backend sends them.
    Q_INVOKABLE QString pictureBase64(const QString &format, const QString &colour) const;
    Q_INVOKABLE QString pictureHex(const QString &format, const QString &colour) const;
    Q_INVOKABLE QString fileBase64(const QString &urlOrPath) const;
    // A file's text, whether it exists, and its mode bits.
    Q_INVOKABLE QString readText(const QString &path) const;
    Q_INVOKABLE bool exists(const QString &path) const;
    Q_INVOKABLE int fileMode(const QString &path) const;
    Q_INVOKABLE bool writeText(const QString &path, const QString &text, int mode);
    Q_INVOKABLE bool removeFile(const QString &path);
    // The average colour of a picture file (file URL or path), "#rrggbb".
    Q_INVOKABLE QString pictureColour(const QString &urlOrPath) const;
    // The folder of the test's own files.
    Q_INVOKABLE QString folder() const;

    // The addresses the window handed to the system's browser, oldest
    // first: the harness stands in for the browser, so that no test starts
    // one.
    Q_INVOKABLE QStringList browsed() const { return m_browsed; }

public slots:
    void browse(const QUrl &url) { m_browsed << url.toString(); }

private:
    QTemporaryDir m_files;
    std::unique_ptr<ClientFixture> m_fixture;
    std::unique_ptr<MiddlewareWidget> m_middleware;
    int m_frames = 0;
    QStringList m_browsed;
    QPointer<QObject> m_watched;
    QStringList m_handled;
    QMetaObject::Connection m_handledCounter;

    // Counts handled replies; connected after the bridge object's own.
    void countHandledReplies();
};
