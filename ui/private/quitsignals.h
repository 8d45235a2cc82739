#pragma once

#include <QObject>

class QSocketNotifier;

// SIGINT, SIGTERM and SIGHUP (the session ending, Ctrl-C in a terminal) end
// the event loop instead of the process, so that the client's destructors
// put the desktop's proxy setting back and stop the local relay.
class QuitSignals : public QObject
{
    Q_OBJECT
public:
    explicit QuitSignals(QObject *parent = nullptr);
    ~QuitSignals() override;

    // Whether one of the signals has come, also while no event loop runs
    // yet (the start-up checks it between its steps).
    bool received() const;

private:
    void onSignal();

    QSocketNotifier *m_notifier = nullptr;
};
