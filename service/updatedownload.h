#pragma once

#include <QByteArray>
#include <QFile>
#include <QNetworkReply>
#include <QObject>
#include <QPointer>
#include <QString>

// Fetches the update archive into a file, with progress in percent.
//
// HTTP redirects are followed (at most kMaxRedirects, never from https to
// http). The backend may also answer with a short forwarding text that
// names the archive's address; such an answer is recognised by the HTTP
// answer itself: not an archive's content type, at most
// kForwardingTextMaxBytes long, and holding an http(s) address that ends in
// ".zip". The download then starts again at that address (at most
// kMaxForwards times). Any other answer is stored as it comes, byte for
// byte. No percentage is reported while the answer may be a forwarding text
// or when its size is unknown. The kind of answer is decided on the final
// answer's headers, never on a redirect's; an answer that announced its
// length must bring all of it.
//
// A transfer that receives nothing for update/stallTimeoutMs ends as a
// failure. On failure the file is removed.
//
// Main thread only.
class UpdateDownload : public QObject
{
    Q_OBJECT
public:
    static constexpr int kMaxRedirects = 5;
    static constexpr int kMaxForwards = 3;
    static constexpr int kForwardingTextMaxBytes = 4096;

    explicit UpdateDownload(QObject *parent = nullptr);
    ~UpdateDownload() override;

    // Starts fetching `url` into `filePath` (replaced). False, with
    // errorString() set and no signal to follow, when the file cannot be
    // opened or the address is not http(s). Ignored while one runs.
    bool start(const QString &url, const QString &filePath);
    bool isRunning() const { return !m_reply.isNull(); }
    // Ends a running download without a signal; the file is removed.
    void abort();

    // The address fetched last (a forwarding text replaces it).
    QString url() const { return m_url; }
    QString errorString() const { return m_error; }

    // The address a forwarding text names, or empty: an http(s) address
    // ending in ".zip" in a short answer that is not an archive.
    static QString forwardingAddress(const QByteArray &contentType, const QByteArray &body);

signals:
    void progress(int percent);
    void forwarded(QString url);
    // The whole answer is in the file (ok), or it failed: error says why.
    void finished(bool ok, QString error);

public slots:
    // The running reply's metaDataChanged, redirected, readyRead,
    // downloadProgress, finished and errorOccurred.
    void onDownloadMetaData();
    void onDownloadRedirected();
    void onDownloadDataRead();
    void onDownloadProgress(qint64 received, qint64 total);
    void onDownloadFinished();
    void onDownloadError(QNetworkReply::NetworkError code);

private:
    bool begin(const QString &url);
    bool isFinalAnswer() const;
    void decideForwarding();
    bool store(const QByteArray &data);
    void fail(const QString &error);
    void dropReply();

    QPointer<QNetworkReply> m_reply;
    QFile m_file;
    QString m_url;
    QString m_error;
    QByteArray m_text;       // held while the answer may be a forwarding text
    bool m_decided = false;  // whether the answer's kind is known
    bool m_maybeForwarding = false;
    bool m_sizeKnown = false; // the answer announced its length
    qint64 m_size = -1;       // the length it announced
    qint64 m_received = 0;    // bytes of the final answer read so far
    int m_forwards = 0;
    int m_lastPercent = -1;
};
