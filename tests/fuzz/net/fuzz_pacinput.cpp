// The PAC server's two inputs from outside: a browser's request head, and
// the user's domain text that becomes script text. Whatever they hold, a
// request is only served when it names the server, and every user entry in
// the domain block is a quoted host name and nothing else.
#include "net/pacserver.h"

#include <QRegularExpression>

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char *>(data), int(size));

    const PacServer::Route route = PacServer::routeRequest(bytes, 8080);
    if (route != PacServer::Route::Refused) {
        if (!bytes.startsWith("GET /pac") && !bytes.startsWith("GET /browserGlobal"))
            std::abort();
        if (!bytes.contains("127.0.0.1:8080"))
            std::abort();
        if ((route == PacServer::Route::BrowserGlobal) != bytes.startsWith("GET /browserGlobal"))
            std::abort();
    }

    static const QByteArray head = "var domainsUsingProxy = {\r\n";
    static const QRegularExpression member(QStringLiteral("^\"[A-Za-z0-9.-]+\": 1,$"));
    PacServer::buildDomainsUsingProxy(QString::fromUtf8(bytes));
    QByteArray block = PacServer::domainsUsingProxy();
    if (!block.startsWith(head))
        std::abort();
    block.remove(0, head.size());
    // the user's members come first, one per "\n"-ended line; the built-in
    // list follows with CRLF line ends
    while (block.startsWith('"')) {
        const int end = block.indexOf('\n');
        if (end < 0)
            std::abort();
        const QByteArray line = block.left(end);
        if (line.endsWith('\r'))
            break; // the built-in list
        if (!member.match(QString::fromLatin1(line)).hasMatch())
            std::abort();
        block.remove(0, end + 1);
    }
    return 0;
}
