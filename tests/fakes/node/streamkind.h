#pragma once

#include <QByteArray>
#include <QObject>
#include <QSslSocket>

#include <functional>
#include <initializer_list>

struct NodeConfig;
class NodeLog;

// What the node knows about a stream once its first 25 bytes are in.
struct StreamContext
{
    int streamId = 0;
    QSslSocket *socket = nullptr;
    const NodeConfig *config = nullptr;
    NodeLog *log = nullptr;
    qint32 userId = 0;
    qint32 accountValue = 0;
    QByteArray token;
    bool identityOk = false;
    // Every byte after the 24 identity bytes read so far; starts with the
    // kind byte (for a TCP relay stream: the ATYP of its destination).
    QByteArray pending;
};

// Serves one stream after its identity. The handler takes the socket over
// (reads, writes, closes it) and deletes itself when it is done; deleting
// the handler deletes the socket.
class StreamHandler : public QObject
{
    Q_OBJECT
public:
    explicit StreamHandler(const StreamContext &ctx) : m_ctx(ctx) {}
    virtual void start() = 0;

protected:
    StreamContext m_ctx;
};

using StreamHandlerFactory = std::function<StreamHandler *(const StreamContext &)>;

// Each kind registers itself from its own source file:
//   static KindRegistration reg({25}, [](const StreamContext &c) { return new ProbeHandler(c); });
// With checksIdentity false the handler also gets streams whose identity does
// not match the configured one (ctx.identityOk tells) and decides itself.
struct KindRegistration
{
    KindRegistration(std::initializer_list<quint8> kinds, StreamHandlerFactory factory,
                     bool checksIdentity = true);
};

struct KindEntry
{
    StreamHandlerFactory factory;
    bool checksIdentity = true;
};
const KindEntry *findKind(quint8 kind);
