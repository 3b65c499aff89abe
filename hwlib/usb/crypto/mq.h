// Multiple-precision unsigned integers for the RSA decoding of EEPROM data.
//
// Two layers:
//  - the digit layer (prefix mqd): functions on caller-supplied arrays of 32-bit
//    digits of an explicit length n, least significant digit first; they allocate
//    at most temporary work space;
//  - the number layer (prefix mq): self-sizing MqNumber records.
//
// Only part of the package runs in the library (creation, release, resizing,
// octet and hexadecimal conversion, modular exponentiation and what it uses);
// the rest completes it as a general-purpose package and is exercised by tests.
//
// Every digit array that is released, and every temporary, is wiped with
// explicit_bzero first. An allocation failure is passed to the error hook and the
// operation fails with MQ_ERR_ALLOC: nothing goes on without its buffer.
//
// Concurrency: numbers belong to their caller; nothing on the arithmetic path
// shares state. The random members use the process-wide rand(), seeded once.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Morvak {

using MqDigit = uint32_t;

// Status codes: 0 success, negative failure.
constexpr int MQ_OK = 0;
constexpr int MQ_ERR_DIVIDE_BY_ZERO = -1;
constexpr int MQ_ERR_ALLOC = -2;
constexpr int MQ_ERR_ARGUMENT = -3;
constexpr int MQ_ERR_BUFFER = -4;

// The version the package reports.
constexpr int MQ_VERSION = 2202;
int mqVersion();

// Receives the text of an allocation failure ("mqNew: Failed to calloc memory.",
// "mq_resize: Failed to realloc memory." and the like). The default does nothing.
using MqErrorHook = void (*)(const char* text);

// Test seams: replace the error hook and the allocator (null restores the default).
// The allocator's release function receives the block after it was wiped.
struct MqAllocator {
    void* (*allocate)(size_t bytes); // zero-filled block or null
    void (*release)(void* block, size_t bytes);
};
void mqSetErrorHookForTest(MqErrorHook hook);
void mqSetAllocatorForTest(const MqAllocator* allocator);

// ---- digit layer -------------------------------------------------------------

// Wipes a digit array so that the store is not optimised away.
void mqdWipe(MqDigit* a, uint64_t n);
// A zero-filled array of n digits from the allocator (the hook hears of a failure),
// and its release (wipe, then free). Null is allowed in mqdFree.
MqDigit* mqdAlloc(uint64_t n);
void mqdFree(MqDigit* a, uint64_t n);

void mqdCopy(MqDigit* a, const MqDigit* b, uint64_t n);
void mqdSetZero(MqDigit* a, uint64_t n);
void mqdSetDigit(MqDigit* a, MqDigit d, uint64_t n); // a := d
bool mqdIsZero(const MqDigit* a, uint64_t n);
bool mqdEqual(const MqDigit* a, const MqDigit* b, uint64_t n);
int mqdCompare(const MqDigit* a, const MqDigit* b, uint64_t n); // -1, 0, 1
int mqdCompareDigit(const MqDigit* a, MqDigit d, uint64_t n);   // -1, 0, 1
uint64_t mqdSigDigits(const MqDigit* a, uint64_t n);            // without zero digits at the top
uint64_t mqdBitLength(const MqDigit* a, uint64_t n);            // 0 for zero

MqDigit mqdAdd(MqDigit* w, const MqDigit* u, const MqDigit* v, uint64_t n); // returns carry
MqDigit mqdSub(MqDigit* w, const MqDigit* u, const MqDigit* v, uint64_t n); // returns borrow
MqDigit mqdAddDigit(MqDigit* w, const MqDigit* u, MqDigit d, uint64_t n);   // returns carry
MqDigit mqdSubDigit(MqDigit* w, const MqDigit* u, MqDigit d, uint64_t n);   // returns borrow
MqDigit mqdMulDigit(MqDigit* w, const MqDigit* u, MqDigit d, uint64_t n);   // returns the top digit
// 32 x 32 -> 64 bits as {high, low}, and {high, low} / d with high < d.
void mqdSpMultiply(MqDigit p[2], MqDigit x, MqDigit y);
MqDigit mqdSpDivide(MqDigit* q, const MqDigit u[2], MqDigit d); // returns the remainder

// w[0 .. 2n-1] := u * v; w must not overlap u or v.
void mqdMultiply(MqDigit* w, const MqDigit* u, const MqDigit* v, uint64_t n);
// w[0 .. 2n-1] := x^2, each cross product computed once and doubled.
void mqdSquare(MqDigit* w, const MqDigit* x, uint64_t n);

// a := b shifted by s bits (whole digits first, then bits); return the bits
// shifted out of the last bit step. a may equal b.
MqDigit mqdShiftLeft(MqDigit* a, const MqDigit* b, uint64_t s, uint64_t n);
MqDigit mqdShiftRight(MqDigit* a, const MqDigit* b, uint64_t s, uint64_t n);

// q := u / d; returns u mod d (d = 0: q := 0, returns 0).
MqDigit mqdShortDiv(MqDigit* q, const MqDigit* u, MqDigit d, uint64_t n);
MqDigit mqdModDigit(const MqDigit* u, MqDigit d, uint64_t n);
// q := u / v and r := u mod v (both nu digits, either may be null). v is
// normalised in place during the call and restored, so it must be writable and
// not shared. Returns MQ_OK, MQ_ERR_DIVIDE_BY_ZERO (q and r zero) or MQ_ERR_ALLOC.
int mqdDivide(MqDigit* q, MqDigit* r, const MqDigit* u, uint64_t nu, MqDigit* v, uint64_t nv);
// r (nv digits) := u (nu digits) mod v.
int mqdMod(MqDigit* r, const MqDigit* u, uint64_t nu, MqDigit* v, uint64_t nv);

// Big-endian bytes. SetOctets returns the digits converted; GetOctets writes exactly
// `size` bytes (the low-order ones, zero-filled on the left) and returns the
// value's length in bytes (at least 1).
uint64_t mqdSetOctets(MqDigit* a, uint64_t n, const uint8_t* bytes, uint64_t length);
uint64_t mqdGetOctets(uint8_t* bytes, uint64_t size, const MqDigit* a, uint64_t n);
// Hexadecimal text (other characters are skipped), accumulated big-endian first.
int mqdSetHex(MqDigit* a, uint64_t n, const char* text);
// Decimal text (other characters are skipped).
int mqdSetDecimal(MqDigit* a, uint64_t n, const char* text);
// Text into a caller buffer of `size` characters; MQ_ERR_BUFFER when it does not fit.
int mqdToHex(char* text, size_t size, const MqDigit* a, uint64_t n);
int mqdToDecimal(char* text, size_t size, const MqDigit* a, uint64_t n);
// Characters (terminator included) that the conversions may need for n digits.
size_t mqdHexSize(uint64_t n);
size_t mqdDecimalSize(uint64_t n);

// Bits.
void mqdSetBit(MqDigit* a, uint64_t bit, uint64_t n);
void mqdClearBit(MqDigit* a, uint64_t bit, uint64_t n);
bool mqdGetBit(const MqDigit* a, uint64_t bit, uint64_t n);
void mqdAnd(MqDigit* w, const MqDigit* u, const MqDigit* v, uint64_t n);
void mqdOr(MqDigit* w, const MqDigit* u, const MqDigit* v, uint64_t n);
void mqdXor(MqDigit* w, const MqDigit* u, const MqDigit* v, uint64_t n);
void mqdNot(MqDigit* w, const MqDigit* u, uint64_t n);
// Two's complement over n digits.
bool mqdIsNegative(const MqDigit* a, uint64_t n);
void mqdNegate(MqDigit* w, const MqDigit* u, uint64_t n);
void mqdAbs(MqDigit* w, const MqDigit* u, uint64_t n);

// Number theory (n-digit operands; m must be writable as for mqdDivide).
int mqdModMult(MqDigit* w, const MqDigit* u, const MqDigit* v, MqDigit* m, uint64_t n);
// w := u^-1 mod m; MQ_ERR_ARGUMENT when no inverse exists.
int mqdModInv(MqDigit* w, const MqDigit* u, const MqDigit* m, uint64_t n);
int mqdGcd(MqDigit* g, const MqDigit* u, const MqDigit* v, uint64_t n);
int mqdSqrt(MqDigit* s, const MqDigit* x, uint64_t n); // floor(sqrt(x))
// Jacobi symbol (a/m) into *symbol (-1, 0, 1); MQ_ERR_ARGUMENT for an even m.
int mqdJacobi(const MqDigit* a, const MqDigit* m, uint64_t n, int* symbol);
// Rabin-Miller with `rounds` random bases; 1 probably prime, 0 composite, < 0 error.
int mqdRabinMiller(const MqDigit* w, uint64_t n, unsigned rounds);
// Small values are looked up among the odd primes up to 997, larger ones are tried
// by those primes first and then by Rabin-Miller.
int mqdIsPrime(const MqDigit* w, uint64_t n, unsigned rounds);
// The 167 odd primes from 3 to 997.
extern const MqDigit kMqSmallPrimes[167];

// y := x^e mod m over n-digit arrays (m must be writable and not zero).
int mqdModExp(MqDigit* y, const MqDigit* x, const MqDigit* e, MqDigit* m, uint64_t n);
// The same with the left-to-right binary method regardless of the exponent length
// (for comparing the two methods).
int mqdModExpBinary(MqDigit* y, const MqDigit* x, const MqDigit* e, MqDigit* m, uint64_t n);
// Window width the sliding-window method uses for an exponent of `bits` bits.
unsigned mqdWindowWidth(uint64_t bits);

// A value in [lower, upper] from rand(), seeded once per process.
MqDigit mqdRandomDigit(MqDigit lower, MqDigit upper);
// Digit groups "%08x " from the most significant digit, to standard output.
void mqdPrint(const MqDigit* a, uint64_t n);

// ---- number layer ------------------------------------------------------------

// Invariants: used <= allocated; allocated >= 1; digits from used on are zero
// after an operation; after arithmetic, used has no zero digit at the top.
struct MqNumber {
    MqDigit* digits;
    uint64_t used;
    uint64_t allocated;
};

// A new number 0 (null on allocation failure, after the hook heard of it).
MqNumber* mqNew();
// Wipes and frees; *number := null. Null and a null *number are allowed.
void mqFree(MqNumber** number);
// At least n digits allocated; the digits from used to n zero; used unchanged.
int mq_resize(MqNumber* a, uint64_t n);

// Conversions.
int mqSetOctets(MqNumber* a, const uint8_t* bytes, uint64_t length, uint64_t* digits = nullptr);
uint64_t mqGetOctets(const MqNumber* a, uint8_t* buffer, uint64_t size);
int mqSetHex(MqNumber* a, const char* text);
int mqSetDecimal(MqNumber* a, const char* text);
int mqGetHex(const MqNumber* a, char* text, size_t size);
int mqGetDecimal(const MqNumber* a, char* text, size_t size);
int mqSetDigit(MqNumber* a, MqDigit d);
// Flags for mqPrint.
constexpr int MQ_PRINT_BREAK_LINES = 1; // a line break after every 8 digits
constexpr int MQ_PRINT_NO_LEADING_ZEROS = 2;
void mqPrint(const MqNumber* a, int flags);

// Queries.
uint64_t mqBitLength(const MqNumber* a);
uint64_t mqSigDigits(const MqNumber* a);
bool mqIsZero(const MqNumber* a);
bool mqIsEven(const MqNumber* a);
bool mqIsOdd(const MqNumber* a);
bool mqEqual(const MqNumber* a, const MqNumber* b);
int mqCompare(const MqNumber* a, const MqNumber* b);
int mqCompareDigit(const MqNumber* a, MqDigit d);

// Assignment.
int mqCopy(MqNumber* a, const MqNumber* b);
int mqSetZero(MqNumber* a);

// Arithmetic. The _s forms work on a temporary so that the result may be one of the
// operands; here the plain forms accept such aliasing too (they are the same code),
// so a caller mixing them up gets the right result. mqSubtract gives (u - v) modulo
// 2^(32 n) for n the larger digit count and returns 1 when u < v.
int mqAdd(MqNumber* w, const MqNumber* u, const MqNumber* v);
int mqAdd_s(MqNumber* w, const MqNumber* u, const MqNumber* v);
int mqSubtract(MqNumber* w, const MqNumber* u, const MqNumber* v);
int mqSubtract_s(MqNumber* w, const MqNumber* u, const MqNumber* v);
int mqAddDigit(MqNumber* w, const MqNumber* u, MqDigit d);
int mqSubtractDigit(MqNumber* w, const MqNumber* u, MqDigit d);
int mqIncrement(MqNumber* a);
int mqDecrement(MqNumber* a);
int mqMultiply(MqNumber* w, const MqNumber* u, const MqNumber* v);
int mqMultiply_s(MqNumber* w, const MqNumber* u, const MqNumber* v);
int mqMultiplyDigit(MqNumber* w, const MqNumber* u, MqDigit d);
int mqSquare(MqNumber* w, const MqNumber* x);
int mqSquare_s(MqNumber* w, const MqNumber* x);
// q and r may each be null. The divisor is used in place and restored.
int mqDivide(MqNumber* q, MqNumber* r, const MqNumber* u, const MqNumber* v);
int mqDivide_s(MqNumber* q, MqNumber* r, const MqNumber* u, const MqNumber* v);
int mqDivideDigit(MqNumber* q, MqNumber* r, const MqNumber* u, MqDigit d);
int mqMod(MqNumber* r, const MqNumber* u, const MqNumber* v);
int mqMod_s(MqNumber* r, const MqNumber* u, const MqNumber* v);
MqDigit mqModDigit(const MqNumber* u, MqDigit d);
int mqSqrt(MqNumber* s, const MqNumber* x);

// Bits.
int mqSetBit(MqNumber* a, uint64_t bit);
int mqClearBit(MqNumber* a, uint64_t bit);
bool mqGetBit(const MqNumber* a, uint64_t bit);
int mqShiftLeft(MqNumber* a, const MqNumber* b, uint64_t s);
int mqShiftRight(MqNumber* a, const MqNumber* b, uint64_t s);
int mqAnd(MqNumber* w, const MqNumber* u, const MqNumber* v);
int mqOr(MqNumber* w, const MqNumber* u, const MqNumber* v);
int mqXor(MqNumber* w, const MqNumber* u, const MqNumber* v);
// Complement over the number's used digits.
int mqNot(MqNumber* w, const MqNumber* u);
// a := a mod 2^n.
int mqModPowerOf2(MqNumber* a, uint64_t n);

// Modular arithmetic and number theory.
int mqModMult(MqNumber* w, const MqNumber* u, const MqNumber* v, const MqNumber* m);
int mqModInv(MqNumber* w, const MqNumber* u, const MqNumber* m);
int mqGcd(MqNumber* g, const MqNumber* u, const MqNumber* v);
int mqJacobi(const MqNumber* a, const MqNumber* m, int* symbol);
int mqIsPrime(const MqNumber* w, unsigned rounds);
int mqRabinMiller(const MqNumber* w, unsigned rounds);
// y := x^e mod m; operands keep their value. Returns MQ_OK or a failure.
int mqModExp(MqNumber* y, MqNumber* x, MqNumber* e, MqNumber* m);

// Random numbers.
// A number of 1 to n digits from rand(), the top digit masked to a random bit count.
int mqRandom(MqNumber* a, uint64_t n);
// Fills `count` bytes; returns 0 on success.
using MqRandomGenerator = int (*)(uint8_t* bytes, size_t count, const uint8_t* seed, size_t seedLength);
// a := n random bits from the generator.
int mqRandomBits(MqNumber* a, uint64_t n, MqRandomGenerator generator, const uint8_t* seed,
                 size_t seedLength);
// A random prime of n bits: 0 found, 1 not found, < 0 failure.
int mqRandomPrime(MqNumber* p, uint64_t n, unsigned rounds, MqRandomGenerator generator, const uint8_t* seed,
                  size_t seedLength);

} // namespace Morvak
