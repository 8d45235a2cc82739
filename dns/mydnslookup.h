#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QString>

#include <memory>

class QSslSocket;
class QTimer;

// Resolves one host name to its A and AAAA addresses with a single query to
// one resolver over DNS over TLS (RFC 7858, port 853). Construct, call
// lookup(), wait for finished(), then read addresses() and errorString().
// Lives on and is used from one thread.
class MyDnsLookup : public QObject
{
    Q_OBJECT
public:
    static constexpr quint16 kPort = 853;

    MyDnsLookup(const QString &name, const QString &server, QObject *parent = nullptr);
    ~MyDnsLookup() override;

    void lookup();

    // The A and AAAA addresses of the answer section in message order, once
    // a complete answer that matches the query has arrived; else empty.
    QList<QHostAddress> addresses() const;
    QString errorString() const { return m_error; }

    QByteArray query() const { return m_query; }
    // Milliseconds from lookup() until the lookup gives up (a setting).
    int timeLimit() const { return m_timeLimitMs; }
    static QString timeoutText(int ms);

signals:
    void finished();

private:
    void send();
    void receive();
    void fail(const QString &error);
    void finish();
    bool answerComplete() const;

    QByteArray m_query;
    QString m_server;
    QString m_error;
    std::unique_ptr<QSslSocket> m_socket;
    QByteArray m_answer;
    QTimer *m_timer = nullptr;
    int m_timeLimitMs = 0;
    bool m_done = false;
};
