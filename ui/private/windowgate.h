#pragma once

#include <QList>
#include <QMetaMethod>
#include <QObject>
#include <QPointer>
#include <QVariant>
#include <QVector>

class QWindow;
class WindowGate;

// Keeps the window's pages in place while one of the window's own handlers
// waits for the backend.
//
// A handler of the window (a button's, a key's, a list row's) that makes a
// synchronous call of the bridge object waits in a nested event loop, and
// whatever that loop runs, runs inside the handler. Qt Quick ends the
// program when an object goes while one of its handlers runs, and a page,
// dialog or list row goes on many roads: a tab, a back arrow, Esc, a dialog's
// close, the end of the session, a list or a connection that comes in. So,
// for as long as a wait that a window action began is under way:
//   - the window takes no input (presses, keys, wheel, touch): what the
//     person does meanwhile has no effect, as on a busy button, and the
//     pointer says so;
//   - what the bridge object tells the window is held back, and told in
//     order once the window's handlers are done (in the event loop they
//     return to). What a window action tells the window of its own, once its
//     wait is over, still reaches it at once: its handler reads it on return.
// Waits that no window action began (a timer's poll, the boot) change
// nothing of this.
//
// Main thread only.
class WindowGate : public QObject
{
    Q_OBJECT
public:
    explicit WindowGate(QObject *parent = nullptr);
    ~WindowGate() override;

    // The window whose input is held while a handler of it waits.
    void setWindow(QObject *window);

    // A window action (a signal of the window, to a slot of the bridge
    // object) begins and ends; they nest.
    void actionStarts() { ++m_actionDepth; }
    void actionEnds();

    // Whether a wait that a window action began is under way.
    bool closed() const { return m_windowWaits > 0; }
    // How many results are held back for the window.
    int held() const { return m_held.size(); }

    // Tells the window one of its signals now, or once it is safe.
    void tell(QObject *window, const QMetaMethod &windowSignal, const QVariantList &arguments);

    // A relay of `signal` (SIGNAL() form) of `sender` to the window's signal
    // `windowSignal` (SIGNAL() form); false when either is missing or they
    // do not match.
    bool relay(QObject *sender, const char *signal, QObject *window, const char *windowSignal);
    // Drops every relay made so far (a window wired anew).
    void dropRelays();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    struct Told
    {
        QPointer<QObject> window;
        QMetaMethod signal;
        QVariantList arguments;
    };

    void waitStarted();
    void waitFinished();
    void setInert(bool inert);
    void scheduleFlush();
    void flush();
    static void deliver(const Told &told);

    QPointer<QWindow> m_window;
    int m_actionDepth = 0;
    int m_windowWaits = 0;
    // One entry a wait under way, innermost last: whether a window action
    // began it.
    QVector<bool> m_waits;
    QList<Told> m_held;
    bool m_flushScheduled = false;
    bool m_inert = false;
    QList<QObject *> m_relays;
};

// Forwards one signal of the bridge object to one signal of the window,
// through WindowGate::tell(). Connected by signature to the slot that matches
// the signal's number of arguments (every argument a QVariant).
class WindowRelay : public QObject
{
    Q_OBJECT
public:
    WindowRelay(WindowGate *gate, QObject *window, const QMetaMethod &windowSignal);

public slots:
    void tell0();
    void tell1(const QVariant &a);
    void tell2(const QVariant &a, const QVariant &b);
    void tell3(const QVariant &a, const QVariant &b, const QVariant &c);
    void tell4(const QVariant &a, const QVariant &b, const QVariant &c, const QVariant &d);

private:
    WindowGate *m_gate;
    QPointer<QObject> m_window;
    QMetaMethod m_signal;
};
