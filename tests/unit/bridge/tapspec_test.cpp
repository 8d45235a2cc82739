// The TUN device description of the command line, dotted quads and interface
// names; and the open-file limit raised at start.

#include "unit/bridge/minitest.h"

#include "bridge/resourcelimits.h"
#include "bridge/tun/tapspec.h"

#include <arpa/inet.h>
#include <string>
#include <sys/resource.h>

TEST(dottedQuads)
{
    struct Row {
        const char *text;
        bool ok;
        const char *value;
    } rows[] = {
        {"10.10.0.23", true, "10.10.0.23"},
        {"010.10.0.23", true, "10.10.0.23"},     // leading zeros: still decimal
        {"255.255.255.255", true, "255.255.255.255"},
        {"0.0.0.0", true, "0.0.0.0"},
        {"256.1.1.1", false, nullptr},
        {"1.2.3", false, nullptr},
        {"1.2.3.4.5", false, nullptr},
        {"1.2.3.0004", false, nullptr},
        {"1..2.3", false, nullptr},
        {" 1.2.3.4", false, nullptr},
        {"1.2.3.4 ", false, nullptr},
        {"+1.2.3.4", false, nullptr},
        {"1.2.3.-4", false, nullptr},
        {"", false, nullptr},
    };
    for (const Row &r : rows) {
        // Reset for each row; the value is compared only when both parser and row accept the text,
        // so a wrong verdict reports the text instead.
        uint32_t v = 0;
        const bool ok = parseDottedQuad(r.text, v);
        if (ok != r.ok)
            minitest::fail(__FILE__, __LINE__, std::string("parseDottedQuad ") + r.text);
        // inet_addr gives network byte order, so the parsed value must be stored the same way.
        if (ok && r.ok)
            CHECK_EQ(v, inet_addr(r.value));
    }
}

TEST(interfaceNames)
{
    struct Row {
        std::string name;
        bool ok;
    } rows[] = {
        {"ZRTAP", true},
        {"tun0", true},
        {"abcdefghijklmno", true},      // 15 bytes
        {"abcdefghijklmnop", false},    // 16 bytes
        {"", false},
        {".", false},
        {"..", false},
        {"a/b", false},
        {"../x", false},
        {"a b", false},
        {"a\tb", false},
        {std::string("a\0b", 3), false},
    };
    for (const Row &r : rows)
        CHECK_EQ(isValidInterfaceName(r.name), r.ok);
}

TEST(tapSpecFields)
{
    TapSpec spec;
    // Five colon-separated fields: component id, connection name, address, network and netmask.
    REQUIRE(TapSpec::parse("tap0901:ZRTAP:10.10.0.23:10.10.0.0:255.255.255.0", spec));
    CHECK_EQ(spec.componentId, std::string("tap0901"));
    CHECK_EQ(spec.connectionName, std::string("ZRTAP"));
    CHECK_EQ(spec.address, inet_addr("10.10.0.23"));
    CHECK_EQ(spec.network, inet_addr("10.10.0.0"));
    CHECK_EQ(spec.netmask, inet_addr("255.255.255.0"));

    const char *bad[] = {
        "tap0901:ZRTAP:10.10.0.23:10.10.0.0:255.255.255.0:x",   // the fifth field is the rest
        "tap0901:ZRTAP:10.10.0.23:10.10.0.0",
        "tap0901:ZRTAP:256.10.0.23:10.10.0.0:255.255.255.0",
        "tap0901::10.10.0.23:10.10.0.0:255.255.255.0",          // no interface name
        "tap0901:../x:10.10.0.23:10.10.0.0:255.255.255.0",
        "tap0901:abcdefghijklmnop:10.10.0.23:10.10.0.0:255.255.255.0",
        "",
    };
    for (const char *text : bad) {
        TapSpec s;
        if (TapSpec::parse(text, s))
            minitest::fail(__FILE__, __LINE__, std::string("accepted ") + text);
    }
}

TEST(openFileLimitRaisedToHard)
{
    rlimit before;
    REQUIRE(getrlimit(RLIMIT_NOFILE, &before) == 0);
    // The soft limit is lowered to 64 only when the hard limit is above it, giving the raise work
    // to do; otherwise the test only checks that the soft limit ends at the hard one.
    if (before.rlim_max > 64) {
        rlimit lowered = before;
        lowered.rlim_cur = 64;
        REQUIRE(setrlimit(RLIMIT_NOFILE, &lowered) == 0);
    }
    CHECK(raiseOpenFileLimit());
    rlimit after;
    REQUIRE(getrlimit(RLIMIT_NOFILE, &after) == 0);
    // Lowering left the hard limit unchanged, so it is still before.rlim_max.
    CHECK_EQ(after.rlim_cur, before.rlim_max);
}

MINITEST_MAIN
