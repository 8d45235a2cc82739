#include "speakingnode.h"

#include <QFile>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// How often the node's thread looks for a word to say or the end of the
// test while it waits on its sockets.
constexpr int kLookMs = 10;

} // namespace

SpeakingNode::~SpeakingNode()
{
    m_stop = true;
    if (m_thread.joinable())
        m_thread.join();
    if (m_listener >= 0)
        ::close(m_listener);
    if (m_context)
        SSL_CTX_free(m_context);
}

QString SpeakingNode::start(const QHostAddress &address, const QString &certFile, const QString &keyFile)
{
    m_context = SSL_CTX_new(TLS_server_method());
    if (!m_context || !SSL_CTX_set_min_proto_version(m_context, TLS1_2_VERSION)
        || SSL_CTX_use_certificate_chain_file(m_context, QFile::encodeName(certFile).constData()) != 1
        || SSL_CTX_use_PrivateKey_file(m_context, QFile::encodeName(keyFile).constData(), SSL_FILETYPE_PEM) != 1)
        return QStringLiteral("speaking node: bad certificate or key");
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(address.toIPv4Address());
    m_listener = ::socket(AF_INET, SOCK_STREAM, 0);
    socklen_t length = sizeof a;
    if (m_listener < 0 || ::bind(m_listener, reinterpret_cast<const sockaddr *>(&a), sizeof a) != 0
        || ::listen(m_listener, 8) != 0 || ::getsockname(m_listener, reinterpret_cast<sockaddr *>(&a), &length) != 0)
        return QStringLiteral("speaking node: cannot listen on %1").arg(address.toString());
    m_port = ntohs(a.sin_port);
    m_thread = std::thread([this] { run(); });
    return QString();
}

void SpeakingNode::speak(Speech how)
{
    m_speech = int(how);
}

void SpeakingNode::run()
{
    while (!m_stop) {
        pollfd p{m_listener, POLLIN, 0};
        if (::poll(&p, 1, kLookMs) <= 0)
            continue;
        const int fd = ::accept(m_listener, nullptr, nullptr);
        if (fd >= 0)
            serve(fd);
    }
}

void SpeakingNode::serve(int fd)
{
    SSL *ssl = SSL_new(m_context);
    SSL_set_fd(ssl, fd);
    // Blocking: the handshake, with the session tickets that OpenSSL sends
    // right after it, is over when SSL_accept returns.
    if (SSL_accept(ssl) == 1) {
        ++m_handshakes;
        bool ended = false;
        while (!m_stop && !ended) {
            const int speech = m_speech.exchange(-1);
            if (speech == int(Speech::Data))
                SSL_write(ssl, "x", 1);
            else if (speech == int(Speech::CloseNotify))
                SSL_shutdown(ssl); // close_notify only: the connection stays up
            else if (speech == int(Speech::Ticket) && SSL_new_session_ticket(ssl) == 1)
                SSL_do_handshake(ssl); // sends it now
            pollfd p{fd, POLLIN, 0};
            if (SSL_pending(ssl) == 0 && ::poll(&p, 1, kLookMs) <= 0)
                continue;
            char buffer[4096];
            const int n = SSL_read(ssl, buffer, sizeof buffer);
            if (n > 0)
                m_received += n;
            else
                ended = true; // the client's close_notify, or the end of the connection
        }
    }
    ERR_clear_error();
    SSL_free(ssl);
    ::close(fd);
}
