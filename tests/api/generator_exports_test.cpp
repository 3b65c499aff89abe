// Generator exports where a test needs the instrument's insides: a twin that changes lengths,
// and many host threads at once.
#include "api/librarycontext.h"
#include "core/runtime/handlelist.h"
#include "instruments/generator.h"

#include "libmorvakhw.h"

#include <gtest/gtest.h>

#include <cmath>
#include <thread>
#include <vector>

#include "fake_hardware.h"

using namespace Morvak;
using Fakes::FakeHardwareGenerator;

namespace {

// Each test runs between one init and one fini, so open() finds a context and handles are closed
// before TearDown drops it.
class GeneratorExports : public ::testing::Test {
protected:
    void SetUp() override { morvak_hw_init(); }
    void TearDown() override { morvak_hw_fini(); }

    // Enters the generator straight into the context's handle list, without a device list entry. A
    // test can keep its own pointer to the hardware and adjust it beforehand.
    uint32_t open(std::shared_ptr<FakeHardwareGenerator> hardware)
    {
        return getLibraryContext()->getHandleList()->add(Generator::create(std::move(hardware)));
    }
    uint32_t open() { return open(FakeHardwareGenerator::create(Fakes::fakeGeneratorCapabilities())); }
};

TEST_F(GeneratorExports, LengthTheInstrumentChangesIsReportedAsModified)
{
    struct MultipleOfFour : AbstractHardwareGeneratorVerify {
        using AbstractHardwareGeneratorVerify::AbstractHardwareGeneratorVerify;
        // Integer division rounds up to a multiple of four: 5 gives (5 + 3) / 4 * 4 = 8, while 4
        // stays 4.
        uint64_t verifyDataLength(uint64_t length, int32_t) const override { return (length + 3) / 4 * 4; }
    };
    auto hardware = FakeHardwareGenerator::create(Fakes::fakeGeneratorCapabilities());
    hardware->setVerify(std::make_shared<MultipleOfFour>(&hardware->capabilities()));
    const uint32_t h = open(hardware);
    morvak_hw_generator_set_signal_type(h, MORVAK_HW_ST_ARBITRARY);

    const float wave[] = {0, 1, -1, 0.5f, 0.25f};
    morvak_hw_generator_set_data(h, wave, 5);
    EXPECT_EQ(morvak_hw_get_last_status(), MORVAK_HW_STATUS_VALUE_MODIFIED);
    EXPECT_EQ(morvak_hw_generator_get_data_length(h), 8u);
    // Four samples already fit, so the length is kept and the status must return to SUCCESS; the
    // earlier VALUE_MODIFIED may not linger.
    morvak_hw_generator_set_data(h, wave, 4);
    EXPECT_EQ(morvak_hw_get_last_status(), MORVAK_HW_STATUS_SUCCESS);
    EXPECT_EQ(morvak_hw_generator_verify_data_length(h, 5), 8u);
    EXPECT_EQ(morvak_hw_get_last_status(), MORVAK_HW_STATUS_VALUE_MODIFIED);
    // A length the instrument changes when clearing is no request of the host: no status.
    morvak_hw_generator_set_data(h, nullptr, 0);
    EXPECT_EQ(morvak_hw_get_last_status(), MORVAK_HW_STATUS_SUCCESS);
    EXPECT_EQ(morvak_hw_generator_get_data_length(h), 4u);
    morvak_hw_object_close(h);
}

TEST_F(GeneratorExports, ThrowingInstrumentGivesUnsuccessfulAndTheFailureValue)
{
    struct ThrowingHook : FakeHardwareGenerator {
        using FakeHardwareGenerator::FakeHardwareGenerator;
        void setAmplitude(const GeneratorSettings&) override { throw std::runtime_error("device gone"); }
    };
    auto hardware = makeHardware<ThrowingHook>(Fakes::fakeHardwareInfo());
    // makeHardware passes on only the hardware info here, so the capabilities are filled in before
    // open() hands the hardware to Generator::create.
    hardware->capabilities() = Fakes::fakeGeneratorCapabilities();
    const uint32_t h = open(hardware);
    morvak_hw_generator_set_output_enable(h, 1);
    // The exception must end inside the export: the host gets 0.0, not the 2.0 it asked for, and
    // reads the failure from the status.
    EXPECT_EQ(morvak_hw_generator_set_amplitude(h, 2.0), 0.0);
    EXPECT_EQ(morvak_hw_get_last_status(), MORVAK_HW_STATUS_UNSUCCESSFUL);
    morvak_hw_object_close(h);
}

// Hostile arguments from many threads at once: each thread its own generator for the setters,
// all of them one shared generator for the state calls. Nothing crashes, every status is one the
// call may give.
TEST_F(GeneratorExports, ManyThreadsWithHostileArguments)
{
    const uint32_t shared = open();
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([this, shared] {
            // A generator of its own keeps the values expected below independent of what the other
            // threads set.
            const uint32_t h = open();
            const double nan = std::nan("");
            const float samples[] = {0, 1, std::nanf("")};
            double out[3];
            for (int i = 0; i < 200; ++i) {
                EXPECT_EQ(morvak_hw_generator_set_frequency(h, nan), 1000.0);
                // The status is read right after each call while seven other threads make calls
                // too, so these checks hold only if one thread's status is not overwritten by
                // another's.
                EXPECT_EQ(morvak_hw_get_last_status(), MORVAK_HW_STATUS_INVALID_VALUE);
                // 1e300 is huge but finite, so it is clipped to the range, whereas NaN above has
                // no nearest valid value and is refused, leaving 1000.0 in place.
                morvak_hw_generator_set_amplitude(h, 1e300);
                EXPECT_EQ(morvak_hw_get_last_status(), MORVAK_HW_STATUS_VALUE_CLIPPED);
                morvak_hw_generator_get_amplitude_min_max_ex(h, 0xFFFFFFFF, nullptr, nullptr);
                EXPECT_EQ(morvak_hw_get_last_status(), MORVAK_HW_STATUS_INVALID_VALUE);
                // With room for 0 values the call still returns the full count of 3, so a host can
                // ask for the size first.
                EXPECT_EQ(morvak_hw_generator_get_amplitude_ranges(h, out, 0), 3u);
                morvak_hw_generator_set_data_ex(h, samples, 3, MORVAK_HW_ST_ARBITRARY);
                EXPECT_EQ(morvak_hw_get_last_status(), MORVAK_HW_STATUS_INVALID_VALUE);
                // Null data is refused here because the length is 7; null with length 0 is the
                // valid way to clear.
                morvak_hw_generator_set_data_raw(h, nullptr, 7);
                EXPECT_EQ(morvak_hw_get_last_status(), MORVAK_HW_STATUS_INVALID_VALUE);
                // Handles count up from 1 in a fresh context and only nine are opened here, so h +
                // 1000 belongs to no object.
                EXPECT_EQ(morvak_hw_generator_get_frequency(h + 1000), 0.0);
                EXPECT_EQ(morvak_hw_get_last_status(), MORVAK_HW_STATUS_INVALID_HANDLE);

                EXPECT_TRUE(morvak_hw_generator_start(shared));
                const uint32_t status = morvak_hw_generator_get_status(shared);
                // Another thread may stop the shared generator between this thread's start and its
                // query, so both 0 and 1 are right.
                EXPECT_TRUE(status == 0 || status == 1) << status;
                morvak_hw_generator_is_running(shared);
                EXPECT_TRUE(morvak_hw_generator_stop(shared));
            }
            morvak_hw_object_close(h);
        });
    }
    for (auto& thread : threads)
        thread.join();
    // Every start is followed by a stop from the same thread, so after the joins the last state
    // call was a stop, whatever the interleaving.
    EXPECT_FALSE(morvak_hw_generator_is_running(shared));
    morvak_hw_object_close(shared);
}

} // namespace
