/*
 * Cases reach the shared list through static Registrar objects built before main runs, and every
 * check outcome goes into one shared failure counter. runAll tells whether a case failed only by
 * comparing that counter before and after the case. REQUIRE leaves a case by throwing Abort, which
 * runAll catches. The macros at the end tie these pieces together, so a test file needs only this
 * header and MINITEST_MAIN.
 */
#pragma once

// A very small test harness for the bridge's plain C++ tests: TEST(name)
// registers a case, CHECK/CHECK_EQ record failures and go on, REQUIRE stops
// the case. main() runs every case (or those named on the command line) and
// fails when any check failed.

#include <cstdio>
#include <cstring>
#include <functional>
#include <sstream>
#include <string>
#include <type_traits>
#include <vector>

namespace minitest {

struct Case {
    const char *name;
    std::function<void()> body;
};

inline std::vector<Case> &cases()
{
    // A function-local static is built on first use, so registrars in any translation unit can
    // append to it during static initialisation, whatever order those units start in.
    static std::vector<Case> all;
    return all;
}

inline int &failures()
{
    static int count = 0;
    return count;
}

struct Registrar {
    // Runs before main, once per TEST; cases keep the order in which their registrars were
    // constructed.
    Registrar(const char *name, std::function<void()> body) { cases().push_back({name, std::move(body)}); }
};

// Carries nothing because its only job is to unwind the case to runAll; any other exception from a
// case is not caught there and ends the run.
struct Abort {};

inline void fail(const char *file, int line, const std::string &what)
{
    ++failures();
    std::fprintf(stderr, "%s:%d: FAILED: %s\n", file, line, what.c_str());
}

template <typename T>
void show(std::ostringstream &s, const T &v)
{
    // Unary plus promotes char-sized values, so a uint8_t holding 65 prints as 65, not as a
    // letter; enums print through their underlying type the same way.
    if constexpr (std::is_arithmetic_v<T>)
        s << +v;
    else if constexpr (std::is_enum_v<T>)
        s << +static_cast<std::underlying_type_t<T>>(v);
    else
        s << v;
}

template <typename A, typename B>
std::string describe(const char *expr, const A &a, const B &b)
{
    std::ostringstream s;
    s << expr << " (";
    show(s, a);
    s << " vs ";
    show(s, b);
    s << ")";
    return s.str();
}

inline int runAll(int argc, char **argv)
{
    int ran = 0;
    for (const Case &c : cases()) {
        // With no arguments every case runs; otherwise a case runs when any argument equals its
        // name exactly, and an argument matching no case is ignored.
        bool wanted = argc <= 1;
        for (int i = 1; i < argc; ++i)
            wanted = wanted || std::strcmp(argv[i], c.name) == 0;
        if (!wanted)
            continue;
        const int before = failures();
        try {
            c.body();
        } catch (const Abort &) {
        }
        ++ran;
        std::printf("%s %s\n", failures() == before ? "PASS" : "FAIL", c.name);
    }
    std::printf("%d cases, %d failed checks\n", ran, failures());
    // A run that selected no case also returns 1, so a misspelt case name cannot pass silently.
    return failures() == 0 && ran > 0 ? 0 : 1;
}

} // namespace minitest

#define MT_CAT2(a, b) a##b
#define MT_CAT(a, b) MT_CAT2(a, b)
// The function is declared first so the registrar can take its address; the definition follows, so
// the macro reads like a function header.
#define TEST(name)                                                                                  \
    static void name();                                                                             \
    static minitest::Registrar MT_CAT(registrar_, name)(#name, name);                               \
    static void name()

#define CHECK(cond)                                                                                 \
    do {                                                                                            \
        if (!(cond))                                                                                \
            minitest::fail(__FILE__, __LINE__, #cond);                                              \
    } while (0)
// Binding each side to a const reference evaluates a and b once, so an expression with side
// effects is not run again to build the message.
#define CHECK_EQ(a, b)                                                                              \
    do {                                                                                            \
        const auto &mt_a = (a);                                                                     \
        const auto &mt_b = (b);                                                                     \
        if (!(mt_a == mt_b))                                                                        \
            minitest::fail(__FILE__, __LINE__, minitest::describe(#a " == " #b, mt_a, mt_b));       \
    } while (0)
#define REQUIRE(cond)                                                                               \
    do {                                                                                            \
        if (!(cond)) {                                                                              \
            minitest::fail(__FILE__, __LINE__, #cond);                                              \
            throw minitest::Abort();                                                                \
        }                                                                                           \
    } while (0)

#define MINITEST_MAIN                                                                               \
    int main(int argc, char **argv) { return minitest::runAll(argc, argv); }
