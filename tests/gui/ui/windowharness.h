#pragma once

#include "support/ui/clientfixture.h"
#include "ui/middlewarewidget.h"

#include <QObject>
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

    bool start();

    bool bootFinished() const { return m_middleware && m_middleware->bootFinished(); }
    int frames() const { return m_frames; }

    // Wires the window to a bridge object and boots the service core.
    Q_INVOKABLE QStringList wire(QObject *window);
    Q_INVOKABLE void setRoute(const QString &key, const QVariantMap &answer);
    Q_INVOKABLE void resetRoutes();
    // The recorded requests of one path: {body, token, deviceType}.
    Q_INVOKABLE QVariantList requests(const QString &path) const;
    // The saved login's "remember" flag, then the offer of the saved login.
    Q_INVOKABLE void setRemember(bool remember);
    Q_INVOKABLE void offerSavedLogin();
    // Waits until every request of the client has been answered.
    Q_INVOKABLE bool settle();

    // The share of the window's pixels that differ from its background.
    Q_INVOKABLE double inkShare(QObject *window) const;
    // A Chinese text item as the window shows it: {ink, middleInk} (the ink
    // in the middle of each character's cell), and the same for the text
    // drawn with a font that has no Chinese glyphs ({boxesInk,
    // boxesMiddleInk}): empty boxes are frames with nothing in the middle.
    Q_INVOKABLE QVariantMap glyphCheck(QQuickItem *text) const;
    // Saves the window as a PNG when VEXALO_SCREENSHOT_DIR is set.
    Q_INVOKABLE void screenshot(QObject *window, const QString &name) const;
    // The addresses the window handed to the system's browser, oldest
    // first: the harness stands in for the browser, so that no test starts
    // one.
    Q_INVOKABLE QStringList browsed() const { return m_browsed; }

public slots:
    void browse(const QUrl &url) { m_browsed << url.toString(); }

private:
    std::unique_ptr<ClientFixture> m_fixture;
    std::unique_ptr<MiddlewareWidget> m_middleware;
    int m_frames = 0;
    QStringList m_browsed;
};
