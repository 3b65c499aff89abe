// The digit layer: functions on caller-supplied arrays of digits of an explicit length.
#include "usb/crypto/mq.h"

#include "usb/crypto/mq_memory.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <initializer_list>
#include <mutex>
#include <type_traits>
#include <utility>

#include <string.h> // explicit_bzero

namespace Morvak {

using MqMemory::allocateBytes;
using MqMemory::releaseBytes;
using MqMemory::reportError;
using MqMemory::TempDigits;

namespace {

constexpr uint64_t kDigitBits = 32;
constexpr uint64_t kBase = uint64_t {1} << 32;

unsigned leadingZeros(MqDigit d)
{
    return d == 0 ? 32u : static_cast<unsigned>(__builtin_clz(d));
}

// Remainder (and optionally quotient) of u / v for v with at least two significant
// digits and u >= v. `un` is scratch of nu + 1 digits. v is normalised in place and
// restored; r receives nv significant digits (the caller zeroed the rest).
void knuthDivide(MqDigit* q, MqDigit* r, const MqDigit* u, uint64_t nu, MqDigit* v, uint64_t nv, MqDigit* un)
{
    const unsigned s = leadingZeros(v[nv - 1]);
    mqdShiftLeft(v, v, s, nv);
    un[nu] = s == 0 ? 0 : (u[nu - 1] >> (32 - s));
    mqdShiftLeft(un, u, s, nu);

    const uint64_t vTop = v[nv - 1];
    const uint64_t vSecond = v[nv - 2];
    // The estimate divides the top two remainder digits by v's top digit; with the top
    // digit fixed for the whole division, its reciprocal replaces a hardware division
    // per quotient digit (the estimate is the same number).
    const uint64_t reciprocal = ~uint64_t {0} / vTop - kBase;
    for (uint64_t j = nu - nv + 1; j-- > 0;) {
        const uint64_t u1 = un[j + nv];
        const uint64_t u0 = un[j + nv - 1];
        uint64_t qHat;
        uint64_t rHat;
        if (u1 >= vTop) {
            // The estimate would be b or more: limited to b - 1.
            qHat = kBase - 1;
            rHat = u0 + vTop;
        } else {
            const uint64_t product = reciprocal * u1 + ((u1 << 32) | u0);
            qHat = ((product >> 32) + 1) & 0xFFFFFFFFu;
            uint64_t r = (u0 - qHat * vTop) & 0xFFFFFFFFu;
            if (r > (product & 0xFFFFFFFFu)) {
                qHat = (qHat - 1) & 0xFFFFFFFFu;
                r = (r + vTop) & 0xFFFFFFFFu;
            }
            if (r >= vTop) {
                ++qHat;
                r -= vTop;
            }
            rHat = r;
        }
        // At most two corrections with v's second digit.
        while (rHat < kBase && qHat * vSecond > ((rHat << 32) | un[j + nv - 2])) {
            --qHat;
            rHat += vTop;
        }
        // un[j .. j+nv] -= qHat * v: a carry chain for the products and a borrow chain
        // for the subtraction.
        uint64_t carry = 0;
        uint64_t borrow = 0;
        for (uint64_t i = 0; i < nv; ++i) {
            const uint64_t p = qHat * v[i] + carry;
            carry = p >> 32;
            const uint64_t t = uint64_t {un[i + j]} - (p & 0xFFFFFFFFu) - borrow;
            un[i + j] = static_cast<MqDigit>(t);
            borrow = t >> 63;
        }
        const uint64_t t = uint64_t {un[j + nv]} - carry - borrow;
        un[j + nv] = static_cast<MqDigit>(t);
        if ((t >> 63) != 0) {
            // Estimate one too large: add v back once.
            --qHat;
            uint64_t sum = 0;
            for (uint64_t i = 0; i < nv; ++i) {
                sum = uint64_t {un[i + j]} + v[i] + (sum >> 32);
                un[i + j] = static_cast<MqDigit>(sum);
            }
            un[j + nv] = static_cast<MqDigit>(un[j + nv] + (sum >> 32));
        }
        if (q != nullptr)
            q[j] = static_cast<MqDigit>(qHat);
    }
    if (r != nullptr)
        mqdShiftRight(r, un, s, nv);
    mqdShiftRight(v, v, s, nv);
}

// r (nv digits, zero above) := u mod v with caller scratch; v nonzero; q optional
// of nu digits (zeroed by the caller).
void divideCore(MqDigit* q, MqDigit* r, const MqDigit* u, uint64_t nu, MqDigit* v, uint64_t nv, MqDigit* un)
{
    const uint64_t su = mqdSigDigits(u, nu);
    const uint64_t sv = mqdSigDigits(v, nv);
    if (sv == 1) {
        if (q != nullptr) {
            const MqDigit rem = mqdShortDiv(q, u, v[0], su);
            if (r != nullptr)
                r[0] = rem;
        } else if (r != nullptr) {
            r[0] = mqdModDigit(u, v[0], su);
        }
        return;
    }
    if (su < sv) {
        if (r != nullptr)
            mqdCopy(r, u, su);
        return;
    }
    if (su == sv) {
        const int c = mqdCompare(u, v, su);
        if (c < 0) {
            if (r != nullptr)
                mqdCopy(r, u, su);
            return;
        }
        if (c == 0) {
            if (q != nullptr)
                q[0] = 1;
            return;
        }
    }
    knuthDivide(q, r, u, su, v, sv, un);
}

} // namespace

void mqdWipe(MqDigit* a, uint64_t n)
{
    if (a != nullptr && n > 0)
        explicit_bzero(a, n * sizeof(MqDigit));
}

MqDigit* mqdAlloc(uint64_t n)
{
    n = std::max<uint64_t>(n, 1);
    if (n > SIZE_MAX / sizeof(MqDigit)) {
        reportError("mqdAlloc: Failed to calloc memory.");
        return nullptr;
    }
    auto* a = static_cast<MqDigit*>(allocateBytes(n * sizeof(MqDigit)));
    if (a == nullptr)
        reportError("mqdAlloc: Failed to calloc memory.");
    return a;
}

void mqdFree(MqDigit* a, uint64_t n)
{
    releaseBytes(a, std::max<uint64_t>(n, 1) * sizeof(MqDigit));
}

void mqdCopy(MqDigit* a, const MqDigit* b, uint64_t n)
{
    if (a != b && n > 0)
        std::memmove(a, b, n * sizeof(MqDigit));
}

void mqdSetZero(MqDigit* a, uint64_t n)
{
    if (n > 0)
        std::memset(a, 0, n * sizeof(MqDigit));
}

void mqdSetDigit(MqDigit* a, MqDigit d, uint64_t n)
{
    if (n == 0)
        return;
    mqdSetZero(a, n);
    a[0] = d;
}

bool mqdIsZero(const MqDigit* a, uint64_t n)
{
    for (uint64_t i = 0; i < n; ++i)
        if (a[i] != 0)
            return false;
    return true;
}

bool mqdEqual(const MqDigit* a, const MqDigit* b, uint64_t n)
{
    return mqdCompare(a, b, n) == 0;
}

int mqdCompare(const MqDigit* a, const MqDigit* b, uint64_t n)
{
    for (uint64_t i = n; i-- > 0;) {
        if (a[i] > b[i])
            return 1;
        if (a[i] < b[i])
            return -1;
    }
    return 0;
}

int mqdCompareDigit(const MqDigit* a, MqDigit d, uint64_t n)
{
    if (n == 0)
        return d == 0 ? 0 : -1;
    if (!mqdIsZero(a + 1, n - 1))
        return 1;
    return a[0] > d ? 1 : (a[0] < d ? -1 : 0);
}

uint64_t mqdSigDigits(const MqDigit* a, uint64_t n)
{
    while (n > 0 && a[n - 1] == 0)
        --n;
    return n;
}

uint64_t mqdBitLength(const MqDigit* a, uint64_t n)
{
    const uint64_t s = mqdSigDigits(a, n);
    if (s == 0)
        return 0;
    return kDigitBits * s - leadingZeros(a[s - 1]);
}

MqDigit mqdAdd(MqDigit* w, const MqDigit* u, const MqDigit* v, uint64_t n)
{
    uint64_t carry = 0;
    for (uint64_t i = 0; i < n; ++i) {
        const uint64_t sum = uint64_t {u[i]} + v[i] + carry;
        w[i] = static_cast<MqDigit>(sum);
        carry = sum >> 32;
    }
    return static_cast<MqDigit>(carry);
}

MqDigit mqdSub(MqDigit* w, const MqDigit* u, const MqDigit* v, uint64_t n)
{
    uint64_t borrow = 0;
    for (uint64_t i = 0; i < n; ++i) {
        const uint64_t diff = uint64_t {u[i]} - v[i] - borrow;
        w[i] = static_cast<MqDigit>(diff);
        borrow = (diff >> 32) & 1;
    }
    return static_cast<MqDigit>(borrow);
}

MqDigit mqdAddDigit(MqDigit* w, const MqDigit* u, MqDigit d, uint64_t n)
{
    uint64_t carry = d;
    for (uint64_t i = 0; i < n; ++i) {
        const uint64_t sum = uint64_t {u[i]} + carry;
        w[i] = static_cast<MqDigit>(sum);
        carry = sum >> 32;
    }
    return static_cast<MqDigit>(carry);
}

MqDigit mqdSubDigit(MqDigit* w, const MqDigit* u, MqDigit d, uint64_t n)
{
    uint64_t borrow = d;
    for (uint64_t i = 0; i < n; ++i) {
        const uint64_t diff = uint64_t {u[i]} - borrow;
        w[i] = static_cast<MqDigit>(diff);
        borrow = (diff >> 32) & 1;
    }
    return static_cast<MqDigit>(borrow);
}

MqDigit mqdMulDigit(MqDigit* w, const MqDigit* u, MqDigit d, uint64_t n)
{
    uint64_t carry = 0;
    for (uint64_t i = 0; i < n; ++i) {
        const uint64_t p = uint64_t {u[i]} * d + carry;
        w[i] = static_cast<MqDigit>(p);
        carry = p >> 32;
    }
    return static_cast<MqDigit>(carry);
}

void mqdSpMultiply(MqDigit p[2], MqDigit x, MqDigit y)
{
    const uint64_t product = uint64_t {x} * y;
    p[0] = static_cast<MqDigit>(product >> 32);
    p[1] = static_cast<MqDigit>(product);
}

MqDigit mqdSpDivide(MqDigit* q, const MqDigit u[2], MqDigit d)
{
    const uint64_t value = (uint64_t {u[0]} << 32) | u[1];
    if (d == 0) {
        *q = 0;
        return 0;
    }
    *q = static_cast<MqDigit>(value / d);
    return static_cast<MqDigit>(value % d);
}

void mqdMultiply(MqDigit* w, const MqDigit* u, const MqDigit* v, uint64_t n)
{
    mqdSetZero(w, 2 * n);
    const uint64_t nu = mqdSigDigits(u, n);
    const uint64_t nv = mqdSigDigits(v, n);
    for (uint64_t i = 0; i < nu; ++i) {
        const uint64_t ui = u[i];
        if (ui == 0)
            continue;
        uint64_t carry = 0;
        for (uint64_t j = 0; j < nv; ++j) {
            const uint64_t t = ui * v[j] + w[i + j] + carry;
            w[i + j] = static_cast<MqDigit>(t);
            carry = t >> 32;
        }
        w[i + nv] = static_cast<MqDigit>(carry);
    }
}

void mqdSquare(MqDigit* w, const MqDigit* x, uint64_t n)
{
    mqdSetZero(w, 2 * n);
    const uint64_t nx = mqdSigDigits(x, n);
    if (nx == 0)
        return;
    // Cross products x[i] * x[j] for i < j, once each.
    for (uint64_t i = 0; i + 1 < nx; ++i) {
        const uint64_t xi = x[i];
        uint64_t carry = 0;
        for (uint64_t j = i + 1; j < nx; ++j) {
            const uint64_t t = xi * x[j] + w[i + j] + carry;
            w[i + j] = static_cast<MqDigit>(t);
            carry = t >> 32;
        }
        w[i + nx] = static_cast<MqDigit>(carry);
    }
    // Doubled, then the squares on the diagonal added.
    mqdShiftLeft(w, w, 1, 2 * nx);
    uint64_t carry = 0;
    for (uint64_t i = 0; i < nx; ++i) {
        const uint64_t sq = uint64_t {x[i]} * x[i];
        uint64_t t = uint64_t {w[2 * i]} + static_cast<MqDigit>(sq) + carry;
        w[2 * i] = static_cast<MqDigit>(t);
        t = uint64_t {w[2 * i + 1]} + (sq >> 32) + (t >> 32);
        w[2 * i + 1] = static_cast<MqDigit>(t);
        carry = t >> 32;
    }
}

MqDigit mqdShiftLeft(MqDigit* a, const MqDigit* b, uint64_t s, uint64_t n)
{
    if (n == 0)
        return 0;
    const uint64_t whole = s / kDigitBits;
    const unsigned bits = static_cast<unsigned>(s % kDigitBits);
    if (whole >= n) {
        mqdSetZero(a, n);
        return 0;
    }
    if (whole > 0) {
        for (uint64_t i = n; i-- > whole;)
            a[i] = b[i - whole];
        for (uint64_t i = 0; i < whole; ++i)
            a[i] = 0;
    } else {
        mqdCopy(a, b, n);
    }
    if (bits == 0)
        return 0;
    MqDigit carry = 0;
    for (uint64_t i = 0; i < n; ++i) {
        const MqDigit next = a[i] >> (32 - bits);
        a[i] = (a[i] << bits) | carry;
        carry = next;
    }
    return carry;
}

MqDigit mqdShiftRight(MqDigit* a, const MqDigit* b, uint64_t s, uint64_t n)
{
    if (n == 0)
        return 0;
    const uint64_t whole = s / kDigitBits;
    const unsigned bits = static_cast<unsigned>(s % kDigitBits);
    if (whole >= n) {
        mqdSetZero(a, n);
        return 0;
    }
    if (whole > 0) {
        for (uint64_t i = 0; i + whole < n; ++i)
            a[i] = b[i + whole];
        for (uint64_t i = n - whole; i < n; ++i)
            a[i] = 0;
    } else {
        mqdCopy(a, b, n);
    }
    if (bits == 0)
        return 0;
    MqDigit carry = 0;
    for (uint64_t i = n; i-- > 0;) {
        const MqDigit next = a[i] << (32 - bits);
        a[i] = (a[i] >> bits) | carry;
        carry = next;
    }
    return carry >> (32 - bits);
}

MqDigit mqdShortDiv(MqDigit* q, const MqDigit* u, MqDigit d, uint64_t n)
{
    if (d == 0) {
        mqdSetZero(q, n);
        return 0;
    }
    uint64_t rem = 0;
    for (uint64_t i = n; i-- > 0;) {
        const uint64_t cur = (rem << 32) | u[i];
        q[i] = static_cast<MqDigit>(cur / d);
        rem = cur % d;
    }
    return static_cast<MqDigit>(rem);
}

MqDigit mqdModDigit(const MqDigit* u, MqDigit d, uint64_t n)
{
    if (d == 0)
        return 0;
    uint64_t rem = 0;
    for (uint64_t i = n; i-- > 0;)
        rem = ((rem << 32) | u[i]) % d;
    return static_cast<MqDigit>(rem);
}

int mqdDivide(MqDigit* q, MqDigit* r, const MqDigit* u, uint64_t nu, MqDigit* v, uint64_t nv)
{
    if (mqdIsZero(v, nv)) {
        if (q != nullptr)
            mqdSetZero(q, nu);
        if (r != nullptr)
            mqdSetZero(r, nu);
        return MQ_ERR_DIVIDE_BY_ZERO;
    }
    // u is copied first: the quotient or remainder may share u's storage.
    TempDigits work(2 * nu + 1);
    if (!work)
        return MQ_ERR_ALLOC;
    MqDigit* uCopy = work.get();
    MqDigit* un = work.get() + nu;
    mqdCopy(uCopy, u, nu);
    if (q != nullptr)
        mqdSetZero(q, nu);
    if (r != nullptr)
        mqdSetZero(r, nu);
    divideCore(q, r, uCopy, nu, v, nv, un);
    return MQ_OK;
}

int mqdMod(MqDigit* r, const MqDigit* u, uint64_t nu, MqDigit* v, uint64_t nv)
{
    if (mqdIsZero(v, nv)) {
        mqdSetZero(r, nv);
        return MQ_ERR_DIVIDE_BY_ZERO;
    }
    TempDigits rem(std::max(nu, nv));
    if (!rem)
        return MQ_ERR_ALLOC;
    const int status = mqdDivide(nullptr, rem.get(), u, nu, v, nv);
    if (status == MQ_OK)
        mqdCopy(r, rem.get(), nv);
    return status;
}

uint64_t mqdSetOctets(MqDigit* a, uint64_t n, const uint8_t* bytes, uint64_t length)
{
    mqdSetZero(a, n);
    uint64_t i = 0;
    for (; i < n && length > 0; ++i) {
        MqDigit d = 0;
        for (unsigned k = 0; k < 32 && length > 0; k += 8)
            d |= MqDigit {bytes[--length]} << k;
        a[i] = d;
    }
    return i;
}

uint64_t mqdGetOctets(uint8_t* bytes, uint64_t size, const MqDigit* a, uint64_t n)
{
    const uint64_t bits = mqdBitLength(a, n);
    const uint64_t length = std::max<uint64_t>((bits + 7) / 8, 1);
    if (bytes != nullptr) {
        for (uint64_t k = 0; k < size; ++k) {
            const uint64_t digit = k / 4;
            const uint8_t value = digit < n ? static_cast<uint8_t>(a[digit] >> (8 * (k % 4))) : 0;
            bytes[size - 1 - k] = value;
        }
    }
    return length;
}

namespace {
int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}
} // namespace

int mqdSetHex(MqDigit* a, uint64_t n, const char* text)
{
    mqdSetZero(a, n);
    if (text == nullptr)
        return MQ_OK;
    const size_t length = std::strlen(text);
    const size_t size = (length + 1) / 2;
    if (size == 0)
        return MQ_OK;
    auto* buffer = static_cast<uint8_t*>(allocateBytes(size));
    if (buffer == nullptr) {
        reportError("mqdSetHex: Failed to calloc memory.");
        return MQ_ERR_ALLOC;
    }
    for (size_t i = 0; i < length; ++i) {
        const int v = hexValue(text[i]);
        if (v < 0)
            continue;
        // buffer := buffer * 16 + v
        unsigned carry = static_cast<unsigned>(v);
        for (size_t k = size; k-- > 0;) {
            const unsigned t = (unsigned {buffer[k]} << 4) | carry;
            buffer[k] = static_cast<uint8_t>(t);
            carry = t >> 8;
        }
    }
    mqdSetOctets(a, n, buffer, size);
    releaseBytes(buffer, size);
    return MQ_OK;
}

int mqdSetDecimal(MqDigit* a, uint64_t n, const char* text)
{
    mqdSetZero(a, n);
    if (text == nullptr)
        return MQ_OK;
    for (const char* c = text; *c != '\0'; ++c) {
        if (*c < '0' || *c > '9')
            continue;
        mqdMulDigit(a, a, 10, n);
        mqdAddDigit(a, a, static_cast<MqDigit>(*c - '0'), n);
    }
    return MQ_OK;
}

size_t mqdHexSize(uint64_t n)
{
    return static_cast<size_t>(n * 4 * 2 + 2);
}
size_t mqdDecimalSize(uint64_t n)
{
    return static_cast<size_t>(static_cast<double>(n * 4) * 2.40824 + 3);
}

int mqdToHex(char* text, size_t size, const MqDigit* a, uint64_t n)
{
    if (text == nullptr || size == 0)
        return MQ_ERR_BUFFER;
    const uint64_t bits = mqdBitLength(a, n);
    const uint64_t count = bits == 0 ? 1 : (bits + 3) / 4;
    if (count + 1 > size)
        return MQ_ERR_BUFFER;
    static const char kHex[] = "0123456789abcdef";
    for (uint64_t i = 0; i < count; ++i) {
        const uint64_t nibble = count - 1 - i;
        text[i] = kHex[(a[nibble / 8] >> (4 * (nibble % 8))) & 0xF];
    }
    text[count] = '\0';
    return MQ_OK;
}

int mqdToDecimal(char* text, size_t size, const MqDigit* a, uint64_t n)
{
    if (text == nullptr || size == 0)
        return MQ_ERR_BUFFER;
    const uint64_t sig = mqdSigDigits(a, n);
    TempDigits work(sig);
    if (!work)
        return MQ_ERR_ALLOC;
    mqdCopy(work.get(), a, sig);
    const size_t capacity = mqdDecimalSize(sig);
    auto* reversed = static_cast<char*>(allocateBytes(capacity));
    if (reversed == nullptr) {
        reportError("mqdToDecimal: Failed to calloc memory.");
        return MQ_ERR_ALLOC;
    }
    size_t count = 0;
    uint64_t live = sig;
    do {
        // Groups of nine decimal digits from the bottom; the top group without leading zeros.
        MqDigit rem = mqdShortDiv(work.get(), work.get(), 1000000000u, live);
        live = mqdSigDigits(work.get(), live);
        if (live > 0) {
            for (int k = 0; k < 9; ++k, rem /= 10)
                reversed[count++] = static_cast<char>('0' + rem % 10);
        } else {
            do {
                reversed[count++] = static_cast<char>('0' + rem % 10);
                rem /= 10;
            } while (rem != 0);
        }
    } while (live > 0);
    int status = MQ_OK;
    if (count + 1 > size) {
        status = MQ_ERR_BUFFER;
    } else {
        for (size_t i = 0; i < count; ++i)
            text[i] = reversed[count - 1 - i];
        text[count] = '\0';
    }
    releaseBytes(reversed, capacity);
    return status;
}

void mqdSetBit(MqDigit* a, uint64_t bit, uint64_t n)
{
    if (bit / kDigitBits < n)
        a[bit / kDigitBits] |= MqDigit {1} << (bit % kDigitBits);
}

void mqdClearBit(MqDigit* a, uint64_t bit, uint64_t n)
{
    if (bit / kDigitBits < n)
        a[bit / kDigitBits] &= ~(MqDigit {1} << (bit % kDigitBits));
}

bool mqdGetBit(const MqDigit* a, uint64_t bit, uint64_t n)
{
    return bit / kDigitBits < n && ((a[bit / kDigitBits] >> (bit % kDigitBits)) & 1) != 0;
}

void mqdAnd(MqDigit* w, const MqDigit* u, const MqDigit* v, uint64_t n)
{
    for (uint64_t i = 0; i < n; ++i)
        w[i] = u[i] & v[i];
}

void mqdOr(MqDigit* w, const MqDigit* u, const MqDigit* v, uint64_t n)
{
    for (uint64_t i = 0; i < n; ++i)
        w[i] = u[i] | v[i];
}

void mqdXor(MqDigit* w, const MqDigit* u, const MqDigit* v, uint64_t n)
{
    for (uint64_t i = 0; i < n; ++i)
        w[i] = u[i] ^ v[i];
}

void mqdNot(MqDigit* w, const MqDigit* u, uint64_t n)
{
    for (uint64_t i = 0; i < n; ++i)
        w[i] = ~u[i];
}

bool mqdIsNegative(const MqDigit* a, uint64_t n)
{
    return n > 0 && (a[n - 1] & 0x80000000u) != 0;
}

void mqdNegate(MqDigit* w, const MqDigit* u, uint64_t n)
{
    mqdNot(w, u, n);
    mqdAddDigit(w, w, 1, n);
}

void mqdAbs(MqDigit* w, const MqDigit* u, uint64_t n)
{
    if (mqdIsNegative(u, n))
        mqdNegate(w, u, n);
    else
        mqdCopy(w, u, n);
}

int mqdModMult(MqDigit* w, const MqDigit* u, const MqDigit* v, MqDigit* m, uint64_t n)
{
    TempDigits product(2 * n);
    if (!product)
        return MQ_ERR_ALLOC;
    mqdMultiply(product.get(), u, v, n);
    return mqdMod(w, product.get(), 2 * n, m, n);
}

int mqdGcd(MqDigit* g, const MqDigit* u, const MqDigit* v, uint64_t n)
{
    TempDigits work(3 * n);
    if (!work)
        return MQ_ERR_ALLOC;
    MqDigit* a = work.get();
    MqDigit* b = a + n;
    MqDigit* r = b + n;
    mqdCopy(a, u, n);
    mqdCopy(b, v, n);
    while (!mqdIsZero(b, n)) {
        const int status = mqdMod(r, a, n, b, n);
        if (status != MQ_OK)
            return status;
        mqdCopy(a, b, n);
        mqdCopy(b, r, n);
    }
    mqdCopy(g, a, n);
    return MQ_OK;
}

int mqdModInv(MqDigit* w, const MqDigit* u, const MqDigit* m, uint64_t n)
{
    // Extended Euclid on non-negative values, the sign carried by the step parity.
    TempDigits work(10 * n);
    if (!work)
        return MQ_ERR_ALLOC;
    MqDigit* u1 = work.get();
    MqDigit* u3 = u1 + n;
    MqDigit* v1 = u3 + n;
    MqDigit* v3 = v1 + n;
    MqDigit* t1 = v3 + n;
    MqDigit* t3 = t1 + n;
    MqDigit* q = t3 + n;
    MqDigit* product = q + n; // 2n
    MqDigit* mCopy = product + 2 * n;
    mqdCopy(mCopy, m, n);
    if (mqdIsZero(mCopy, n))
        return MQ_ERR_ARGUMENT;
    mqdSetDigit(u1, 1, n);
    int status = mqdMod(u3, u, n, mCopy, n);
    if (status != MQ_OK)
        return status;
    mqdSetZero(v1, n);
    mqdCopy(v3, mCopy, n);
    bool odd = false;
    while (!mqdIsZero(v3, n)) {
        status = mqdDivide(q, t3, u3, n, v3, n);
        if (status != MQ_OK)
            return status;
        mqdMultiply(product, q, v1, n);
        mqdAdd(t1, u1, product, n);
        mqdCopy(u1, v1, n);
        mqdCopy(v1, t1, n);
        mqdCopy(u3, v3, n);
        mqdCopy(v3, t3, n);
        odd = !odd;
    }
    if (mqdCompareDigit(u3, 1, n) != 0)
        return MQ_ERR_ARGUMENT;
    if (odd)
        mqdSub(w, mCopy, u1, n);
    else
        mqdCopy(w, u1, n);
    return MQ_OK;
}

int mqdSqrt(MqDigit* s, const MqDigit* x, uint64_t n)
{
    const uint64_t bits = mqdBitLength(x, n);
    if (bits == 0) {
        mqdSetZero(s, n);
        return MQ_OK;
    }
    TempDigits work(4 * n + 1);
    if (!work)
        return MQ_ERR_ALLOC;
    MqDigit* a = work.get();
    MqDigit* b = a + n;
    MqDigit* q = b + n;
    MqDigit* xCopy = q + n; // n + 1 so that the start value fits
    // Newton's iteration from a start at or above the root: 2^ceil(bits / 2).
    mqdSetZero(a, n);
    mqdSetBit(a, (bits + 1) / 2, n);
    if ((bits + 1) / 2 >= 32 * n)
        mqdNot(a, a, n); // the start value needs every bit: all ones is above the root too
    while (true) {
        mqdCopy(xCopy, x, n);
        MqDigit* divisor = a;
        int status = mqdDivide(q, nullptr, xCopy, n, divisor, n);
        if (status != MQ_OK)
            return status;
        const MqDigit carry = mqdAdd(b, a, q, n);
        mqdShiftRight(b, b, 1, n);
        if (carry)
            b[n - 1] |= 0x80000000u;
        if (mqdCompare(b, a, n) >= 0)
            break;
        mqdCopy(a, b, n);
    }
    mqdCopy(s, a, n);
    return MQ_OK;
}

int mqdJacobi(const MqDigit* a, const MqDigit* m, uint64_t n, int* symbol)
{
    if (symbol == nullptr || n == 0 || (m[0] & 1) == 0)
        return MQ_ERR_ARGUMENT;
    TempDigits work(3 * n);
    if (!work)
        return MQ_ERR_ALLOC;
    MqDigit* x = work.get();
    MqDigit* y = x + n;
    MqDigit* r = y + n;
    mqdCopy(y, m, n);
    int status = mqdMod(x, a, n, y, n);
    if (status != MQ_OK)
        return status;
    int result = 1;
    while (!mqdIsZero(x, n)) {
        while ((x[0] & 1) == 0) {
            mqdShiftRight(x, x, 1, n);
            const MqDigit y8 = y[0] & 7;
            if (y8 == 3 || y8 == 5)
                result = -result;
        }
        std::swap_ranges(x, x + n, y);
        if ((x[0] & 3) == 3 && (y[0] & 3) == 3)
            result = -result;
        status = mqdMod(r, x, n, y, n);
        if (status != MQ_OK)
            return status;
        mqdCopy(x, r, n);
    }
    *symbol = mqdCompareDigit(y, 1, n) == 0 ? result : 0;
    return MQ_OK;
}

const MqDigit kMqSmallPrimes[167] = {
    3,   5,   7,   11,  13,  17,  19,  23,  29,  31,  37,  41,  43,  47,  53,  59,  61,  67,  71,  73,  79,
    83,  89,  97,  101, 103, 107, 109, 113, 127, 131, 137, 139, 149, 151, 157, 163, 167, 173, 179, 181, 191,
    193, 197, 199, 211, 223, 227, 229, 233, 239, 241, 251, 257, 263, 269, 271, 277, 281, 283, 293, 307, 311,
    313, 317, 331, 337, 347, 349, 353, 359, 367, 373, 379, 383, 389, 397, 401, 409, 419, 421, 431, 433, 439,
    443, 449, 457, 461, 463, 467, 479, 487, 491, 499, 503, 509, 521, 523, 541, 547, 557, 563, 569, 571, 577,
    587, 593, 599, 601, 607, 613, 617, 619, 631, 641, 643, 647, 653, 659, 661, 673, 677, 683, 691, 701, 709,
    719, 727, 733, 739, 743, 751, 757, 761, 769, 773, 787, 797, 809, 811, 821, 823, 827, 829, 839, 853, 857,
    859, 863, 877, 881, 883, 887, 907, 911, 919, 929, 937, 941, 947, 953, 967, 971, 977, 983, 991, 997,
};

int mqdRabinMiller(const MqDigit* w, uint64_t n, unsigned rounds)
{
    n = mqdSigDigits(w, n);
    if (n == 0 || mqdCompareDigit(w, 3, n) <= 0)
        return (n == 1 && (w[0] == 2 || w[0] == 3)) ? 1 : 0;
    if ((w[0] & 1) == 0)
        return 0;
    TempDigits work(7 * n);
    if (!work)
        return MQ_ERR_ALLOC;
    MqDigit* m = work.get();    // odd part of w - 1
    MqDigit* wm1 = m + n;       // w - 1
    MqDigit* b = wm1 + n;       // base
    MqDigit* z = b + n;         // b^m, then its squares
    MqDigit* wCopy = z + n;     // writable modulus
    MqDigit* range = wCopy + n; // w - 3
    MqDigit* raw = range + n;
    mqdSubDigit(wm1, w, 1, n);
    mqdSubDigit(range, w, 3, n);
    uint64_t a = 0;
    while (!mqdGetBit(wm1, a, n))
        ++a;
    mqdShiftRight(m, wm1, a, n);
    mqdCopy(wCopy, w, n);
    for (unsigned round = 0; round < rounds; ++round) {
        // b in [2, w - 2]
        for (uint64_t i = 0; i < n; ++i)
            raw[i] = mqdRandomDigit(0, 0xFFFFFFFFu);
        int status = mqdMod(b, raw, n, range, n);
        if (status != MQ_OK)
            return status;
        mqdAddDigit(b, b, 2, n);
        status = mqdModExp(z, b, m, wCopy, n);
        if (status != MQ_OK)
            return status;
        if (mqdCompareDigit(z, 1, n) == 0 || mqdEqual(z, wm1, n))
            continue;
        bool witness = true;
        for (uint64_t j = 1; j < a; ++j) {
            status = mqdModMult(z, z, z, wCopy, n);
            if (status != MQ_OK)
                return status;
            if (mqdEqual(z, wm1, n)) {
                witness = false;
                break;
            }
            if (mqdCompareDigit(z, 1, n) == 0)
                break;
        }
        if (witness)
            return 0;
    }
    return 1;
}

int mqdIsPrime(const MqDigit* w, uint64_t n, unsigned rounds)
{
    n = mqdSigDigits(w, n);
    if (n == 0)
        return 0;
    if (n == 1 && w[0] <= 997) {
        if (w[0] == 2)
            return 1;
        return std::binary_search(std::begin(kMqSmallPrimes), std::end(kMqSmallPrimes), w[0]) ? 1 : 0;
    }
    if ((w[0] & 1) == 0)
        return 0;
    for (MqDigit p : kMqSmallPrimes)
        if (mqdModDigit(w, p, n) == 0)
            return 0;
    return mqdRabinMiller(w, n, rounds);
}

unsigned mqdWindowWidth(uint64_t bits)
{
    if (bits < 64)
        return 2;
    if (bits < 240)
        return 3;
    if (bits < 768)
        return 4;
    if (bits < 1024)
        return 5;
    if (bits < 2048)
        return 6;
    if (bits < 4096)
        return 7;
    return 8;
}

namespace {

using Limb = uint64_t;
__extension__ typedef unsigned __int128 DoubleLimb;

// w[0 .. 2k-1] := a * b over k limbs of 64 bits.
// The limb count is either a run-time value or a compile-time constant
// (std::integral_constant) for the common key sizes, whose loops the compiler unrolls.
template <class Count>
void limbMultiply(Limb* w, const Limb* a, const Limb* b, Count count)
{
    const uint64_t k = count;
    std::fill(w, w + 2 * k, Limb {0});
    for (uint64_t i = 0; i < k; ++i) {
        Limb carry = 0;
        for (uint64_t j = 0; j < k; ++j) {
            const DoubleLimb t = DoubleLimb {a[i]} * b[j] + w[i + j] + carry;
            w[i + j] = static_cast<Limb>(t);
            carry = static_cast<Limb>(t >> 64);
        }
        w[i + k] = carry;
    }
}

// w[0 .. 2k-1] := a^2 over k limbs: each cross product once, doubled, then the squares.
template <class Count>
void limbSquare(Limb* w, const Limb* a, Count count)
{
    const uint64_t k = count;
    std::fill(w, w + 2 * k, Limb {0});
    for (uint64_t i = 0; i + 1 < k; ++i) {
        Limb carry = 0;
        for (uint64_t j = i + 1; j < k; ++j) {
            const DoubleLimb t = DoubleLimb {a[i]} * a[j] + w[i + j] + carry;
            w[i + j] = static_cast<Limb>(t);
            carry = static_cast<Limb>(t >> 64);
        }
        w[i + k] = carry;
    }
    Limb shifted = 0;
    for (uint64_t i = 0; i < 2 * k; ++i) {
        const Limb next = w[i] >> 63;
        w[i] = (w[i] << 1) | shifted;
        shifted = next;
    }
    Limb carry = 0;
    for (uint64_t i = 0; i < k; ++i) {
        const DoubleLimb square = DoubleLimb {a[i]} * a[i];
        DoubleLimb t = DoubleLimb {w[2 * i]} + static_cast<Limb>(square) + carry;
        w[2 * i] = static_cast<Limb>(t);
        t = DoubleLimb {w[2 * i + 1]} + static_cast<Limb>(square >> 64) + static_cast<Limb>(t >> 64);
        w[2 * i + 1] = static_cast<Limb>(t);
        carry = static_cast<Limb>(t >> 64);
    }
}

// Work space of one exponentiation, one allocation wiped on release.
//
// The values are worked in limbs of 64 bits, and a product is brought back below the
// modulus by Barrett's method: with mu = floor(B^2k / m) computed once (B = 2^64, k the
// modulus' limbs), the quotient is estimated by two half products and corrected by at
// most two subtractions. At the key sizes used here this costs a fraction of a long
// division per product, for any modulus, odd or even.
struct ExpWork {
    ExpWork(MqDigit* modulus, uint64_t n, unsigned tableSize)
        : m_n(n), m_k((mqdSigDigits(modulus, n) + 1) / 2)
    {
        const uint64_t k = m_k;
        const uint64_t limbs = k + (k + 1) + 2 * k + (2 * k + 2) + (k + 1) + k + k + uint64_t {tableSize} * k;
        // Digit scratch: a reduction of the n-digit input (n digits and n + 1 of division
        // work space) and the computation of mu (B^2k, its quotient and the division's).
        const uint64_t powerDigits = 4 * k + 1;
        const uint64_t digits = std::max(n + n + 1, powerDigits + powerDigits + powerDigits + 1);
        m_bytes = limbs * sizeof(Limb) + digits * sizeof(MqDigit);
        m_block = allocateBytes(m_bytes);
        if (m_block == nullptr) {
            reportError("mqdModExp: Failed to calloc memory.");
            return;
        }
        Limb* next = static_cast<Limb*>(m_block);
        const auto take = [&next](uint64_t count) {
            Limb* part = next;
            next += count;
            return part;
        };
        m = take(k);
        mu = take(k + 1);
        product = take(2 * k);
        estimate = take(2 * k + 2);
        rest = take(k + 1);
        acc = take(k);
        x2 = take(k);
        table = take(uint64_t {tableSize} * k);
        scratch = reinterpret_cast<MqDigit*>(next);

        toLimbs(m, modulus, std::min<uint64_t>(n, 2 * k));
        // mu = floor(B^2k / m). For an m that is itself a power of B it would need one limb
        // more; such a modulus keeps just the low limbs of a value instead.
        MqDigit* power = scratch;
        MqDigit* quotient = power + powerDigits;
        MqDigit* work = quotient + powerDigits;
        mqdSetZero(power, powerDigits);
        power[powerDigits - 1] = 1;
        mqdSetZero(quotient, powerDigits);
        divideCore(quotient, nullptr, power, powerDigits, modulus, n, work);
        m_powerOfBase = !mqdIsZero(quotient + (2 * k + 2), powerDigits - (2 * k + 2));
        if (!m_powerOfBase)
            toLimbs(mu, quotient, 2 * k + 2);
    }
    ~ExpWork()
    {
        if (m_block != nullptr)
            releaseBytes(m_block, m_bytes);
    }
    ExpWork(ExpWork const&) = delete;
    ExpWork& operator=(ExpWork const&) = delete;

    explicit operator bool() const { return m_block != nullptr; }
    uint64_t limbs() const { return m_k; }

    // r (k limbs) := x mod m, x of n digits.
    void enter(Limb* r, const MqDigit* x, MqDigit* modulus)
    {
        MqDigit* reduced = scratch;
        MqDigit* work = scratch + m_n;
        mqdSetZero(reduced, m_n);
        divideCore(nullptr, reduced, x, m_n, modulus, m_n, work);
        toLimbs(r, reduced, std::min<uint64_t>(m_n, 2 * m_k));
    }
    // y (n digits) := a.
    void leave(MqDigit* y, const Limb* a) const
    {
        mqdSetZero(y, m_n);
        for (uint64_t i = 0; i < m_k && 2 * i < m_n; ++i) {
            y[2 * i] = static_cast<MqDigit>(a[i]);
            if (2 * i + 1 < m_n)
                y[2 * i + 1] = static_cast<MqDigit>(a[i] >> 32);
        }
    }
    void mulMod(Limb* r, const Limb* a, const Limb* b)
    {
        withCount([&](auto count) {
            limbMultiply(product, a, b, count);
            reduce(r, count);
        });
    }
    void sqrMod(Limb* r, const Limb* a)
    {
        withCount([&](auto count) {
            limbSquare(product, a, count);
            reduce(r, count);
        });
    }

    Limb* acc = nullptr;
    Limb* x2 = nullptr;
    Limb* table = nullptr;

private:
    static void toLimbs(Limb* r, const MqDigit* digits, uint64_t count)
    {
        for (uint64_t i = 0; i < count; ++i) {
            const Limb digit = digits[i];
            if (i % 2 == 0)
                r[i / 2] = digit;
            else
                r[i / 2] |= digit << 32;
        }
    }

    // r (k limbs) := product mod m, for a product below B^2k.
    template <class Count>
    void reduce(Limb* r, Count count)
    {
        const uint64_t k = count;
        if (m_powerOfBase) {
            // m = B^(k-1): the low k - 1 limbs are the remainder.
            std::copy(product, product + k - 1, r);
            r[k - 1] = 0;
            return;
        }
        // q3 = floor(floor(x / B^(k-1)) * mu / B^(k+1)), then x - q3 * m below B^(k+1).
        // The columns of q1 * mu below k - 1 are left out: their carries could only raise
        // q3 by one, which one more subtraction below makes good.
        const Limb* q1 = product + (k - 1);
        std::fill(estimate, estimate + 2 * k + 2, Limb {0});
        for (uint64_t i = 0; i <= k; ++i) {
            Limb carry = 0;
            for (uint64_t j = i + 1 < k ? k - 1 - i : 0; j <= k; ++j) {
                const DoubleLimb t = DoubleLimb {q1[i]} * mu[j] + estimate[i + j] + carry;
                estimate[i + j] = static_cast<Limb>(t);
                carry = static_cast<Limb>(t >> 64);
            }
            estimate[i + k + 1] = carry;
        }
        const Limb* q3 = estimate + (k + 1);
        // low := (q3 * m) mod B^(k+1), in the low limbs of the estimate, which are done with.
        Limb* low = estimate;
        std::fill(low, low + k + 1, Limb {0});
        for (uint64_t i = 0; i <= k; ++i) {
            Limb carry = 0;
            for (uint64_t j = 0; j < k && i + j <= k; ++j) {
                const DoubleLimb t = DoubleLimb {q3[i]} * m[j] + low[i + j] + carry;
                low[i + j] = static_cast<Limb>(t);
                carry = static_cast<Limb>(t >> 64);
            }
            if (i == 0)
                low[k] = carry;
        }
        // rest := (x - q3 * m) mod B^(k+1), which is x mod m plus at most 2m.
        Limb borrow = 0;
        for (uint64_t i = 0; i <= k; ++i) {
            const DoubleLimb difference = DoubleLimb {product[i]} - low[i] - borrow;
            rest[i] = static_cast<Limb>(difference);
            borrow = (difference >> 64) != 0 ? 1 : 0;
        }
        // At most three subtractions of m.
        while (rest[k] != 0 || compare(rest, m, k) >= 0) {
            Limb b = 0;
            for (uint64_t i = 0; i < k; ++i) {
                const DoubleLimb difference = DoubleLimb {rest[i]} - m[i] - b;
                rest[i] = static_cast<Limb>(difference);
                b = (difference >> 64) != 0 ? 1 : 0;
            }
            rest[k] -= b;
        }
        std::copy(rest, rest + k, r);
    }
    // Calls f with the limb count, as a constant for 128- to 512-bit moduli.
    template <class F>
    void withCount(F&& f)
    {
        switch (m_k) {
        case 2:
            return f(std::integral_constant<uint64_t, 2> {});
        case 4:
            return f(std::integral_constant<uint64_t, 4> {});
        case 8:
            return f(std::integral_constant<uint64_t, 8> {});
        default:
            return f(m_k);
        }
    }
    static int compare(const Limb* a, const Limb* b, uint64_t k)
    {
        for (uint64_t i = k; i-- > 0;)
            if (a[i] != b[i])
                return a[i] < b[i] ? -1 : 1;
        return 0;
    }

    uint64_t m_n;
    uint64_t m_k;
    bool m_powerOfBase = false;
    size_t m_bytes = 0;
    void* m_block = nullptr;
    Limb* m = nullptr;
    Limb* mu = nullptr;
    Limb* product = nullptr;
    Limb* estimate = nullptr;
    Limb* rest = nullptr;
    MqDigit* scratch = nullptr;
};

int modExp(MqDigit* y, const MqDigit* x, const MqDigit* e, MqDigit* m, uint64_t n, bool forceBinary)
{
    if (n == 0)
        return MQ_ERR_ARGUMENT;
    if (mqdIsZero(m, n))
        return MQ_ERR_DIVIDE_BY_ZERO;
    const uint64_t bits = mqdBitLength(e, n);
    if (bits == 0) {
        mqdSetDigit(y, 1, n);
        return MQ_OK;
    }
    if (bits == 1) {
        mqdCopy(y, x, n);
        return MQ_OK;
    }
    const bool window = !forceBinary && bits >= 16;
    const unsigned width = window ? mqdWindowWidth(bits) : 1;
    const unsigned tableSize = window ? (1u << (width - 1)) : 0;
    ExpWork work(m, n, tableSize);
    if (!work)
        return MQ_ERR_ALLOC;
    const uint64_t k = work.limbs();

    if (!window) {
        Limb* base = work.x2;
        work.enter(base, x, m);
        std::copy(base, base + k, work.acc);
        for (uint64_t i = bits - 1; i-- > 0;) {
            work.sqrMod(work.acc, work.acc);
            if (mqdGetBit(e, i, n))
                work.mulMod(work.acc, work.acc, base);
        }
        work.leave(y, work.acc);
        return MQ_OK;
    }

    // table[j] = x^(2j + 1) mod m
    Limb* table = work.table;
    work.enter(table, x, m);
    work.sqrMod(work.x2, table);
    for (unsigned j = 1; j < tableSize; ++j)
        work.mulMod(table + j * k, table + (j - 1) * k, work.x2);

    bool started = false;
    uint64_t i = bits; // bits above i are done
    while (i > 0) {
        if (!mqdGetBit(e, i - 1, n)) {
            work.sqrMod(work.acc, work.acc);
            --i;
            continue;
        }
        // A window of at most `width` bits from bit i - 1 down that ends in a 1 bit.
        uint64_t low = i > width ? i - width : 0;
        while (!mqdGetBit(e, low, n))
            ++low;
        unsigned value = 0;
        for (uint64_t b = i; b-- > low;)
            value = (value << 1) | (mqdGetBit(e, b, n) ? 1u : 0u);
        const Limb* power = table + (value >> 1) * k;
        if (!started) {
            std::copy(power, power + k, work.acc);
            started = true;
        } else {
            for (uint64_t b = low; b < i; ++b)
                work.sqrMod(work.acc, work.acc);
            work.mulMod(work.acc, work.acc, power);
        }
        i = low;
    }
    work.leave(y, work.acc);
    return MQ_OK;
}

} // namespace

int mqdModExp(MqDigit* y, const MqDigit* x, const MqDigit* e, MqDigit* m, uint64_t n)
{
    return modExp(y, x, e, m, n, false);
}

int mqdModExpBinary(MqDigit* y, const MqDigit* x, const MqDigit* e, MqDigit* m, uint64_t n)
{
    return modExp(y, x, e, m, n, true);
}

namespace {
std::once_flag g_randomSeeded;
} // namespace

MqDigit mqdRandomDigit(MqDigit lower, MqDigit upper)
{
    // Seeded once per process; std::call_once keeps two first callers from racing on it.
    std::call_once(g_randomSeeded, [] {
        std::srand(static_cast<unsigned>(std::time(nullptr)) ^ static_cast<unsigned>(std::clock()));
    });
    if (upper < lower)
        std::swap(lower, upper);
    const uint64_t raw = (static_cast<uint64_t>(static_cast<unsigned>(std::rand())) << 31)
        ^ static_cast<uint64_t>(static_cast<unsigned>(std::rand()))
        ^ (uint64_t {static_cast<unsigned>(std::rand())} << 62);
    const uint64_t span = uint64_t {upper} - lower + 1;
    return static_cast<MqDigit>(lower + raw % span);
}

void mqdPrint(const MqDigit* a, uint64_t n)
{
    for (uint64_t i = n; i-- > 0;)
        std::printf("%08x ", a[i]);
    std::printf("\n");
}

} // namespace Morvak
