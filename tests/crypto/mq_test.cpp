// The multiple-precision package against GMP: one table of operations, each run over
// random operands of 0 to 20 digits and edge patterns; the seed of a failing case is
// printed so that it can be replayed.
#include "gmp_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

using namespace Morvak;
using MorvakTest::hexOf;
using MorvakTest::Mpz;
using MorvakTest::Mq;

namespace {

using Digits = std::vector<MqDigit>;

// Random digits, 0, 1, all ones, a power of two, a top digit with only its top bit
// set (a normalised divisor), and sparse digits.
Digits makeOperand(std::mt19937_64& rng)
{
    const unsigned pattern = rng() % 8;
    const unsigned count = static_cast<unsigned>(rng() % 21);
    Digits d(count);
    switch (pattern) {
    case 0:
        return {};
    case 1:
        return {1};
    case 2:
        return Digits(std::max(count, 1u), 0xFFFFFFFFu);
    case 3: {
        const unsigned bit = static_cast<unsigned>(rng() % 640);
        Digits p(bit / 32 + 1);
        p.back() = MqDigit {1} << (bit % 32);
        return p;
    }
    case 4:
        for (auto& x : d)
            x = static_cast<MqDigit>(rng());
        if (!d.empty())
            d.back() = 0x80000000u;
        return d;
    case 5:
        for (auto& x : d)
            x = rng() % 4 == 0 ? static_cast<MqDigit>(rng()) : 0;
        return d;
    default:
        for (auto& x : d)
            x = static_cast<MqDigit>(rng());
        return d;
    }
}

struct Operands {
    Digits a, b, c;
};

std::string hexOfDigits(const Digits& d)
{
    return d.empty() ? "0" : hexOf(d.data(), d.size());
}

// One row: compute the result with mq and with GMP, as hexadecimal (or decimal) text.
struct Operation {
    const char* name;
    // Whether the row applies to these operands (divisors not zero, odd moduli, ...).
    std::function<bool(const Mpz& a, const Mpz& b, const Mpz& c)> applies;
    std::function<std::string(Mq& a, Mq& b, Mq& c)> mq;
    std::function<std::string(const Mpz& a, const Mpz& b, const Mpz& c)> gmp;
};

std::string gmpHex(mpz_srcptr v)
{
    std::vector<char> text(mpz_sizeinbase(v, 16) + 2);
    mpz_get_str(text.data(), 16, v);
    return text.data();
}

template <class F>
std::string gmpResult(F f)
{
    Mpz r;
    f(r.get());
    return gmpHex(r.get());
}

bool always(const Mpz&, const Mpz&, const Mpz&)
{
    return true;
}
bool bNotZero(const Mpz&, const Mpz& b, const Mpz&)
{
    return mpz_sgn(b.get()) != 0;
}

std::string statusOr(int status, const Mq& r)
{
    return status == MQ_OK ? r.hex() : "status " + std::to_string(status);
}

const std::vector<Operation>& operations()
{
    static const std::vector<Operation> table = {
        {"add", always,
         [](Mq& a, Mq& b, Mq&) {
             Mq r;
             return statusOr(mqAdd(r.get(), a.get(), b.get()), r);
         },
         [](const Mpz& a, const Mpz& b, const Mpz&) {
             return gmpResult([&](mpz_ptr r) { mpz_add(r, a.get(), b.get()); });
         }},
        {"add in place", always,
         [](Mq& a, Mq& b, Mq&) {
             mqAdd_s(a.get(), a.get(), b.get());
             return a.hex();
         },
         [](const Mpz& a, const Mpz& b, const Mpz&) {
             return gmpResult([&](mpz_ptr r) { mpz_add(r, a.get(), b.get()); });
         }},
        {"subtract (no borrow)",
         [](const Mpz& a, const Mpz& b, const Mpz&) { return mpz_cmp(a.get(), b.get()) >= 0; },
         [](Mq& a, Mq& b, Mq&) {
             Mq r;
             const int borrow = mqSubtract(r.get(), a.get(), b.get());
             return borrow == 0 ? r.hex() : "borrow";
         },
         [](const Mpz& a, const Mpz& b, const Mpz&) {
             return gmpResult([&](mpz_ptr r) { mpz_sub(r, a.get(), b.get()); });
         }},
        {"multiply", always,
         [](Mq& a, Mq& b, Mq&) {
             Mq r;
             return statusOr(mqMultiply(r.get(), a.get(), b.get()), r);
         },
         [](const Mpz& a, const Mpz& b, const Mpz&) {
             return gmpResult([&](mpz_ptr r) { mpz_mul(r, a.get(), b.get()); });
         }},
        {"multiply in place", always,
         [](Mq& a, Mq& b, Mq&) {
             mqMultiply_s(b.get(), a.get(), b.get());
             return b.hex();
         },
         [](const Mpz& a, const Mpz& b, const Mpz&) {
             return gmpResult([&](mpz_ptr r) { mpz_mul(r, a.get(), b.get()); });
         }},
        {"square", always,
         [](Mq& a, Mq&, Mq&) {
             mqSquare_s(a.get(), a.get());
             return a.hex();
         },
         [](const Mpz& a, const Mpz&, const Mpz&) {
             return gmpResult([&](mpz_ptr r) { mpz_mul(r, a.get(), a.get()); });
         }},
        {"divide: quotient and remainder", bNotZero,
         [](Mq& a, Mq& b, Mq&) {
             Mq q, r;
             const std::string before = b.hex();
             const int status = mqDivide(q.get(), r.get(), a.get(), b.get());
             if (b.hex() != before)
                 return std::string("divisor changed");
             return status == MQ_OK ? q.hex() + "," + r.hex() : "status " + std::to_string(status);
         },
         [](const Mpz& a, const Mpz& b, const Mpz&) {
             Mpz q, r;
             mpz_fdiv_qr(q.get(), r.get(), a.get(), b.get());
             return q.hex() + "," + r.hex();
         }},
        {"mod in place", bNotZero,
         [](Mq& a, Mq& b, Mq&) {
             mqMod_s(a.get(), a.get(), b.get());
             return a.hex();
         },
         [](const Mpz& a, const Mpz& b, const Mpz&) {
             return gmpResult([&](mpz_ptr r) { mpz_fdiv_r(r, a.get(), b.get()); });
         }},
        {"divide by a digit",
         [](const Mpz&, const Mpz& b, const Mpz&) { return mpz_fdiv_ui(b.get(), 0xFFFFFFFFu) != 0; },
         [](Mq& a, Mq& b, Mq&) {
             const MqDigit d = mqModDigit(b.get(), 0xFFFFFFFFu);
             Mq q, r;
             mqDivideDigit(q.get(), r.get(), a.get(), d);
             return q.hex() + "," + r.hex() + "," + std::to_string(mqModDigit(a.get(), d));
         },
         [](const Mpz& a, const Mpz& b, const Mpz&) {
             const unsigned long d = mpz_fdiv_ui(b.get(), 0xFFFFFFFFu);
             Mpz q, r;
             const unsigned long rem = mpz_fdiv_qr_ui(q.get(), r.get(), a.get(), d);
             return q.hex() + "," + r.hex() + "," + std::to_string(rem);
         }},
        {"add, subtract and multiply by a digit", always,
         [](Mq& a, Mq& b, Mq&) {
             const MqDigit d = b.get()->used > 0 ? b.get()->digits[0] : 7;
             Mq s, m, t;
             mqAddDigit(s.get(), a.get(), d);
             mqMultiplyDigit(m.get(), a.get(), d);
             mqAddDigit(t.get(), a.get(), d);
             mqSubtractDigit(t.get(), t.get(), d);
             return s.hex() + "," + m.hex() + "," + t.hex();
         },
         [](const Mpz& a, const Mpz& b, const Mpz&) {
             const unsigned long d = mpz_sgn(b.get()) != 0 ? mpz_fdiv_ui(b.get(), 0x100000000ul) : 7;
             Mpz s, m;
             mpz_add_ui(s.get(), a.get(), d);
             mpz_mul_ui(m.get(), a.get(), d);
             return s.hex() + "," + m.hex() + "," + a.hex();
         }},
        {"shifts", always,
         [](Mq& a, Mq& b, Mq&) {
             const uint64_t s = mqModDigit(b.get(), 300);
             Mq l, r;
             mqShiftLeft(l.get(), a.get(), s);
             mqShiftRight(r.get(), a.get(), s);
             return l.hex() + "," + r.hex();
         },
         [](const Mpz& a, const Mpz& b, const Mpz&) {
             const unsigned long s = mpz_fdiv_ui(b.get(), 300);
             Mpz l, r;
             mpz_mul_2exp(l.get(), a.get(), s);
             mpz_fdiv_q_2exp(r.get(), a.get(), s);
             return l.hex() + "," + r.hex();
         }},
        {"and, or, xor, mod 2^n", always,
         [](Mq& a, Mq& b, Mq&) {
             Mq x, y, z;
             mqAnd(x.get(), a.get(), b.get());
             mqOr(y.get(), a.get(), b.get());
             mqXor(z.get(), a.get(), b.get());
             mqModPowerOf2(a.get(), 77);
             return x.hex() + "," + y.hex() + "," + z.hex() + "," + a.hex();
         },
         [](const Mpz& a, const Mpz& b, const Mpz&) {
             Mpz x, y, z, m;
             mpz_and(x.get(), a.get(), b.get());
             mpz_ior(y.get(), a.get(), b.get());
             mpz_xor(z.get(), a.get(), b.get());
             mpz_fdiv_r_2exp(m.get(), a.get(), 77);
             return x.hex() + "," + y.hex() + "," + z.hex() + "," + m.hex();
         }},
        {"bits, compare and queries", always,
         [](Mq& a, Mq& b, Mq&) {
             Mq s;
             mqCopy(s.get(), a.get());
             mqSetBit(s.get(), 100);
             const bool bit = mqGetBit(s.get(), 100);
             mqClearBit(s.get(), 3);
             return std::to_string(mqCompare(a.get(), b.get())) + "," + std::to_string(mqBitLength(a.get()))
                 + "," + std::to_string(mqIsZero(a.get())) + std::to_string(mqIsEven(a.get())) + ","
                 + std::to_string(mqEqual(a.get(), b.get())) + "," + std::to_string(bit) + "," + s.hex();
         },
         [](const Mpz& a, const Mpz& b, const Mpz&) {
             const int c = mpz_cmp(a.get(), b.get());
             Mpz s;
             mpz_set(s.get(), a.get());
             mpz_setbit(s.get(), 100);
             mpz_clrbit(s.get(), 3);
             return std::to_string(c > 0 ? 1 : (c < 0 ? -1 : 0)) + ","
                 + std::to_string(mpz_sgn(a.get()) == 0 ? 0 : mpz_sizeinbase(a.get(), 2)) + ","
                 + std::to_string(mpz_sgn(a.get()) == 0) + std::to_string(mpz_even_p(a.get()) != 0) + ","
                 + std::to_string(c == 0) + ",1," + s.hex();
         }},
        {"decimal and octets", always,
         [](Mq& a, Mq&, Mq&) {
             std::string text(mqdDecimalSize(a.get()->used), '\0');
             mqGetDecimal(a.get(), text.data(), text.size());
             text.resize(std::strlen(text.c_str()));
             Mq back;
             mqSetDecimal(back.get(), text.c_str());
             std::vector<uint8_t> bytes(mqGetOctets(a.get(), nullptr, 0));
             mqGetOctets(a.get(), bytes.data(), bytes.size());
             Mq fromBytes;
             mqSetOctets(fromBytes.get(), bytes.data(), bytes.size());
             return text + "," + back.hex() + "," + fromBytes.hex();
         },
         [](const Mpz& a, const Mpz&, const Mpz&) {
             std::vector<char> text(mpz_sizeinbase(a.get(), 10) + 2);
             mpz_get_str(text.data(), 10, a.get());
             return std::string(text.data()) + "," + a.hex() + "," + a.hex();
         }},
        {"gcd", always,
         [](Mq& a, Mq& b, Mq&) {
             Mq g;
             return statusOr(mqGcd(g.get(), a.get(), b.get()), g);
         },
         [](const Mpz& a, const Mpz& b, const Mpz&) {
             return gmpResult([&](mpz_ptr r) { mpz_gcd(r, a.get(), b.get()); });
         }},
        {"modular multiplication", [](const Mpz&, const Mpz&, const Mpz& c) { return mpz_sgn(c.get()) != 0; },
         [](Mq& a, Mq& b, Mq& c) {
             Mq r;
             return statusOr(mqModMult(r.get(), a.get(), b.get(), c.get()), r);
         },
         [](const Mpz& a, const Mpz& b, const Mpz& c) {
             return gmpResult([&](mpz_ptr r) {
                 mpz_mul(r, a.get(), b.get());
                 mpz_fdiv_r(r, r, c.get());
             });
         }},
        {"modular inverse", [](const Mpz&, const Mpz& b, const Mpz&) { return mpz_cmp_ui(b.get(), 1) > 0; },
         [](Mq& a, Mq& b, Mq&) {
             Mq r;
             const int status = mqModInv(r.get(), a.get(), b.get());
             return status == MQ_OK ? r.hex() : std::string("none");
         },
         [](const Mpz& a, const Mpz& b, const Mpz&) {
             Mpz r;
             return mpz_invert(r.get(), a.get(), b.get()) != 0 ? r.hex() : std::string("none");
         }},
        {"modular exponentiation", [](const Mpz&, const Mpz&, const Mpz& c) { return mpz_sgn(c.get()) != 0; },
         [](Mq& a, Mq& b, Mq& c) {
             Mq y;
             // Exponents of at most 8 digits keep the row quick; both methods are checked.
             mqModPowerOf2(b.get(), 256);
             const int status = mqModExp(y.get(), a.get(), b.get(), c.get());
             if (status != MQ_OK)
                 return "status " + std::to_string(status);
             // e = 1 gives x itself (not reduced); otherwise the result is reduced.
             return y.hex();
         },
         [](const Mpz& a, const Mpz& b, const Mpz& c) {
             Mpz e, r;
             mpz_fdiv_r_2exp(e.get(), b.get(), 256);
             if (mpz_cmp_ui(e.get(), 1) == 0)
                 return a.hex();
             if (mpz_sgn(e.get()) == 0)
                 return std::string("1");
             mpz_powm(r.get(), a.get(), e.get(), c.get());
             return r.hex();
         }},
        {"square root", always,
         [](Mq& a, Mq&, Mq&) {
             Mq r;
             return statusOr(mqSqrt(r.get(), a.get()), r);
         },
         [](const Mpz& a, const Mpz&, const Mpz&) {
             return gmpResult([&](mpz_ptr r) { mpz_sqrt(r, a.get()); });
         }},
        {"Jacobi symbol", [](const Mpz&, const Mpz& b, const Mpz&) { return mpz_odd_p(b.get()) != 0; },
         [](Mq& a, Mq& b, Mq&) {
             int symbol = 5;
             mqJacobi(a.get(), b.get(), &symbol);
             return std::to_string(symbol);
         },
         [](const Mpz& a, const Mpz& b, const Mpz&) { return std::to_string(mpz_jacobi(a.get(), b.get())); }},
    };
    return table;
}

void setFromDigits(Mq& m, Mpz& g, const Digits& d)
{
    const std::string hex = hexOfDigits(d);
    mqSetHex(m.get(), hex.c_str());
    mpz_set_str(g.get(), hex.c_str(), 16);
}

uint64_t baseSeed()
{
    static const uint64_t seed
        = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    return seed;
}

TEST(MqAgainstGmp, EveryOperationOverRandomAndEdgeOperands)
{
    constexpr int kCases = 400;
    for (size_t op = 0; op < operations().size(); ++op) {
        const Operation& operation = operations()[op];
        for (int i = 0; i < kCases; ++i) {
            const uint64_t seed = baseSeed() ^ (uint64_t {op} << 40) ^ static_cast<uint64_t>(i);
            std::mt19937_64 rng(seed);
            Operands o {makeOperand(rng), makeOperand(rng), makeOperand(rng)};
            Mq a, b, c;
            Mpz ga, gb, gc;
            setFromDigits(a, ga, o.a);
            setFromDigits(b, gb, o.b);
            setFromDigits(c, gc, o.c);
            if (!operation.applies(ga, gb, gc))
                continue;
            const std::string expected = operation.gmp(ga, gb, gc);
            const std::string actual = operation.mq(a, b, c);
            ASSERT_EQ(actual, expected) << operation.name << ", seed " << seed << ": a=" << ga.hex()
                                        << " b=" << gb.hex() << " c=" << gc.hex();
        }
    }
}

// Both exponentiation methods for every modulus length up to 20 digits: odd and even
// moduli, ones that are a power of 2^64 (and 1), with bases above the modulus.
TEST(MqAgainstGmp, ExponentiationByBothMethodsForEveryModulusLength)
{
    std::mt19937_64 rng(baseSeed());
    for (unsigned length = 1; length <= 20; ++length) {
        for (int kind = 0; kind < 3; ++kind) {
            const uint64_t n = 2 * length + 2;
            Digits modulus(n, 0), base(n, 0), exponent(n, 0), window(n), binary(n);
            for (unsigned i = 0; i < length; ++i)
                modulus[i] = static_cast<MqDigit>(rng());
            modulus[length - 1] |= 1; // the length is exact
            if (kind == 0)
                modulus[0] |= 1;
            else if (kind == 1)
                modulus[0] &= ~MqDigit {1};
            else {
                std::fill(modulus.begin(), modulus.end(), 0);
                modulus[length - 1 - (length - 1) % 2] = 1; // 2^(64 j), 1 for j = 0
            }
            for (unsigned i = 0; i < length + 2; ++i)
                base[i] = static_cast<MqDigit>(rng());
            const unsigned exponentDigits = 1 + static_cast<unsigned>(rng() % 3);
            for (unsigned i = 0; i < exponentDigits; ++i)
                exponent[i] = static_cast<MqDigit>(rng());
            Mpz gm(hexOfDigits(modulus).c_str(), 16), gx(hexOfDigits(base).c_str(), 16),
                ge(hexOfDigits(exponent).c_str(), 16), expected;
            mpz_powm(expected.get(), gx.get(), ge.get(), gm.get());
            ASSERT_EQ(mqdModExp(window.data(), base.data(), exponent.data(), modulus.data(), n), MQ_OK);
            ASSERT_EQ(mqdModExpBinary(binary.data(), base.data(), exponent.data(), modulus.data(), n), MQ_OK);
            const std::string where = "length " + std::to_string(length) + ", kind " + std::to_string(kind)
                + ", m=" + gm.hex() + " x=" + gx.hex() + " e=" + ge.hex();
            EXPECT_EQ(hexOfDigits(window), expected.hex()) << "window, " << where;
            EXPECT_EQ(hexOfDigits(binary), expected.hex()) << "binary, " << where;
        }
    }
}

// Dividends that make Knuth's estimate need its second correction, and ones where the
// multiply-subtract borrows and v is added back.
TEST(MqAgainstGmp, DivisionCorrectionAndAddBackCases)
{
    const std::vector<std::pair<Digits, Digits>> cases = {
        {{0, 0, 0x80000000, 0x7FFFFFFF}, {1, 0, 0x80000000}},             // add back
        {{0, 0xFFFFFFFE, 0, 0x80000000}, {0xFFFFFFFF, 0, 0x80000000}},    // add back
        {{3, 0, 0x80000000}, {1, 0, 0x20000000}},                         // add back after normalising
        {{0, 0, 0, 0x7FFFFFFF}, {0xFFFFFFFF, 0xFFFFFFFF, 0x80000000}},    // two corrections
        {{0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF}, {0xFFFFFFFF, 0xFFFFFFFF}}, // all ones
        {{5, 6, 7, 8}, {5, 6, 7, 8}},                                     // equal operands
    };
    for (const auto& [u, v] : cases) {
        Digits q(u.size()), r(u.size()), divisor = v;
        ASSERT_EQ(mqdDivide(q.data(), r.data(), u.data(), u.size(), divisor.data(), divisor.size()), MQ_OK);
        EXPECT_EQ(divisor, v) << "the divisor is restored";
        Mpz gu(hexOfDigits(u).c_str(), 16), gv(hexOfDigits(v).c_str(), 16), gq, gr;
        mpz_fdiv_qr(gq.get(), gr.get(), gu.get(), gv.get());
        EXPECT_EQ(hexOfDigits(q), gq.hex()) << hexOfDigits(u) << " / " << hexOfDigits(v);
        EXPECT_EQ(hexOfDigits(r), gr.hex()) << hexOfDigits(u) << " / " << hexOfDigits(v);
    }
}

// Subtraction, negation, complement and absolute value over n digits are modulo 2^(32 n).
TEST(MqAgainstGmp, TwosComplementResultsModuloTheWidth)
{
    const uint64_t seed = baseSeed();
    std::mt19937_64 rng(seed);
    for (int i = 0; i < 300; ++i) {
        const unsigned n = 1 + static_cast<unsigned>(rng() % 12);
        Digits u(n), v(n), w(n);
        for (unsigned k = 0; k < n; ++k) {
            u[k] = static_cast<MqDigit>(rng());
            v[k] = rng() % 3 == 0 ? u[k] : static_cast<MqDigit>(rng());
        }
        Mpz modulus, gu(hexOfDigits(u).c_str(), 16), gv(hexOfDigits(v).c_str(), 16), expected;
        mpz_ui_pow_ui(modulus.get(), 2, 32 * n);
        const MqDigit borrow = mqdSub(w.data(), u.data(), v.data(), n);
        mpz_sub(expected.get(), gu.get(), gv.get());
        EXPECT_EQ(borrow, mpz_sgn(expected.get()) < 0 ? 1u : 0u) << "seed " << seed;
        mpz_mod(expected.get(), expected.get(), modulus.get());
        EXPECT_EQ(hexOfDigits(w), expected.hex()) << "seed " << seed;

        mqdNegate(w.data(), u.data(), n);
        mpz_neg(expected.get(), gu.get());
        mpz_mod(expected.get(), expected.get(), modulus.get());
        EXPECT_EQ(hexOfDigits(w), expected.hex()) << "seed " << seed;

        mqdNot(w.data(), u.data(), n);
        mpz_sub_ui(expected.get(), modulus.get(), 1);
        mpz_sub(expected.get(), expected.get(), gu.get());
        EXPECT_EQ(hexOfDigits(w), expected.hex()) << "seed " << seed;

        mqdAbs(w.data(), u.data(), n);
        const bool negative = mpz_tstbit(gu.get(), 32 * n - 1) != 0;
        EXPECT_EQ(mqdIsNegative(u.data(), n), negative);
        if (negative) {
            mpz_sub(expected.get(), modulus.get(), gu.get());
            EXPECT_EQ(hexOfDigits(w), expected.hex()) << "seed " << seed;
        } else {
            EXPECT_EQ(w, u);
        }
    }
}

// Carmichael numbers (6k+1)(12k+1)(18k+1) whose factors are all above the trial-division
// table, and a strong pseudoprime to base 2 (and to the bases up to 23).
TEST(MqPrimality, CarmichaelNumbersAndStrongPseudoprimesAreComposite)
{
    int carmichael = 0;
    for (unsigned long k = 200; carmichael < 5; ++k) {
        Mpz f1, f2, f3, n;
        mpz_set_ui(f1.get(), 6 * k + 1);
        mpz_set_ui(f2.get(), 12 * k + 1);
        mpz_set_ui(f3.get(), 18 * k + 1);
        if (!mpz_probab_prime_p(f1.get(), 30) || !mpz_probab_prime_p(f2.get(), 30)
            || !mpz_probab_prime_p(f3.get(), 30))
            continue;
        mpz_mul(n.get(), f1.get(), f2.get());
        mpz_mul(n.get(), n.get(), f3.get());
        Mq m(n.hex());
        EXPECT_EQ(mqIsPrime(m.get(), 20), 0) << n.hex();
        ++carmichael;
    }
    Mq spsp;
    mqSetDecimal(spsp.get(), "3825123056546413051"); // 149491 * 747451 * 34233211
    EXPECT_EQ(mqIsPrime(spsp.get(), 20), 0);
    EXPECT_EQ(mqRabinMiller(spsp.get(), 20), 0);
}

TEST(MqPrimality, AgreesWithGmpOnSmallAndLargeValues)
{
    for (MqDigit v = 0; v < 2000; ++v) {
        Mq m;
        mqSetDigit(m.get(), v);
        Mpz g;
        mpz_set_ui(g.get(), v);
        EXPECT_EQ(mqIsPrime(m.get(), 10) == 1, mpz_probab_prime_p(g.get(), 30) != 0) << v;
    }
    const uint64_t seed = baseSeed();
    std::mt19937_64 rng(seed);
    for (int i = 0; i < 60; ++i) {
        Mpz g;
        Digits d(1 + rng() % 8);
        for (auto& x : d)
            x = static_cast<MqDigit>(rng());
        mpz_set_str(g.get(), hexOfDigits(d).c_str(), 16);
        mpz_nextprime(g.get(), g.get());
        Mq prime(g.hex());
        EXPECT_EQ(mqIsPrime(prime.get(), 20), 1) << g.hex() << " seed " << seed;
        mpz_add_ui(g.get(), g.get(), 2);
        while (mpz_probab_prime_p(g.get(), 30))
            mpz_add_ui(g.get(), g.get(), 2);
        Mq composite(g.hex());
        EXPECT_EQ(mqIsPrime(composite.get(), 20), 0) << g.hex() << " seed " << seed;
    }
    EXPECT_EQ(kMqSmallPrimes[0], 3u);
    EXPECT_EQ(kMqSmallPrimes[166], 997u);
}

// The edge cases of the conversions and of the exponentiation.
TEST(MqEdgeCases, OctetsHexAndExponentiation)
{
    const uint8_t bytes[] = {0x01, 0x02, 0x03, 0x04, 0x05};
    Mq n;
    uint64_t converted = 0;
    ASSERT_EQ(mqSetOctets(n.get(), bytes, sizeof bytes, &converted), MQ_OK);
    EXPECT_EQ(converted, 2u);
    ASSERT_EQ(n.get()->used, 2u);
    EXPECT_EQ(n.get()->digits[0], 0x02030405u);
    EXPECT_EQ(n.get()->digits[1], 0x00000001u);

    uint8_t three[3] = {};
    EXPECT_EQ(mqGetOctets(n.get(), three, sizeof three), 5u);
    EXPECT_EQ(std::vector<uint8_t>(three, three + 3), (std::vector<uint8_t> {0x03, 0x04, 0x05}));
    uint8_t eight[8] = {0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA};
    EXPECT_EQ(mqGetOctets(n.get(), eight, sizeof eight), 5u);
    EXPECT_EQ(std::vector<uint8_t>(eight, eight + 8), (std::vector<uint8_t> {0, 0, 0, 1, 2, 3, 4, 5}));

    Mq spaced("1f 2e"), plain("1f2e");
    EXPECT_TRUE(mqEqual(spaced.get(), plain.get()));
    EXPECT_EQ(spaced.hex(), "1f2e");

    Mq x("1234567890abcdef1234567890abcdef"), m("fedcba987"), e, y;
    mqSetDigit(e.get(), 0);
    ASSERT_EQ(mqModExp(y.get(), x.get(), e.get(), m.get()), MQ_OK);
    EXPECT_EQ(y.hex(), "1");
    mqSetDigit(e.get(), 1);
    ASSERT_EQ(mqModExp(y.get(), x.get(), e.get(), m.get()), MQ_OK);
    EXPECT_EQ(y.hex(), x.hex()) << "e = 1 copies x, even above the modulus";

    // 3^65537 mod 2^255 - 19: the window method (w = 2) against the binary method.
    Mpz p;
    mpz_ui_pow_ui(p.get(), 2, 255);
    mpz_sub_ui(p.get(), p.get(), 19);
    Digits base(8), exponent(8), modulus(8), window(8), binary(8);
    base[0] = 3;
    exponent[0] = 65537;
    Mq pm(p.hex());
    std::copy(pm.get()->digits, pm.get()->digits + 8, modulus.begin());
    EXPECT_EQ(mqdWindowWidth(17), 2u);
    ASSERT_EQ(mqdModExp(window.data(), base.data(), exponent.data(), modulus.data(), 8), MQ_OK);
    ASSERT_EQ(mqdModExpBinary(binary.data(), base.data(), exponent.data(), modulus.data(), 8), MQ_OK);
    EXPECT_EQ(window, binary);
    Mpz expected, gBase;
    mpz_set_ui(gBase.get(), 3);
    mpz_powm_ui(expected.get(), gBase.get(), 65537, p.get());
    EXPECT_EQ(hexOfDigits(window), expected.hex());
}

TEST(MqEdgeCases, DivisionByItselfAndByZero)
{
    Digits u = {7, 8, 9}, v = u, q(3), r(3);
    ASSERT_EQ(mqdDivide(q.data(), r.data(), u.data(), 3, v.data(), 3), MQ_OK);
    EXPECT_EQ(q, (Digits {1, 0, 0}));
    EXPECT_EQ(r, (Digits {0, 0, 0}));
    Digits zero(3);
    EXPECT_EQ(mqdDivide(q.data(), r.data(), u.data(), 3, zero.data(), 3), -1);
    EXPECT_EQ(q, (Digits {0, 0, 0}));
    EXPECT_EQ(r, (Digits {0, 0, 0}));
}

TEST(MqEdgeCases, WindowWidthsAndVersion)
{
    const std::vector<std::pair<uint64_t, unsigned>> widths
        = {{16, 2},   {63, 2},   {64, 3},   {239, 3},  {240, 4},  {767, 4}, {768, 5},
           {1023, 5}, {1024, 6}, {2047, 6}, {2048, 7}, {4095, 7}, {4096, 8}};
    for (const auto& [bits, width] : widths)
        EXPECT_EQ(mqdWindowWidth(bits), width) << bits;
    EXPECT_EQ(mqVersion(), 2202);
}

// The random members judged by their properties.
int countingGenerator(uint8_t* bytes, size_t count, const uint8_t* seed, size_t seedLength)
{
    static thread_local std::mt19937_64 rng;
    if (seed != nullptr && seedLength >= 8) {
        uint64_t s = 0;
        std::memcpy(&s, seed, 8);
        rng.seed(s);
    }
    for (size_t i = 0; i < count; ++i)
        bytes[i] = static_cast<uint8_t>(rng());
    return 0;
}

TEST(MqRandom, BitCountsTopBitsAndPrimes)
{
    for (uint64_t digits : {1u, 3u, 20u}) {
        for (int i = 0; i < 50; ++i) {
            Mq r;
            ASSERT_EQ(mqRandom(r.get(), digits), MQ_OK);
            EXPECT_LE(r.get()->used, digits);
        }
    }
    for (uint64_t bits : {1u, 31u, 32u, 33u, 100u, 257u}) {
        Mq r;
        ASSERT_EQ(mqRandomBits(r.get(), bits, countingGenerator, nullptr, 0), MQ_OK);
        EXPECT_LE(mqBitLength(r.get()), bits);
    }
    const uint64_t seed = baseSeed();
    for (uint64_t bits : {16u, 64u, 128u, 200u}) {
        Mq p;
        ASSERT_EQ(mqRandomPrime(p.get(), bits, 20, countingGenerator, reinterpret_cast<const uint8_t*>(&seed),
                                sizeof seed),
                  0)
            << "seed " << seed;
        EXPECT_EQ(mqBitLength(p.get()), bits) << "the top bit is set";
        Mpz g(p.hex().c_str(), 16);
        EXPECT_NE(mpz_probab_prime_p(g.get(), 30), 0) << p.hex() << " seed " << seed;
    }
    for (int i = 0; i < 100; ++i) {
        const MqDigit d = mqdRandomDigit(10, 20);
        EXPECT_GE(d, 10u);
        EXPECT_LE(d, 20u);
    }
}

// The allocator seam: a failing allocation fails the operation (the hook hears of it),
// and every released block has been wiped before it reaches the allocator.
struct SeamState {
    int failAfter = -1; // allocations to allow before failing; -1: never fail
    int allocations = 0;
    int released = 0;
    int releasedDirty = 0;
    std::vector<std::string> messages;
};
SeamState* g_seam = nullptr;

void* seamAllocate(size_t bytes)
{
    if (g_seam->failAfter >= 0 && g_seam->allocations >= g_seam->failAfter)
        return nullptr;
    ++g_seam->allocations;
    return std::calloc(1, bytes);
}
void seamRelease(void* block, size_t bytes)
{
    ++g_seam->released;
    const auto* b = static_cast<const uint8_t*>(block);
    for (size_t i = 0; i < bytes; ++i)
        if (b[i] != 0) {
            ++g_seam->releasedDirty;
            break;
        }
    std::free(block);
}
void seamHook(const char* text)
{
    g_seam->messages.emplace_back(text);
}

class MqAllocatorSeam : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_seam = &state;
        static const MqAllocator allocator {seamAllocate, seamRelease};
        mqSetAllocatorForTest(&allocator);
        mqSetErrorHookForTest(seamHook);
    }
    void TearDown() override
    {
        mqSetAllocatorForTest(nullptr);
        mqSetErrorHookForTest(nullptr);
        g_seam = nullptr;
    }
    SeamState state;
};

TEST_F(MqAllocatorSeam, ReleasedBlocksAreWiped)
{
    MqNumber* x = mqNew();
    MqNumber* e = mqNew();
    MqNumber* m = mqNew();
    MqNumber* y = mqNew();
    ASSERT_NE(y, nullptr);
    mqSetHex(x, "123456789abcdef0123456789abcdef0123456789abcdef");
    mqSetHex(e, "10001");
    mqSetHex(m, "00d3a91c5e7b2f8046c1e9a73b5d0f28c6e4a19b7d3f05e82c9a6b1d4f7e03c58a");
    ASSERT_EQ(mqModExp(y, x, e, m), MQ_OK);
    mqFree(&x);
    mqFree(&e);
    mqFree(&m);
    mqFree(&y);
    EXPECT_EQ(y, nullptr);
    EXPECT_EQ(state.released, state.allocations);
    EXPECT_GT(state.released, 8);
    EXPECT_EQ(state.releasedDirty, 0);
}

TEST_F(MqAllocatorSeam, EveryAllocationFailureFailsTheOperation)
{
    state.failAfter = 0;
    EXPECT_EQ(mqNew(), nullptr);
    ASSERT_FALSE(state.messages.empty());
    EXPECT_EQ(state.messages.back(), "mqNew: Failed to calloc memory.");

    // Let the numbers be made, then fail each later allocation of the exponentiation in
    // turn: each gives a failure status, none a wrong result.
    for (int allow = 8;; ++allow) {
        state = SeamState {};
        g_seam = &state;
        MqNumber* x = mqNew();
        MqNumber* e = mqNew();
        MqNumber* m = mqNew();
        MqNumber* y = mqNew();
        ASSERT_NE(y, nullptr);
        state.failAfter = allow;
        const int status = mqSetHex(x, "123456789abcdef0123456789abcdef0123456789abcdef") == MQ_OK
                && mqSetHex(e, "10001") == MQ_OK
                && mqSetHex(m, "00d3a91c5e7b2f8046c1e9a73b5d0f28c6e4a19b7d3f05e82c9a6b1d4f7e03c58a") == MQ_OK
            ? mqModExp(y, x, e, m)
            : MQ_ERR_ALLOC;
        const bool failed
            = state.failAfter >= 0 && state.allocations >= state.failAfter && !state.messages.empty();
        mqFree(&x);
        mqFree(&e);
        mqFree(&m);
        mqFree(&y);
        EXPECT_EQ(state.releasedDirty, 0);
        if (!failed) {
            EXPECT_EQ(status, MQ_OK);
            break;
        }
        EXPECT_EQ(status, MQ_ERR_ALLOC) << "allocation " << allow;
    }

    state = SeamState {};
    g_seam = &state;
    MqNumber* n = mqNew();
    state.failAfter = state.allocations;
    EXPECT_EQ(mq_resize(n, 50), MQ_ERR_ALLOC);
    EXPECT_EQ(state.messages.back(), "mq_resize: Failed to realloc memory.");
    EXPECT_EQ(n->allocated, 1u);
    state.failAfter = -1;
    EXPECT_EQ(mq_resize(n, 50), MQ_OK);
    EXPECT_EQ(n->allocated, 50u);
    EXPECT_EQ(n->used, 0u);
    mqFree(&n);
}

} // namespace
