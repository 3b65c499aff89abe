// The demo-channel exports and morvak_hw_oscilloscope_is_demo over a demo device and over an
// oscilloscope on fake hardware, as one table of calls in order (rows build on earlier rows).
#include "fake_device_item.h"
#include "libmorvakhw.h"
#include "special_values.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

namespace {

using testvalues::NaN;
// Positive infinity passes a plain lower-bound comparison, so the "amplitude inf" row is refused
// only if the setter also tests that the value is finite. The offset may be negative, as -40
// shows, so its row uses -INF.
constexpr double INF = std::numeric_limits<double>::infinity();
// Signal numbers as they cross the C interface. A new demo device reports SINE on channel 0 and
// SQUARE on channel 1; NONE is the flat signal that the later rows switch to.
constexpr int32_t NONE = 0, SINE = 1, SQUARE = 3;

// One call with both of its expected outcomes. Results are held as double so that flags, signal
// numbers and real values share one column; a 32-bit integer such as 123456 converts to double
// exactly.
struct Row {
    // Printed with a failed check, since the loop checks every row at the same source line.
    const char* what;
    // Runs when the loop reaches the row, not when the table is built. The lambdas capture by
    // reference, so the table must not outlive the test body.
    std::function<double()> call;
    // Refused calls are expected to return 0, but 0 is also a proper answer, as for "noise off".
    // Only the status tells the two apart.
    double result;
    int32_t status;
};

// Holds three kinds of handle for the rows: a demo oscilloscope, the generator of the same device
// as a handle of the wrong type, and an oscilloscope of the right type whose hardware is not
// simulated.
class DemoChannelExports : public ::testing::Test {
protected:
    // A failed ASSERT leaves this function early; GoogleTest then skips the test body but still
    // runs TearDown.
    void SetUp() override
    {
        morvak_hw_init();
        // Product 13 has two channels and a generator, and the rows need both: channels 0 and 1
        // answer, channel 2 is the first one past the count, and the generator supplies the
        // wrong-type handle.
        const uint32_t serial = morvak_hw_devicelist_create_demo_device(13);
        ASSERT_NE(serial, 0u);
        item = morvak_hw_devicelist_get_item_by_serial_number(serial);
        demo = morvak_hw_devicelistitem_open_oscilloscope(item);
        generator = morvak_hw_devicelistitem_open_generator(item);
        ASSERT_NE(demo, 0u);
        ASSERT_NE(generator, 0u);
        // The first demo device of a fresh library gets serial number 1, so 777 does not clash
        // with it in the lookup below.
        ASSERT_EQ(morvak_test_add_fake_item(777, 1, 0), 1u);
        fakeItem = morvak_hw_devicelist_get_item_by_serial_number(777);
        fake = morvak_hw_devicelistitem_open_oscilloscope(fakeItem);
        ASSERT_NE(fake, 0u);
    }
    void TearDown() override
    {
        // Closes in the reverse order of opening, so the opened instruments go before the list
        // items they came from. After an early exit from SetUp the handles not yet opened are
        // still 0.
        for (uint32_t handle : {fake, fakeItem, generator, demo, item})
            morvak_hw_object_close(handle);
        // Comes last because the handles above belong to the running library.
        morvak_hw_fini();
    }

    uint32_t item = 0, demo = 0, generator = 0, fakeItem = 0, fake = 0;
};

// The rows share one device, so their order is part of the test. Amplitude 2.5 is stored, then -1,
// NaN and infinity are refused, and the next read must still give 2.5. Offset -40 is set early and
// read near the end, after the signal has gone from sine to 123456, to flat and back to sine, so
// it must survive those changes.
TEST_F(DemoChannelExports, CaseTable)
{
    const uint32_t h = demo;
    // Some neighbouring rows fix the order of checks or a rule by contrast. On the flat signal,
    // frequency 1e3 gives NOT_SUPPORTED but -1 gives INVALID_VALUE, so the value is judged before
    // the signal. Symmetry 0.333333333 is kept whole on the sine of channel 0, but becomes 0.33333
    // with VALUE_MODIFIED on the square of channel 1.
    const Row rows[] = {
        {"is demo", [&] { return double(morvak_hw_oscilloscope_is_demo(h)); }, 1, MORVAK_HW_STATUS_SUCCESS},
        {"is demo: fake hardware", [&] { return double(morvak_hw_oscilloscope_is_demo(fake)); }, 0,
         MORVAK_HW_STATUS_SUCCESS},
        {"is demo: generator handle", [&] { return double(morvak_hw_oscilloscope_is_demo(generator)); }, 0,
         MORVAK_HW_STATUS_INVALID_HANDLE},
        {"is demo: handle 0", [] { return double(morvak_hw_oscilloscope_is_demo(0)); }, 0,
         MORVAK_HW_STATUS_INVALID_HANDLE},

        // The frame: handle, channel, simulated instrument.
        {"signal ch1", [&] { return double(morvak_hw_oscilloscope_channel_demo_get_signal(h, 0)); }, SINE,
         MORVAK_HW_STATUS_SUCCESS},
        {"signal ch2", [&] { return double(morvak_hw_oscilloscope_channel_demo_get_signal(h, 1)); }, SQUARE,
         MORVAK_HW_STATUS_SUCCESS},
        {"channel past the count",
         [&] { return double(morvak_hw_oscilloscope_channel_demo_get_signal(h, 2)); }, 0,
         MORVAK_HW_STATUS_INVALID_CHANNEL},
        {"not simulated", [&] { return double(morvak_hw_oscilloscope_channel_demo_get_signal(fake, 0)); }, 0,
         MORVAK_HW_STATUS_NOT_SUPPORTED},
        {"not simulated: setter",
         [&] { return morvak_hw_oscilloscope_channel_demo_set_amplitude(fake, 0, 1.0); }, 0,
         MORVAK_HW_STATUS_NOT_SUPPORTED},
        {"not simulated: has", [&] { return double(morvak_hw_oscilloscope_channel_demo_has_phase(fake, 0)); },
         0, MORVAK_HW_STATUS_NOT_SUPPORTED},
        {"handle 0", [] { return morvak_hw_oscilloscope_channel_demo_get_amplitude(0, 0); }, 0,
         MORVAK_HW_STATUS_INVALID_HANDLE},
        {"generator handle", [&] { return morvak_hw_oscilloscope_channel_demo_get_amplitude(generator, 0); },
         0, MORVAK_HW_STATUS_INVALID_HANDLE},

        // Amplitude: not below 0, finite; stored otherwise is INVALID_VALUE.
        {"amplitude", [&] { return morvak_hw_oscilloscope_channel_demo_set_amplitude(h, 0, 2.5); }, 2.5,
         MORVAK_HW_STATUS_SUCCESS},
        {"amplitude read", [&] { return morvak_hw_oscilloscope_channel_demo_get_amplitude(h, 0); }, 2.5,
         MORVAK_HW_STATUS_SUCCESS},
        {"amplitude -1", [&] { return morvak_hw_oscilloscope_channel_demo_set_amplitude(h, 0, -1.0); }, 0,
         MORVAK_HW_STATUS_INVALID_VALUE},
        {"amplitude NaN", [&] { return morvak_hw_oscilloscope_channel_demo_set_amplitude(h, 0, NaN); }, 0,
         MORVAK_HW_STATUS_INVALID_VALUE},
        {"amplitude inf", [&] { return morvak_hw_oscilloscope_channel_demo_set_amplitude(h, 0, INF); }, 0,
         MORVAK_HW_STATUS_INVALID_VALUE},
        {"amplitude kept", [&] { return morvak_hw_oscilloscope_channel_demo_get_amplitude(h, 0); }, 2.5,
         MORVAK_HW_STATUS_SUCCESS},

        {"frequency", [&] { return morvak_hw_oscilloscope_channel_demo_set_frequency(h, 0, 5e3); }, 5e3,
         MORVAK_HW_STATUS_SUCCESS},
        {"frequency 0", [&] { return morvak_hw_oscilloscope_channel_demo_set_frequency(h, 0, 0.0); }, 0,
         MORVAK_HW_STATUS_INVALID_VALUE},
        {"frequency NaN", [&] { return morvak_hw_oscilloscope_channel_demo_set_frequency(h, 0, NaN); }, 0,
         MORVAK_HW_STATUS_INVALID_VALUE},
        {"frequency kept", [&] { return morvak_hw_oscilloscope_channel_demo_get_frequency(h, 0); }, 5e3,
         MORVAK_HW_STATUS_SUCCESS},

        {"offset", [&] { return morvak_hw_oscilloscope_channel_demo_set_offset(h, 0, -40.0); }, -40.0,
         MORVAK_HW_STATUS_SUCCESS},
        {"offset NaN", [&] { return morvak_hw_oscilloscope_channel_demo_set_offset(h, 0, NaN); }, 0,
         MORVAK_HW_STATUS_INVALID_VALUE},
        {"offset -inf", [&] { return morvak_hw_oscilloscope_channel_demo_set_offset(h, 0, -INF); }, 0,
         MORVAK_HW_STATUS_INVALID_VALUE},

        // Symmetry and phase: within [0, 1]; rounding is VALUE_MODIFIED.
        {"symmetry on a sine",
         [&] { return morvak_hw_oscilloscope_channel_demo_set_symmetry(h, 0, 0.333333333); }, 0.333333333,
         MORVAK_HW_STATUS_SUCCESS},
        {"symmetry on a square",
         [&] { return morvak_hw_oscilloscope_channel_demo_set_symmetry(h, 1, 0.333333333); }, 0.33333,
         MORVAK_HW_STATUS_VALUE_MODIFIED},
        {"symmetry 1.5", [&] { return morvak_hw_oscilloscope_channel_demo_set_symmetry(h, 0, 1.5); }, 0,
         MORVAK_HW_STATUS_INVALID_VALUE},
        {"symmetry NaN", [&] { return morvak_hw_oscilloscope_channel_demo_set_symmetry(h, 0, NaN); }, 0,
         MORVAK_HW_STATUS_INVALID_VALUE},
        {"phase", [&] { return morvak_hw_oscilloscope_channel_demo_set_phase(h, 0, 0.25); }, 0.25,
         MORVAK_HW_STATUS_SUCCESS},
        {"phase -0.1", [&] { return morvak_hw_oscilloscope_channel_demo_set_phase(h, 0, -0.1); }, 0,
         MORVAK_HW_STATUS_INVALID_VALUE},
        {"phase read", [&] { return morvak_hw_oscilloscope_channel_demo_get_phase(h, 0); }, 0.25,
         MORVAK_HW_STATUS_SUCCESS},

        // Noise: any byte but 0 is true.
        {"noise off", [&] { return double(morvak_hw_oscilloscope_channel_demo_set_noise_enabled(h, 0, 0)); },
         0, MORVAK_HW_STATUS_SUCCESS},
        {"noise byte 2",
         [&] { return double(morvak_hw_oscilloscope_channel_demo_set_noise_enabled(h, 0, 2)); }, 1,
         MORVAK_HW_STATUS_SUCCESS},
        {"noise read", [&] { return double(morvak_hw_oscilloscope_channel_demo_get_noise_enabled(h, 0)); }, 1,
         MORVAK_HW_STATUS_SUCCESS},

        // Every number is stored; the flat signal has no frequency.
        {"unknown signal",
         [&] { return double(morvak_hw_oscilloscope_channel_demo_set_signal(h, 0, 123456)); }, 123456,
         MORVAK_HW_STATUS_SUCCESS},
        {"flat signal", [&] { return double(morvak_hw_oscilloscope_channel_demo_set_signal(h, 0, NONE)); },
         NONE, MORVAK_HW_STATUS_SUCCESS},
        {"flat: has frequency",
         [&] { return double(morvak_hw_oscilloscope_channel_demo_has_frequency(h, 0)); }, 0,
         MORVAK_HW_STATUS_SUCCESS},
        {"flat: frequency", [&] { return morvak_hw_oscilloscope_channel_demo_set_frequency(h, 0, 1e3); }, 0,
         MORVAK_HW_STATUS_NOT_SUPPORTED},
        {"flat: bad frequency first",
         [&] { return morvak_hw_oscilloscope_channel_demo_set_frequency(h, 0, -1); }, 0,
         MORVAK_HW_STATUS_INVALID_VALUE},
        {"sine: has amplitude",
         [&] {
             // Ends the flat signal set by an earlier row; the "sine" rows that follow rely on it.
             // The setter's own result is dropped, so this row checks only the answer of the call
             // after it.
             morvak_hw_oscilloscope_channel_demo_set_signal(h, 0, SINE);
             return double(morvak_hw_oscilloscope_channel_demo_has_amplitude(h, 0));
         },
         1, MORVAK_HW_STATUS_SUCCESS},
        {"sine: has symmetry", [&] { return double(morvak_hw_oscilloscope_channel_demo_has_symmetry(h, 0)); },
         1, MORVAK_HW_STATUS_SUCCESS},
        {"sine: has offset", [&] { return double(morvak_hw_oscilloscope_channel_demo_has_offset(h, 0)); }, 1,
         MORVAK_HW_STATUS_SUCCESS},
        {"sine: has noise",
         [&] { return double(morvak_hw_oscilloscope_channel_demo_has_noise_enabled(h, 0)); }, 1,
         MORVAK_HW_STATUS_SUCCESS},
        {"offset read", [&] { return morvak_hw_oscilloscope_channel_demo_get_offset(h, 0); }, -40.0,
         MORVAK_HW_STATUS_SUCCESS},
        {"symmetry read", [&] { return morvak_hw_oscilloscope_channel_demo_get_symmetry(h, 1); }, 0.33333,
         MORVAK_HW_STATUS_SUCCESS},
    };
    // The checks are EXPECT, so a failed row does not stop the table. As rows build on earlier
    // ones, look at the first failure before the later ones.
    for (const Row& row : rows) {
        // The result is stored first and the status read afterwards, with no other library call
        // between them that could replace the status.
        const double result = row.call();
        // Allows a few units in the last place, which matters for rounded values such as 0.33333.
        // A NaN result fails, because NaN equals nothing.
        EXPECT_DOUBLE_EQ(result, row.result) << row.what;
        EXPECT_EQ(morvak_hw_get_last_status(), row.status) << row.what;
    }
}

} // namespace
