// The number layer: self-sizing MqNumber records over the digit layer.
#include "usb/crypto/mq.h"

#include "usb/crypto/mq_memory.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <type_traits>
#include <utility>

namespace Morvak {

using MqMemory::allocateBytes;
using MqMemory::releaseBytes;
using MqMemory::reportError;
using MqMemory::TempDigits;

namespace {

// Lowers used past any leading zero digits, so the value 0 ends up with used == 0. Methods that
// store at a working width of n digits set used = n first and call this last, for instance used 3
// with a zero top digit becomes 2.
void trim(MqNumber* a)
{
    a->used = mqdSigDigits(a->digits, a->used);
}

// Holds n digits; used is left alone.
int ensure(MqNumber* a, uint64_t n)
{
    // When the block is already large enough this touches nothing, whereas mq_resize would also
    // zero the digits from used up to n. Growth replaces the block, so read a->digits again after
    // calling this.
    return n <= a->allocated ? MQ_OK : mq_resize(a, n);
}

} // namespace

// The new number has the value 0 but already owns one digit. mqSetDigit writes digits[0] without
// checking the size and so depends on that digit being there.
MqNumber* mqNew()
{
    auto* a = static_cast<MqNumber*>(allocateBytes(sizeof(MqNumber)));
    if (a == nullptr) {
        reportError("mqNew: Failed to calloc memory.");
        return nullptr;
    }
    a->digits = static_cast<MqDigit*>(allocateBytes(sizeof(MqDigit)));
    if (a->digits == nullptr) {
        reportError("mqNew: Failed to calloc memory.");
        // The record is already allocated at this point and would leak if the digit block failed
        // without this release.
        releaseBytes(a, sizeof(MqNumber));
        return nullptr;
    }
    a->used = 0;
    a->allocated = 1;
    return a;
}

// Takes the address of the caller's pointer so that it can null it, which makes a second call on
// the same variable return at once.
void mqFree(MqNumber** number)
{
    if (number == nullptr || *number == nullptr)
        return;
    MqNumber* a = *number;
    // The length passed is allocated, not used, because digits above used belong to the block too.
    // The digits go before the record that points to them.
    mqdFree(a->digits, a->allocated);
    releaseBytes(a, sizeof(MqNumber));
    *number = nullptr;
}

// Grows the block to at least n digits and zeroes the digits from used up to n, even when no
// growth was needed. It does not shrink the block or change used or the value. If allocation
// fails, the old block stays in place with its contents.
int mq_resize(MqNumber* a, uint64_t n)
{
    if (a == nullptr)
        return MQ_ERR_ARGUMENT;
    if (n > a->allocated) {
        MqDigit* digits = nullptr;
        // Guards the multiplication in the next line against wrapping round to a small block. A
        // count that is too large leaves digits null and takes the same error path as a failed
        // allocation.
        if (n <= SIZE_MAX / sizeof(MqDigit))
            digits = static_cast<MqDigit*>(allocateBytes(n * sizeof(MqDigit)));
        if (digits == nullptr) {
            reportError("mq_resize: Failed to realloc memory.");
            return MQ_ERR_ALLOC;
        }
        // The old digits must be copied before their block is released, and allocated must still
        // hold the old size for that release.
        mqdCopy(digits, a->digits, a->used);
        mqdFree(a->digits, a->allocated);
        a->digits = digits;
        a->allocated = n;
    }
    if (n > a->used)
        mqdSetZero(a->digits + a->used, n - a->used);
    return MQ_OK;
}

int mqSetOctets(MqNumber* a, const uint8_t* bytes, uint64_t length, uint64_t* digits)
{
    if (a == nullptr || (bytes == nullptr && length > 0))
        return MQ_ERR_ARGUMENT;
    // Rounds up to whole 32-bit digits, so 5 bytes need 2 digits. Zero bytes give n = 0 and the
    // value 0, while the ensure call still asks for one digit.
    const uint64_t n = (length + 3) / 4;
    if (int status = ensure(a, std::max<uint64_t>(n, 1)); status != MQ_OK)
        return status;
    // Clears the whole block, not just n digits, so nothing of a longer earlier value remains
    // above the new one.
    mqdSetZero(a->digits, a->allocated);
    const uint64_t converted = mqdSetOctets(a->digits, n, bytes, length);
    a->used = n;
    trim(a);
    if (digits != nullptr)
        *digits = converted;
    return MQ_OK;
}

uint64_t mqGetOctets(const MqNumber* a, uint8_t* buffer, uint64_t size)
{
    if (a == nullptr)
        return 0;
    // A null buffer is passed on with size 0 whatever size says, so the digit layer is not told of
    // room that does not exist.
    return mqdGetOctets(buffer, buffer == nullptr ? 0 : size, a->digits, a->used);
}

int mqSetHex(MqNumber* a, const char* text)
{
    if (a == nullptr)
        return MQ_ERR_ARGUMENT;
    const uint64_t length = text == nullptr ? 0 : std::strlen(text);
    // Two hex characters make a byte and four bytes a digit, both rounded up: 9 characters give 5
    // bytes and then 2 digits. Null or empty text still gets one digit.
    const uint64_t n = std::max<uint64_t>(((length + 1) / 2 + 3) / 4, 1);
    if (int status = ensure(a, n); status != MQ_OK)
        return status;
    mqdSetZero(a->digits, a->allocated);
    if (int status = mqdSetHex(a->digits, n, text); status != MQ_OK) {
        // The block was cleared and may be partly filled by now, so a failed parse leaves the
        // number at 0 instead of its former value.
        a->used = 0;
        return status;
    }
    a->used = n;
    trim(a);
    return MQ_OK;
}

int mqSetDecimal(MqNumber* a, const char* text)
{
    if (a == nullptr)
        return MQ_ERR_ARGUMENT;
    const uint64_t length = text == nullptr ? 0 : std::strlen(text);
    // A decimal character carries log2(10) / 8, about 0.41524, bytes. The cast rounds down and the
    // 2 added digits make up for it: 20 characters give 8.3 / 4, cut to 2, plus 2, so 4 digits.
    // trim drops the surplus.
    const uint64_t n = static_cast<uint64_t>(static_cast<double>(length) * 0.41524 / 4) + 2;
    if (int status = ensure(a, n); status != MQ_OK)
        return status;
    mqdSetZero(a->digits, a->allocated);
    mqdSetDecimal(a->digits, n, text);
    a->used = n;
    trim(a);
    return MQ_OK;
}

int mqGetHex(const MqNumber* a, char* text, size_t size)
{
    return a == nullptr ? MQ_ERR_ARGUMENT : mqdToHex(text, size, a->digits, a->used);
}

int mqGetDecimal(const MqNumber* a, char* text, size_t size)
{
    return a == nullptr ? MQ_ERR_ARGUMENT : mqdToDecimal(text, size, a->digits, a->used);
}

int mqSetDigit(MqNumber* a, MqDigit d)
{
    if (a == nullptr)
        return MQ_ERR_ARGUMENT;
    mqdSetZero(a->digits, a->allocated);
    a->digits[0] = d;
    // Zero is stored with used == 0, the same form that trim produces.
    a->used = d == 0 ? 0 : 1;
    return MQ_OK;
}

void mqPrint(const MqNumber* a, int flags)
{
    if (a == nullptr)
        return;
    // Without the flag the whole allocated block is printed, including the zero digits above used.
    // With it, a value of 0 gives n = 0, which is raised to 1 so that one digit still appears.
    uint64_t n = (flags & MQ_PRINT_NO_LEADING_ZEROS) ? mqdSigDigits(a->digits, a->used) : a->allocated;
    if (n == 0)
        n = 1;
    uint64_t column = 0;
    // Runs from the top digit down. The decrement sits inside the test because i is unsigned and a
    // test for i >= 0 could not end the loop.
    for (uint64_t i = n; i-- > 0;) {
        std::printf("%08x ", a->digits[i]);
        // The i > 0 test leaves out the break after the last digit, since the final newline
        // follows anyway.
        if ((flags & MQ_PRINT_BREAK_LINES) && ++column % 8 == 0 && i > 0)
            std::printf("\n");
    }
    std::printf("\n");
}

uint64_t mqBitLength(const MqNumber* a)
{
    return a == nullptr ? 0 : mqdBitLength(a->digits, a->used);
}
uint64_t mqSigDigits(const MqNumber* a)
{
    return a == nullptr ? 0 : mqdSigDigits(a->digits, a->used);
}
bool mqIsZero(const MqNumber* a)
{
    return a == nullptr || mqdIsZero(a->digits, a->used);
}
bool mqIsEven(const MqNumber* a)
{
    // Null and 0 both count as even, and the used test comes before the digit is read. mqIsOdd is
    // the exact negation, so it is false for null.
    return a == nullptr || a->used == 0 || (a->digits[0] & 1) == 0;
}
bool mqIsOdd(const MqNumber* a)
{
    return !mqIsEven(a);
}
bool mqEqual(const MqNumber* a, const MqNumber* b)
{
    return mqCompare(a, b) == 0;
}

// Compares the count of significant digits first and looks at the digits only when the counts
// match. A null number counts as 0, so null equals both null and a zero number, and mqEqual
// inherits that.
int mqCompare(const MqNumber* a, const MqNumber* b)
{
    const uint64_t na = mqSigDigits(a);
    const uint64_t nb = mqSigDigits(b);
    if (na != nb)
        return na > nb ? 1 : -1;
    // Equal counts above 0 mean that neither pointer is null, so the digits can be read here. The
    // zero test must stay in front of that read.
    return na == 0 ? 0 : mqdCompare(a->digits, b->digits, na);
}

int mqCompareDigit(const MqNumber* a, MqDigit d)
{
    return a == nullptr ? (d == 0 ? 0 : -1) : mqdCompareDigit(a->digits, d, a->used);
}

int mqCopy(MqNumber* a, const MqNumber* b)
{
    if (a == nullptr || b == nullptr)
        return MQ_ERR_ARGUMENT;
    // Copying onto itself has to stop here, because the clearing further down would wipe the
    // source.
    if (a == b)
        return MQ_OK;
    if (int status = ensure(a, std::max<uint64_t>(b->used, 1)); status != MQ_OK)
        return status;
    mqdSetZero(a->digits, a->allocated);
    mqdCopy(a->digits, b->digits, b->used);
    a->used = b->used;
    trim(a);
    return MQ_OK;
}

int mqSetZero(MqNumber* a)
{
    return mqSetDigit(a, 0);
}

namespace {

// w := u op v over n = max used (+extra) digits, on w's own storage; w may be u or v
// only when the operation works digit by digit from the bottom.
template <class Op>
int digitwise(MqNumber* w, const MqNumber* u, const MqNumber* v, uint64_t extra, Op op)
{
    if (w == nullptr || u == nullptr || v == nullptr)
        return MQ_ERR_ARGUMENT;
    const uint64_t n = std::max(u->used, v->used);
    if (int status = ensure(w, n + extra); status != MQ_OK)
        return status;
    // The const operands may get a larger block here, though their value and used stay the same.
    // Digit pointers taken from u or v before the call can therefore be stale after it.
    MqNumber* mu = const_cast<MqNumber*>(u);
    MqNumber* mv = const_cast<MqNumber*>(v);
    if (int status = ensure(mu, n); status != MQ_OK)
        return status;
    if (int status = ensure(mv, n); status != MQ_OK)
        return status;
    // Operands are zero above their used digits, so reading n digits of each is safe.
    const uint64_t oldUsed = w->used;
    const int result = op(w->digits, u->digits, v->digits, n);
    // Only digits above the result are cleared, since w may be u or v and wiping it beforehand
    // would destroy an operand. If w had 5 digits, n is 2 and extra is 1, digits 3 and 4 are
    // zeroed.
    if (oldUsed > n + extra)
        mqdSetZero(w->digits + n + extra, oldUsed - n - extra);
    w->used = n + extra;
    trim(w);
    return result;
}

} // namespace

int mqAdd(MqNumber* w, const MqNumber* u, const MqNumber* v)
{
    return digitwise(w, u, v, 1, [](MqDigit* a, const MqDigit* b, const MqDigit* c, uint64_t n) {
        // The extra digit takes the carry: 0xFFFFFFFF + 1 has n = 1 and yields the digits 0 and 1.
        // When the carry is 0, trim removes that digit again.
        a[n] = mqdAdd(a, b, c, n);
        return MQ_OK;
    });
}
int mqAdd_s(MqNumber* w, const MqNumber* u, const MqNumber* v)
{
    return mqAdd(w, u, v);
}

// Returns what mqdSub returns, after the difference has been stored in w. Callers must not read
// each nonzero value as a failure that left w alone.
int mqSubtract(MqNumber* w, const MqNumber* u, const MqNumber* v)
{
    return digitwise(w, u, v, 0, [](MqDigit* a, const MqDigit* b, const MqDigit* c, uint64_t n) {
        return static_cast<int>(mqdSub(a, b, c, n));
    });
}
int mqSubtract_s(MqNumber* w, const MqNumber* u, const MqNumber* v)
{
    return mqSubtract(w, u, v);
}

namespace {

// w = u op d for the one-digit operations whose carry becomes w's top digit.
template <class DigitOp>
int withCarryDigit(MqNumber* w, const MqNumber* u, MqDigit d, DigitOp op)
{
    if (w == nullptr || u == nullptr)
        return MQ_ERR_ARGUMENT;
    const uint64_t n = u->used;
    if (int status = ensure(w, n + 1); status != MQ_OK)
        return status;
    const uint64_t oldUsed = w->used;
    w->digits[n] = op(w->digits, u->digits, d, n);
    if (oldUsed > n + 1)
        mqdSetZero(w->digits + n + 1, oldUsed - n - 1);
    w->used = n + 1;
    trim(w);
    return MQ_OK;
}

} // namespace

int mqAddDigit(MqNumber* w, const MqNumber* u, MqDigit d)
{
    return withCarryDigit(w, u, d, mqdAddDigit);
}

// Works on at least one digit, so that 0 has a digit to subtract from. No digit is added at the
// top; the borrow is returned instead of a plain status, and mqDecrement passes it on.
int mqSubtractDigit(MqNumber* w, const MqNumber* u, MqDigit d)
{
    if (w == nullptr || u == nullptr)
        return MQ_ERR_ARGUMENT;
    const uint64_t n = std::max<uint64_t>(u->used, 1);
    if (int status = ensure(w, n); status != MQ_OK)
        return status;
    MqNumber* mu = const_cast<MqNumber*>(u);
    if (int status = ensure(mu, n); status != MQ_OK)
        return status;
    const uint64_t oldUsed = w->used;
    const MqDigit borrow = mqdSubDigit(w->digits, u->digits, d, n);
    if (oldUsed > n)
        mqdSetZero(w->digits + n, oldUsed - n);
    w->used = n;
    trim(w);
    return static_cast<int>(borrow);
}

int mqIncrement(MqNumber* a)
{
    return mqAddDigit(a, a, 1);
}
int mqDecrement(MqNumber* a)
{
    return mqSubtractDigit(a, a, 1);
}

// Widens both operands to the longer length n and multiplies into a temporary, so w may be u or v.
// The product takes 2n digits: 3 digits times 1 digit uses n = 3 and 6 digits, which trim then
// shortens.
int mqMultiply_s(MqNumber* w, const MqNumber* u, const MqNumber* v)
{
    if (w == nullptr || u == nullptr || v == nullptr)
        return MQ_ERR_ARGUMENT;
    const uint64_t n = std::max<uint64_t>(std::max(u->used, v->used), 1);
    MqNumber* mu = const_cast<MqNumber*>(u);
    MqNumber* mv = const_cast<MqNumber*>(v);
    if (int status = ensure(mu, n); status != MQ_OK)
        return status;
    if (int status = ensure(mv, n); status != MQ_OK)
        return status;
    TempDigits product(2 * n);
    if (!product)
        return MQ_ERR_ALLOC;
    mqdMultiply(product.get(), u->digits, v->digits, n);
    if (int status = ensure(w, 2 * n); status != MQ_OK)
        return status;
    // From here w's old digits are gone. That is allowed even when w is an operand, since the
    // product is already complete in the temporary.
    mqdSetZero(w->digits, w->allocated);
    mqdCopy(w->digits, product.get(), 2 * n);
    w->used = 2 * n;
    trim(w);
    return MQ_OK;
}

int mqMultiply(MqNumber* w, const MqNumber* u, const MqNumber* v)
{
    return mqMultiply_s(w, u, v);
}

int mqMultiplyDigit(MqNumber* w, const MqNumber* u, MqDigit d)
{
    return withCarryDigit(w, u, d, mqdMulDigit);
}

int mqSquare_s(MqNumber* w, const MqNumber* x)
{
    if (w == nullptr || x == nullptr)
        return MQ_ERR_ARGUMENT;
    const uint64_t n = std::max<uint64_t>(x->used, 1);
    TempDigits product(2 * n);
    if (!product)
        return MQ_ERR_ALLOC;
    mqdSquare(product.get(), x->digits, x->used);
    if (int status = ensure(w, 2 * n); status != MQ_OK)
        return status;
    mqdSetZero(w->digits, w->allocated);
    mqdCopy(w->digits, product.get(), 2 * n);
    w->used = 2 * n;
    trim(w);
    return MQ_OK;
}

int mqSquare(MqNumber* w, const MqNumber* x)
{
    return mqSquare_s(w, x);
}

// Computes quotient and remainder in one work block and stores them at the end, so either target
// may be u or v, or null when not wanted. q and r must differ, as the second store would overwrite
// the first. If the division itself fails, both targets keep their values.
int mqDivide_s(MqNumber* q, MqNumber* r, const MqNumber* u, const MqNumber* v)
{
    if (u == nullptr || v == nullptr || (q != nullptr && q == r))
        return MQ_ERR_ARGUMENT;
    // The dividend is taken at least as wide as the divisor: with 1 digit in u and 3 in v, nu and
    // nv are both 3 and the work block has 2 * 3 + 3 = 9 digits.
    const uint64_t nu = std::max<uint64_t>(std::max(u->used, v->used), 1);
    const uint64_t nv = std::max<uint64_t>(v->used, 1);
    MqNumber* mu = const_cast<MqNumber*>(u);
    if (int status = ensure(mu, nu); status != MQ_OK)
        return status;
    // The divisor is normalised in place; a copy keeps v (and any alias of it) intact.
    TempDigits work(2 * nu + nv);
    if (!work)
        return MQ_ERR_ALLOC;
    MqDigit* quotient = work.get();
    MqDigit* remainder = quotient + nu;
    MqDigit* divisor = remainder + nu;
    mqdCopy(divisor, v->digits, nv);
    const int status = mqdDivide(quotient, remainder, u->digits, nu, divisor, nv);
    if (status != MQ_OK)
        return status;
    for (auto [target, source] : {std::pair {q, quotient}, std::pair {r, remainder}}) {
        if (target == nullptr)
            continue;
        // The targets are stored one after the other, so a failure to grow r is reported when q
        // already holds the new quotient.
        if (int s = ensure(target, nu); s != MQ_OK)
            return s;
        mqdSetZero(target->digits, target->allocated);
        mqdCopy(target->digits, source, nu);
        target->used = nu;
        trim(target);
    }
    return MQ_OK;
}

int mqDivide(MqNumber* q, MqNumber* r, const MqNumber* u, const MqNumber* v)
{
    return mqDivide_s(q, r, u, v);
}

int mqDivideDigit(MqNumber* q, MqNumber* r, const MqNumber* u, MqDigit d)
{
    if (u == nullptr)
        return MQ_ERR_ARGUMENT;
    if (d == 0)
        return MQ_ERR_DIVIDE_BY_ZERO;
    const uint64_t n = std::max<uint64_t>(u->used, 1);
    TempDigits quotient(n);
    if (!quotient)
        return MQ_ERR_ALLOC;
    // The remainder is taken before q is written, which lets q be the same number as u.
    const MqDigit rem = mqdShortDiv(quotient.get(), u->digits, d, u->used);
    if (q != nullptr) {
        if (int status = ensure(q, n); status != MQ_OK)
            return status;
        mqdSetZero(q->digits, q->allocated);
        mqdCopy(q->digits, quotient.get(), n);
        q->used = n;
        trim(q);
    }
    if (r != nullptr)
        return mqSetDigit(r, rem);
    return MQ_OK;
}

int mqMod(MqNumber* r, const MqNumber* u, const MqNumber* v)
{
    return mqDivide_s(nullptr, r, u, v);
}
int mqMod_s(MqNumber* r, const MqNumber* u, const MqNumber* v)
{
    return mqDivide_s(nullptr, r, u, v);
}

MqDigit mqModDigit(const MqNumber* u, MqDigit d)
{
    return u == nullptr ? 0 : mqdModDigit(u->digits, d, u->used);
}

int mqSqrt(MqNumber* s, const MqNumber* x)
{
    if (s == nullptr || x == nullptr)
        return MQ_ERR_ARGUMENT;
    const uint64_t n = std::max<uint64_t>(x->used, 1);
    // The root is built in a temporary, so s may be x, and s keeps its value if mqdSqrt reports an
    // error.
    TempDigits root(n);
    if (!root)
        return MQ_ERR_ALLOC;
    MqNumber* mx = const_cast<MqNumber*>(x);
    if (int status = ensure(mx, n); status != MQ_OK)
        return status;
    if (int status = mqdSqrt(root.get(), x->digits, n); status != MQ_OK)
        return status;
    if (int status = ensure(s, n); status != MQ_OK)
        return status;
    mqdSetZero(s->digits, s->allocated);
    mqdCopy(s->digits, root.get(), n);
    s->used = n;
    trim(s);
    return MQ_OK;
}

int mqSetBit(MqNumber* a, uint64_t bit)
{
    if (a == nullptr)
        return MQ_ERR_ARGUMENT;
    const uint64_t n = bit / 32 + 1;
    if (int status = ensure(a, n); status != MQ_OK)
        return status;
    mqdSetBit(a->digits, bit, n);
    // used can grow but must not drop: setting bit 0 of a 3-digit number keeps 3, while bit 32 in
    // a 1-digit number makes it 2. Digits between the old used and n become part of the value
    // here, so they have to be zero already.
    a->used = std::max(a->used, n);
    return MQ_OK;
}

int mqClearBit(MqNumber* a, uint64_t bit)
{
    if (a == nullptr)
        return MQ_ERR_ARGUMENT;
    // Passes used as the limit and does not grow the number, since a bit above used is already 0.
    // Clearing a bit may empty the top digit, hence the trim.
    mqdClearBit(a->digits, bit, a->used);
    trim(a);
    return MQ_OK;
}

bool mqGetBit(const MqNumber* a, uint64_t bit)
{
    return a != nullptr && mqdGetBit(a->digits, bit, a->used);
}

int mqShiftLeft(MqNumber* a, const MqNumber* b, uint64_t s)
{
    if (a == nullptr || b == nullptr)
        return MQ_ERR_ARGUMENT;
    const uint64_t used = b->used;
    // Adds one digit for each started group of 32 bits. Shifting 1 digit by 33 gives 1 + 2 = 3
    // digits, which a full digit needs, as 32 + 33 is 65 bits.
    const uint64_t n = used + (s + 31) / 32;
    if (int status = ensure(a, std::max<uint64_t>(n, 1)); status != MQ_OK)
        return status;
    if (a != b) {
        mqdSetZero(a->digits, a->allocated);
        mqdCopy(a->digits, b->digits, used);
    } else {
        // When shifting in place, the source digits must survive, so only the newly added digits
        // above them are cleared.
        mqdSetZero(a->digits + used, n - used);
    }
    mqdShiftLeft(a->digits, a->digits, s, n);
    a->used = n;
    trim(a);
    return MQ_OK;
}

int mqShiftRight(MqNumber* a, const MqNumber* b, uint64_t s)
{
    if (a == nullptr || b == nullptr)
        return MQ_ERR_ARGUMENT;
    const uint64_t used = b->used;
    if (int status = ensure(a, std::max<uint64_t>(used, 1)); status != MQ_OK)
        return status;
    // The clear and copy are skipped for an in-place shift, where clearing a would wipe the
    // source.
    if (a != b) {
        mqdSetZero(a->digits, a->allocated);
        mqdCopy(a->digits, b->digits, used);
    }
    mqdShiftRight(a->digits, a->digits, s, used);
    a->used = used;
    trim(a);
    return MQ_OK;
}

int mqAnd(MqNumber* w, const MqNumber* u, const MqNumber* v)
{
    return digitwise(w, u, v, 0, [](MqDigit* a, const MqDigit* b, const MqDigit* c, uint64_t n) {
        mqdAnd(a, b, c, n);
        return MQ_OK;
    });
}

int mqOr(MqNumber* w, const MqNumber* u, const MqNumber* v)
{
    return digitwise(w, u, v, 0, [](MqDigit* a, const MqDigit* b, const MqDigit* c, uint64_t n) {
        mqdOr(a, b, c, n);
        return MQ_OK;
    });
}

int mqXor(MqNumber* w, const MqNumber* u, const MqNumber* v)
{
    return digitwise(w, u, v, 0, [](MqDigit* a, const MqDigit* b, const MqDigit* c, uint64_t n) {
        mqdXor(a, b, c, n);
        return MQ_OK;
    });
}

int mqNot(MqNumber* w, const MqNumber* u)
{
    if (w == nullptr || u == nullptr)
        return MQ_ERR_ARGUMENT;
    // The width is u's used count and not a fixed size, so 0 has no digits to invert and stays 0.
    const uint64_t n = u->used;
    if (int status = ensure(w, std::max<uint64_t>(n, 1)); status != MQ_OK)
        return status;
    const uint64_t oldUsed = w->used;
    mqdNot(w->digits, u->digits, n);
    if (oldUsed > n)
        mqdSetZero(w->digits + n, oldUsed - n);
    w->used = n;
    trim(w);
    return MQ_OK;
}

// Keeps the low n bits. For n = 40, whole is 1 and bits is 8, so digit 1 is masked with 0xFF and
// everything above is zeroed. A number with no digit at index whole is already below the limit and
// is left as it is.
int mqModPowerOf2(MqNumber* a, uint64_t n)
{
    if (a == nullptr)
        return MQ_ERR_ARGUMENT;
    const uint64_t whole = n / 32;
    if (whole >= a->used)
        return MQ_OK;
    const unsigned bits = static_cast<unsigned>(n % 32);
    // With bits == 0 the shift would be by 32, which is undefined for a 32-bit value. The mask 0
    // clears the digit instead, as for n = 64, where digit 2 lies wholly above the limit.
    a->digits[whole] &= bits == 0 ? 0u : (0xFFFFFFFFu >> (32 - bits));
    mqdSetZero(a->digits + whole + 1, a->used - whole - 1);
    a->used = whole + 1;
    trim(a);
    return MQ_OK;
}

namespace {

// Runs a digit-layer operation over copies of the operands at a common length n and
// stores its n-digit result into w.
template <class Op>
int overCopies(MqNumber* w, std::initializer_list<const MqNumber*> operands, Op op)
{
    uint64_t n = 1;
    for (const MqNumber* o : operands) {
        if (o == nullptr)
            return MQ_ERR_ARGUMENT;
        n = std::max(n, o->used);
    }
    const uint64_t count = operands.size();
    TempDigits work((count + 1) * n);
    if (!work)
        return MQ_ERR_ALLOC;
    // Holds one pointer per operand in list order, so c[0] is the first one named by the caller.
    // The array limits the list to four operands.
    MqDigit* copies[4] = {};
    uint64_t i = 0;
    for (const MqNumber* o : operands) {
        copies[i] = work.get() + i * n;
        // Copies just the used digits, so the padding up to n relies on the temporary array
        // starting out as zeros.
        mqdCopy(copies[i], o->digits, o->used);
        ++i;
    }
    MqDigit* result = work.get() + count * n;
    const int status = op(result, copies, n);
    // A nonzero status leaves w unchanged. w may also be null for operations whose answer goes
    // elsewhere, as mqJacobi does with symbol.
    if (status != MQ_OK || w == nullptr)
        return status;
    if (int s = ensure(w, n); s != MQ_OK)
        return s;
    mqdSetZero(w->digits, w->allocated);
    mqdCopy(w->digits, result, n);
    w->used = n;
    trim(w);
    return MQ_OK;
}

} // namespace

int mqModMult(MqNumber* w, const MqNumber* u, const MqNumber* v, const MqNumber* m)
{
    return overCopies(w, {u, v, m}, [](MqDigit* r, MqDigit** c, uint64_t n) {
        if (mqdIsZero(c[2], n))
            return MQ_ERR_DIVIDE_BY_ZERO;
        return mqdModMult(r, c[0], c[1], c[2], n);
    });
}

int mqModInv(MqNumber* w, const MqNumber* u, const MqNumber* m)
{
    return overCopies(w, {u, m},
                      [](MqDigit* r, MqDigit** c, uint64_t n) { return mqdModInv(r, c[0], c[1], n); });
}

int mqGcd(MqNumber* g, const MqNumber* u, const MqNumber* v)
{
    return overCopies(g, {u, v},
                      [](MqDigit* r, MqDigit** c, uint64_t n) { return mqdGcd(r, c[0], c[1], n); });
}

int mqJacobi(const MqNumber* a, const MqNumber* m, int* symbol)
{
    return overCopies(nullptr, {a, m}, [symbol](MqDigit*, MqDigit** c, uint64_t n) {
        return mqdJacobi(c[0], c[1], n, symbol);
    });
}

int mqIsPrime(const MqNumber* w, unsigned rounds)
{
    return w == nullptr ? MQ_ERR_ARGUMENT : mqdIsPrime(w->digits, w->used, rounds);
}

int mqRabinMiller(const MqNumber* w, unsigned rounds)
{
    return w == nullptr ? MQ_ERR_ARGUMENT : mqdRabinMiller(w->digits, w->used, rounds);
}

int mqModExp(MqNumber* y, MqNumber* x, MqNumber* e, MqNumber* m)
{
    if (y == nullptr || x == nullptr || e == nullptr || m == nullptr)
        return MQ_ERR_ARGUMENT;
    const uint64_t n = std::max<uint64_t>({x->used, e->used, m->used, 1});
    // Uses mq_resize and not ensure, because the digit arrays are handed over at the common length
    // n and the shorter ones need zeros above their used digits.
    for (MqNumber* a : {y, x, e, m})
        if (int status = mq_resize(a, n); status != MQ_OK)
            return status;
    if (y == m || y == e) {
        // The result would overwrite an operand still in use: work on a copy.
        TempDigits result(n);
        if (!result)
            return MQ_ERR_ALLOC;
        const int status = mqdModExp(result.get(), x->digits, e->digits, m->digits, n);
        if (status != MQ_OK)
            return status;
        mqdCopy(y->digits, result.get(), n);
    } else {
        const int status = mqdModExp(y->digits, x->digits, e->digits, m->digits, n);
        if (status != MQ_OK)
            return status;
    }
    y->used = n;
    trim(y);
    return MQ_OK;
}

// n is an upper bound on the digit count, not the exact size; both the count and the width of the
// top digit are drawn at random.
int mqRandom(MqNumber* a, uint64_t n)
{
    if (a == nullptr || n == 0)
        return MQ_ERR_ARGUMENT;
    // The bound is capped before the cast to a 32-bit digit, as n = 2^32 would otherwise turn into
    // 0.
    const uint64_t count = mqdRandomDigit(1, static_cast<MqDigit>(std::min<uint64_t>(n, 0xFFFFFFFFu)));
    if (int status = ensure(a, count); status != MQ_OK)
        return status;
    mqdSetZero(a->digits, a->allocated);
    for (uint64_t i = 0; i < count; ++i)
        a->digits[i] = mqdRandomDigit(0, 0xFFFFFFFFu);
    const MqDigit bits = mqdRandomDigit(1, 32);
    // A width of 32 keeps the full digit and skips the mask, since a shift by 32 is undefined. A
    // width of 5 gives the mask 0x1F.
    if (bits < 32)
        a->digits[count - 1] &= (MqDigit {1} << bits) - 1;
    a->used = count;
    trim(a);
    return MQ_OK;
}

// Fills whole bytes and cuts the surplus afterwards: n = 20 takes 3 bytes, and mqModPowerOf2 then
// drops the top 4 bits. The top bit is not forced, so the value may be shorter than n bits. A
// nonzero result from generator becomes MQ_ERR_ARGUMENT.
int mqRandomBits(MqNumber* a, uint64_t n, MqRandomGenerator generator, const uint8_t* seed, size_t seedLength)
{
    if (a == nullptr || generator == nullptr || n == 0)
        return MQ_ERR_ARGUMENT;
    const uint64_t bytes = (n + 7) / 8;
    auto* buffer = static_cast<uint8_t*>(allocateBytes(bytes));
    if (buffer == nullptr) {
        reportError("mqRandomBits: Failed to calloc memory.");
        return MQ_ERR_ALLOC;
    }
    int status = generator(buffer, bytes, seed, seedLength) == 0 ? MQ_OK : MQ_ERR_ARGUMENT;
    if (status == MQ_OK)
        status = mqSetOctets(a, buffer, bytes);
    // Runs on success and failure alike, so the random bytes are wiped before the status is looked
    // at again.
    releaseBytes(buffer, bytes);
    if (status == MQ_OK)
        status = mqModPowerOf2(a, n);
    return status;
}

// Returns 0 when p holds a number that passed mqIsPrime, 1 when all five attempts ran out, and
// otherwise an error status. After a 1, p still holds a candidate that was not accepted.
int mqRandomPrime(MqNumber* p, uint64_t n, unsigned rounds, MqRandomGenerator generator, const uint8_t* seed,
                  size_t seedLength)
{
    if (p == nullptr || n < 2)
        return MQ_ERR_ARGUMENT;
    for (int attempt = 0; attempt < 5; ++attempt) {
        if (int status = mqRandomBits(p, n, generator, seed, seedLength); status != MQ_OK)
            return status;
        // Setting the top bit gives exactly n bits, and setting bit 0 below makes the number odd,
        // so steps of 2 visit odd numbers only.
        if (int status = mqSetBit(p, n - 1); status != MQ_OK)
            return status;
        if (int status = mqSetBit(p, 0); status != MQ_OK)
            return status;
        // Stepping upwards can outgrow the length: with n = 4, 15 + 2 = 17 has 5 bits. The length
        // test then ends this run and the next attempt draws a new start.
        for (uint64_t candidate = 0; candidate < 100 * n && mqBitLength(p) == n; ++candidate) {
            const int prime = mqIsPrime(p, rounds);
            if (prime < 0)
                return prime;
            if (prime == 1)
                return 0;
            if (int status = mqAddDigit(p, p, 2); status != MQ_OK)
                return status;
        }
    }
    return 1;
}

} // namespace Morvak
