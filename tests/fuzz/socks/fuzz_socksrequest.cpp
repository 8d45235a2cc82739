// The relay's SOCKS5 greeting and request parsers over arbitrary bytes, fed
// as a client would: greeting first, then the request from what follows.
// Every result must stay inside the input and agree with it.
#include "socks/socksrequest.h"

#include <cstdint>
#include <cstdlib>

namespace {

void check(bool ok)
{
    if (!ok)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray input(reinterpret_cast<const char *>(data), int(size));
    const QHostAddress node(QStringLiteral("127.0.0.2"));

    const SocksGreeting g = SocksGreeting::parse(input);
    check(g.consumed >= 0 && g.consumed <= input.size());
    check((g.status == SocksGreeting::NeedMore) == g.reply.isEmpty());

    // Every prefix of a request must be "need more" or the same decision.
    const QByteArray request = input.mid(g.status == SocksGreeting::NeedMore ? 0 : g.consumed);
    const SocksRequest whole = SocksRequest::parse(request, node);
    check(whole.consumed >= 0 && whole.consumed <= request.size());
    check(whole.consumed <= SocksRequest::kMaxLength);
    if (whole.status == SocksRequest::Connect) {
        check(whole.port != 0);
        check(whole.tail == request.mid(3, whole.consumed - 3));
        check(!whole.address.isEqual(node, QHostAddress::TolerantConversion));
        check(whole.address.isNull() != whole.domain.isEmpty());
    }
    for (int n = 0; n < request.size() && n <= SocksRequest::kMaxLength; ++n) {
        const SocksRequest part = SocksRequest::parse(request.left(n), node);
        check(part.status == SocksRequest::NeedMore || part.status == whole.status);
        if (part.status == SocksRequest::Connect)
            check(part.tail == whole.tail);
    }
    return 0;
}
