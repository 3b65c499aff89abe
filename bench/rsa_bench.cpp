// Decoding a 4,087-byte EEPROM block (a 15-byte first RSA block and 127 blocks of 32
// bytes: 128 exponentiations with 65537 on 256-bit numbers) beside GMP's mpz_powm on the
// same 128 operands; and the sliding-window method beside the binary method on them.
#include "run_with_reporter.h"

#include "eepromfixtures.h"
#include "usb/crypto/mq.h"
#include "usb/crypto/rsa.h"
#include "usb/eepromblock.h"

#include <gmp.h>

#include <random>
#include <stdexcept>
#include <string>
#include <vector>

using namespace Morvak;

namespace {

// Compares three ways of raising the same 128 blocks to the public exponent: the full RSA decode,
// GMP, and the digit-layer routines with and without a window. The benchmarks draw on one shared
// operand set, built on first use and before their timed loops. Each iteration covers the whole
// set, so times per iteration compare directly, and the reporter turns them into ratios once the
// runs are over.
constexpr size_t kBlocks = 128;
constexpr size_t kK = 32;

struct Operands {
    std::vector<uint8_t> cipher; // 4,079 bytes: the block without its 8-byte header
    // The same bytes as cipher, cut at the block boundaries: 15 + 127 * 32 = 4,079.
    std::vector<std::vector<uint8_t>> blocks;
};

// The library's own encoder cannot make a short first block, so one is searched: a
// 15-byte value whose public image is a type-2 block. The other 127 blocks come from
// the fixture encoder.
const Operands& operands()
{
    // A function-local static runs the search once per process; later calls return the same
    // operands.
    static const Operands ops = [] {
        Operands o;
        RSA key(kEepromKeyModulusHex, kEepromKeyExponentHex);
        // The fixed seed makes the search try the same candidates, and so settle on the same first
        // block, in every run.
        std::mt19937_64 rng(2024);
        std::vector<uint8_t> first;
        while (first.empty()) {
            std::vector<uint8_t> candidate(15);
            for (auto& b : candidate)
                b = static_cast<uint8_t>(rng());
            // Setting the top bit keeps the leading byte non-zero, so the value really occupies
            // all 15 bytes.
            candidate[0] |= 0x80;
            uint8_t out[21];
            // Set again for each candidate because decryptBlock receives its address and may
            // change it.
            uint32_t outLength = sizeof out;
            // Failure is the usual outcome here: a type-2 block must start with the bytes 00 02,
            // which a random image rarely does, so expect tens of thousands of tries.
            if (key.decryptBlock(candidate.data(), 15, out, &outLength))
                first = candidate;
        }
        // 21 bytes is the most a 32-byte block carries after the 11 bytes of type-2 overhead, so
        // this text fills exactly 127 blocks.
        std::vector<uint8_t> plain(127 * 21, 0x5A);
        const auto rest = Fixtures::encryptForEeprom(plain.data(), static_cast<uint32_t>(plain.size()), 7);
        // The slicing below relies on this length: the last block ends at 127 * 32 = 4,064.
        if (rest.size() != 127 * kK)
            throw std::runtime_error("fixture encoding failed");
        o.cipher = first;
        o.cipher.insert(o.cipher.end(), rest.begin(), rest.end());
        o.blocks.push_back(first);
        for (size_t b = 0; b < 127; ++b)
            o.blocks.emplace_back(rest.begin() + static_cast<long>(b * kK),
                                  rest.begin() + static_cast<long>((b + 1) * kK));
        return o;
    }();
    return ops;
}

void BM_RsaBlockDecode(benchmark::State& state)
{
    const Operands& o = operands();
    std::vector<uint8_t> out(o.cipher.size());
    for (auto _ : state) {
        // Built inside the loop, so setting up the key from its hex strings is part of the
        // measured time; BM_GmpPowm parses its numbers before the loop.
        RSA key(kEepromKeyModulusHex, kEepromKeyExponentHex);
        int outLength = static_cast<int>(out.size());
        if (!key.decrypt(o.cipher.data(), static_cast<uint32_t>(o.cipher.size()), out.data(), &outLength)) {
            // A run marked as failed is not recorded by CollectingReporter, so the summary then
            // leaves out the comparison with GMP.
            state.SkipWithError("decode failed");
            break;
        }
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kBlocks));
}

void BM_GmpPowm(benchmark::State& state)
{
    const Operands& o = operands();
    mpz_t m, e, y;
    mpz_init_set_str(m, kEepromKeyModulusHex, 16);
    mpz_init_set_str(e, kEepromKeyExponentHex, 16);
    mpz_init(y);
    // mpz_t is an array type and cannot be assigned, so the vector gets its final size here and
    // each element is initialised in place.
    std::vector<mpz_t> x(kBlocks);
    for (size_t b = 0; b < kBlocks; ++b) {
        mpz_init(x[b]);
        // Reads the bytes most significant first, one byte per word, with no unused bits; the
        // first block becomes a 120-bit number.
        mpz_import(x[b], o.blocks[b].size(), 1, 1, 1, 0, o.blocks[b].data());
    }
    for (auto _ : state) {
        for (size_t b = 0; b < kBlocks; ++b)
            mpz_powm(y, x[b], e, m);
        benchmark::DoNotOptimize(y);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kBlocks));
    for (auto& v : x)
        mpz_clear(v);
    mpz_clear(m);
    mpz_clear(e);
    mpz_clear(y);
}

// The digit-layer exponentiation alone on the same operands, by either method.
template <bool Window>
void BM_ModExpMethod(benchmark::State& state)
{
    const Operands& o = operands();
    constexpr uint64_t n = 8;
    std::vector<MqDigit> m(n), e(n), y(n);
    mqdSetHex(m.data(), n, kEepromKeyModulusHex);
    mqdSetHex(e.data(), n, kEepromKeyExponentHex);
    std::vector<std::vector<MqDigit>> x(kBlocks, std::vector<MqDigit>(n));
    // Converting the octets to digits happens before timing, so the loop holds the exponentiations
    // alone.
    for (size_t b = 0; b < kBlocks; ++b)
        mqdSetOctets(x[b].data(), n, o.blocks[b].data(), o.blocks[b].size());
    for (auto _ : state) {
        for (size_t b = 0; b < kBlocks; ++b) {
            // Window is a template constant, so each instantiation uses just one of the two
            // methods.
            if (Window)
                mqdModExp(y.data(), x[b].data(), e.data(), m.data(), n);
            else
                mqdModExpBinary(y.data(), x[b].data(), e.data(), m.data(), n);
        }
        benchmark::DoNotOptimize(y.data());
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kBlocks));
}

class TargetReporter : public CollectingReporter {
    void printSummary() override
    {
        // Every figure is this thread's arithmetic alone: CPU time, which load does not add to.
        const double ours = cpuSecondsPerIteration("BM_RsaBlockDecode");
        // These lookups need the exact registered names. A benchmark that was filtered out yields
        // 0, and the checks below then skip its lines.
        const double gmp = cpuSecondsPerIteration("BM_GmpPowm");
        const double window = cpuSecondsPerIteration("BM_ModExpMethod<true>");
        const double binary = cpuSecondsPerIteration("BM_ModExpMethod<false>");
        if (ours > 0 && gmp > 0) {
            // Above 1 would mean faster than GMP. With 40 us here and 10 us for GMP the ratio is
            // 0.25, which meets the goal; 0.2 allows five times GMP's time.
            const double ratio = gmp / ours;
            std::printf("\n4,087-byte block decode: %.1f us; GMP mpz_powm on the same 128 operands: %.1f us; "
                        "speed relative to GMP %.2f (goal 0.2)\n",
                        ours * 1e6, gmp * 1e6, ratio);
            printTarget("RSA block decode vs GMP", ratio >= 0.2, ratio);
        }
        if (window > 0 && binary > 0)
            std::printf("Exponentiation of the 128 blocks: sliding window (w = 2) %.1f us, binary %.1f us, "
                        "window / binary %.2f\n",
                        window * 1e6, binary * 1e6, window / binary);
    }
};

} // namespace

BENCHMARK(BM_RsaBlockDecode);
BENCHMARK(BM_GmpPowm);
// The template argument becomes part of the name, as in BM_ModExpMethod<true>; options such as a
// minimum time would add a suffix and break the reporter's lookup.
BENCHMARK_TEMPLATE(BM_ModExpMethod, true);
BENCHMARK_TEMPLATE(BM_ModExpMethod, false);

int main(int argc, char** argv)
{
    return runWithReporter<TargetReporter>(argc, argv);
}
