// The oscilloscope family of the C interface, measurement part: start, stop, force trigger,
// state queries, the data getters (volts and raw words) and the Tenaxil probe test.
#include "api/oscilloscopeexports.h"
#include "core/runtime/exceptions.h"

#include "libmorvakhw.h"

#include <algorithm>
#include <exception>
#include <type_traits>

using namespace Morvak;
using namespace Morvak::OscilloscopeExports;

namespace {

// The data getters, float and raw; their refusals and statuses are stated once, at
// morvak_hw_oscilloscope_get_data in libmorvakhw.h. The start is judged together with the take,
// under the state mutex (Oscilloscope::takeDataReady).
template <class T>
uint64_t getDataCommon(uint32_t handle, T** buffers, uint16_t channelCount, uint64_t start, uint64_t length)
{
    // withOscilloscope resolves the handle first, so a bad handle returns 0 before an argument is
    // looked at. The uint64_t {0} also fixes the return type R of the frame.
    return withOscilloscope(handle, uint64_t {0}, [&](Oscilloscope& o) -> uint64_t {
        // The argument checks all stand before takeDataReady: a call refused here has not touched
        // the ready record, and the host can repeat it with correct arguments.
        if (!buffers || channelCount == 0)
            return fail(Status::INVALID_VALUE, uint64_t {0});
        // Limits the null test below to entries that belong to a channel. With channelCount 8 on a
        // four-channel instrument, n is 4 and buffers given only in entries 4 to 7 do not count.
        // The read itself gets the host's channelCount, not n.
        const uint16_t n = std::min(channelCount, o.getChannelCount());
        // One non-null buffer is enough, so a host may leave single entries null. For an empty
        // range none_of is true, so n = 0 is refused as well.
        if (std::none_of(buffers, buffers + n, [](T* buffer) { return buffer != nullptr; }))
            return fail(Status::INVALID_VALUE, uint64_t {0});
        // A zero length has its own status, UNSUCCESSFUL instead of INVALID_VALUE, and must be
        // caught before the take, or an empty read would use up the record.
        if (length == 0)
            return fail(Status::UNSUCCESSFUL, uint64_t {0});
        // The point of no return: after TAKEN the record belongs to this call. The other two
        // results leave with 0 samples and the same status, so the host cannot tell them apart.
        switch (o.takeDataReady(start)) {
        case Oscilloscope::DataTake::NOT_READY:
            return fail(Status::UNSUCCESSFUL, uint64_t {0});
        case Oscilloscope::DataTake::START_OUTSIDE_RECORD:
            // The count stays for a read that can deliver; the read itself is unsuccessful.
            return fail(Status::UNSUCCESSFUL, uint64_t {0});
        case Oscilloscope::DataTake::TAKEN:
            break;
        }
        // Both are declared outside the inner block because they are judged after the release
        // guard is gone; the status is then set last, after the guard's destructor has run.
        uint64_t read;
        bool released;
        {
            // The guard is created before the read and spans it, so leaving the block by an
            // exception from the read ends it too.
            Oscilloscope::RecordRelease release(o);
            // T is float or void here. A plain if would need both calls to compile for both buffer
            // types; if constexpr drops the one that does not fit.
            if constexpr (std::is_same_v<T, float>)
                read = o.readData(buffers, channelCount, start, length);
            else
                read = o.readDataRaw(buffers, channelCount, start, length);
            // Asked after the read has returned and while the guard still exists. False turns even
            // a full read into UNSUCCESSFUL below.
            released = release.done();
        }
        // A record the instrument could not drop would be read again: the read did not succeed.
        if (read == 0 || !released)
            setStatus(Status::UNSUCCESSFUL);
        else if (read < length)
            setStatus(Status::VALUE_CLIPPED);
        // The count is returned whatever the status. For length 1000, a read of 600 gives 600 with
        // VALUE_CLIPPED, or 600 with UNSUCCESSFUL if the release failed; a full, released read
        // sets no status here. A host must therefore look at the status as well as the count.
        return read;
    });
}

// The Tenaxil starts: any std::exception (no active channel, a measurement running, the
// hardware refusing) is UNSUCCESSFUL and false.
template <class Start>
bool startTenaxilCommon(Start&& start)
{
    // Only std::exception and its descendants are turned into a status here; anything else thrown
    // passes on to the surrounding frame.
    try {
        start();
        // Success means that start() came back without throwing; a value it might return is not
        // looked at.
        return true;
    } catch (const std::exception&) {
        return fail(Status::UNSUCCESSFUL, false);
    }
}

} // namespace

// ---- measurement control and state ----

extern "C" MORVAK_HW_API bool morvak_hw_oscilloscope_start(uint32_t handle)
{
    // Oscilloscope::start reports failure by throwing, and this body turns the exception type into
    // a status, so that no such exception crosses the C interface.
    return withOscilloscope(handle, false, [](Oscilloscope& o) -> bool {
        // Handlers are tried from top to bottom. The two specific ones must stay above
        // std::exception, or a type derived from it would end as plain UNSUCCESSFUL and the host
        // would lose the reason.
        try {
            o.start();
            return true;
        } catch (const ECombiSyncMeasurementFailed&) {
            return fail(Status::SYNCHRONIZATION_FAILED, false);
        } catch (const Oscilloscope::EMeasurementRunning&) {
            return fail(Status::MEASUREMENT_RUNNING, false);
        } catch (const std::exception&) {
            return fail(Status::UNSUCCESSFUL, false);
        }
    });
}

extern "C" MORVAK_HW_API bool morvak_hw_oscilloscope_stop(uint32_t handle)
{
    return withOscilloscope(handle, false, [](Oscilloscope& o) {
        // Stop reports failure by its return value, not by an exception type as start does, so
        // there is nothing to translate: false is passed on together with UNSUCCESSFUL.
        const bool stopped = o.stop();
        if (!stopped)
            setStatus(Status::UNSUCCESSFUL);
        return stopped;
    });
}

extern "C" MORVAK_HW_API bool morvak_hw_oscilloscope_force_trigger(uint32_t handle)
{
    return withOscilloscope(handle, false, [](Oscilloscope& o) -> bool {
        // Bit value 2 is mode index 1. The test is on the modes the instrument offers, not on
        // hasTrigger() as in withTrigger: an offered mask of 3 passes, a mask of 1 gives
        // NOT_SUPPORTED.
        if ((o.getMeasureModes() & 2u) == 0)
            return fail(Status::NOT_SUPPORTED, false);
        // Being offered the mode is not enough: the instrument can still refuse, which gives false
        // with UNSUCCESSFUL, not NOT_SUPPORTED.
        const bool forced = o.forceTrigger();
        if (!forced)
            setStatus(Status::UNSUCCESSFUL);
        return forced;
    });
}

extern "C" MORVAK_HW_API bool morvak_hw_oscilloscope_is_running(uint32_t handle)
{
    // False is also the failure value for a bad handle, so the result alone does not prove that
    // the measurement has ended.
    return withOscilloscopeState(handle, false, [](Oscilloscope& o) { return o.isRunning(); });
}

extern "C" MORVAK_HW_API bool morvak_hw_oscilloscope_is_triggered(uint32_t handle)
{
    // Each state query is a call of its own. The state can change between two of them, so their
    // answers together are not one snapshot.
    return withOscilloscopeState(handle, false, [](Oscilloscope& o) { return o.isTriggered(); });
}

extern "C" MORVAK_HW_API bool morvak_hw_oscilloscope_is_timeout_triggered(uint32_t handle)
{
    return withOscilloscopeState(handle, false, [](Oscilloscope& o) { return o.isTimeoutTriggered(); });
}

extern "C" MORVAK_HW_API bool morvak_hw_oscilloscope_is_force_triggered(uint32_t handle)
{
    return withOscilloscopeState(handle, false, [](Oscilloscope& o) { return o.isForceTriggered(); });
}

// Only looks at the ready state. The data getters take it through takeDataReady, so true is no
// reservation: another thread may read the record first, and the getter then returns 0 with
// UNSUCCESSFUL.
extern "C" MORVAK_HW_API bool morvak_hw_oscilloscope_is_data_ready(uint32_t handle)
{
    return withOscilloscopeState(handle, false, [](Oscilloscope& o) { return o.isDataReady(); });
}

extern "C" MORVAK_HW_API bool morvak_hw_oscilloscope_is_data_overflow(uint32_t handle)
{
    return withOscilloscopeState(handle, false, [](Oscilloscope& o) { return o.isDataOverflow(); });
}

// ---- data in volts ----

extern "C" MORVAK_HW_API uint64_t morvak_hw_oscilloscope_get_data(uint32_t handle, float** buffers,
                                                                  uint16_t channelCount, uint64_t start,
                                                                  uint64_t length)
{
    // The float** argument makes T float, which selects readData. The array comes straight from
    // the host, so it must hold at least channelCount entries.
    return getDataCommon(handle, buffers, channelCount, start, length);
}

extern "C" MORVAK_HW_API uint64_t morvak_hw_oscilloscope_get_data_1ch(uint32_t handle, float* ch1,
                                                                      uint64_t start, uint64_t length)
{
    // The array lives on this function's stack, which is enough because getDataCommon has finished
    // with it when it returns. With a single entry, a null ch1 is refused as INVALID_VALUE.
    float* buffers[] = {ch1};
    return getDataCommon(handle, buffers, 1, start, length);
}

extern "C" MORVAK_HW_API uint64_t morvak_hw_oscilloscope_get_data_2ch(uint32_t handle, float* ch1, float* ch2,
                                                                      uint64_t start, uint64_t length)
{
    // Either pointer may be null, but not both. On a one-channel instrument n is 1, so ch2 alone
    // does not save the call: a null ch1 gives INVALID_VALUE.
    float* buffers[] = {ch1, ch2};
    return getDataCommon(handle, buffers, 2, start, length);
}

extern "C" MORVAK_HW_API uint64_t morvak_hw_oscilloscope_get_data_3ch(uint32_t handle, float* ch1, float* ch2,
                                                                      float* ch3, uint64_t start,
                                                                      uint64_t length)
{
    float* buffers[] = {ch1, ch2, ch3};
    // The literal count has to match the array above it; a larger one would let getDataCommon read
    // past the end of the array.
    return getDataCommon(handle, buffers, 3, start, length);
}

extern "C" MORVAK_HW_API uint64_t morvak_hw_oscilloscope_get_data_4ch(uint32_t handle, float* ch1, float* ch2,
                                                                      float* ch3, float* ch4, uint64_t start,
                                                                      uint64_t length)
{
    // The position in the array ties a buffer to its channel, so the order must stay ch1, ch2,
    // ch3, ch4.
    float* buffers[] = {ch1, ch2, ch3, ch4};
    return getDataCommon(handle, buffers, 4, start, length);
}

extern "C" MORVAK_HW_API uint64_t morvak_hw_oscilloscope_get_data_5ch(uint32_t handle, float* ch1, float* ch2,
                                                                      float* ch3, float* ch4, float* ch5,
                                                                      uint64_t start, uint64_t length)
{
    float* buffers[] = {ch1, ch2, ch3, ch4, ch5};
    // Asking for more channels than the instrument has is not refused. On a two-channel instrument
    // n is 2, and the call goes on if ch1 or ch2 is given.
    return getDataCommon(handle, buffers, 5, start, length);
}

extern "C" MORVAK_HW_API uint64_t morvak_hw_oscilloscope_get_data_6ch(uint32_t handle, float* ch1, float* ch2,
                                                                      float* ch3, float* ch4, float* ch5,
                                                                      float* ch6, uint64_t start,
                                                                      uint64_t length)
{
    float* buffers[] = {ch1, ch2, ch3, ch4, ch5, ch6};
    return getDataCommon(handle, buffers, 6, start, length);
}

extern "C" MORVAK_HW_API uint64_t morvak_hw_oscilloscope_get_data_7ch(uint32_t handle, float* ch1, float* ch2,
                                                                      float* ch3, float* ch4, float* ch5,
                                                                      float* ch6, float* ch7, uint64_t start,
                                                                      uint64_t length)
{
    float* buffers[] = {ch1, ch2, ch3, ch4, ch5, ch6, ch7};
    return getDataCommon(handle, buffers, 7, start, length);
}

extern "C" MORVAK_HW_API uint64_t morvak_hw_oscilloscope_get_data_8ch(uint32_t handle, float* ch1, float* ch2,
                                                                      float* ch3, float* ch4, float* ch5,
                                                                      float* ch6, float* ch7, float* ch8,
                                                                      uint64_t start, uint64_t length)
{
    float* buffers[] = {ch1, ch2, ch3, ch4, ch5, ch6, ch7, ch8};
    // The widest of the fixed forms; a host with more channels than eight has to build the array
    // itself and call morvak_hw_oscilloscope_get_data.
    return getDataCommon(handle, buffers, 8, start, length);
}

// ---- data in raw words ----

extern "C" MORVAK_HW_API uint64_t morvak_hw_oscilloscope_get_data_raw(uint32_t handle, void** buffers,
                                                                      uint16_t channelCount, uint64_t start,
                                                                      uint64_t length)
{
    // The void** argument makes T void, which selects readDataRaw. Neither the type nor the
    // arguments carry an element size, so the host must know the size of a raw word to provide
    // large enough buffers.
    return getDataCommon(handle, buffers, channelCount, start, length);
}

extern "C" MORVAK_HW_API uint64_t morvak_hw_oscilloscope_get_data_raw_1ch(uint32_t handle, void* ch1,
                                                                          uint64_t start, uint64_t length)
{
    // An array of void* decays to void**, so the raw forms take the same checks, the same take and
    // the same statuses as the float forms.
    void* buffers[] = {ch1};
    return getDataCommon(handle, buffers, 1, start, length);
}

extern "C" MORVAK_HW_API uint64_t morvak_hw_oscilloscope_get_data_raw_2ch(uint32_t handle, void* ch1,
                                                                          void* ch2, uint64_t start,
                                                                          uint64_t length)
{
    void* buffers[] = {ch1, ch2};
    // The float and raw getters share one ready state: a record taken by one is not there for the
    // other, so a host cannot fetch the same record in both forms.
    return getDataCommon(handle, buffers, 2, start, length);
}

extern "C" MORVAK_HW_API uint64_t morvak_hw_oscilloscope_get_data_raw_3ch(uint32_t handle, void* ch1,
                                                                          void* ch2, void* ch3,
                                                                          uint64_t start, uint64_t length)
{
    void* buffers[] = {ch1, ch2, ch3};
    return getDataCommon(handle, buffers, 3, start, length);
}

extern "C" MORVAK_HW_API uint64_t morvak_hw_oscilloscope_get_data_raw_4ch(uint32_t handle, void* ch1,
                                                                          void* ch2, void* ch3, void* ch4,
                                                                          uint64_t start, uint64_t length)
{
    void* buffers[] = {ch1, ch2, ch3, ch4};
    return getDataCommon(handle, buffers, 4, start, length);
}

extern "C" MORVAK_HW_API uint64_t morvak_hw_oscilloscope_get_data_raw_5ch(uint32_t handle, void* ch1,
                                                                          void* ch2, void* ch3, void* ch4,
                                                                          void* ch5, uint64_t start,
                                                                          uint64_t length)
{
    void* buffers[] = {ch1, ch2, ch3, ch4, ch5};
    return getDataCommon(handle, buffers, 5, start, length);
}

extern "C" MORVAK_HW_API uint64_t morvak_hw_oscilloscope_get_data_raw_6ch(uint32_t handle, void* ch1,
                                                                          void* ch2, void* ch3, void* ch4,
                                                                          void* ch5, void* ch6,
                                                                          uint64_t start, uint64_t length)
{
    void* buffers[] = {ch1, ch2, ch3, ch4, ch5, ch6};
    return getDataCommon(handle, buffers, 6, start, length);
}

extern "C" MORVAK_HW_API uint64_t morvak_hw_oscilloscope_get_data_raw_7ch(uint32_t handle, void* ch1,
                                                                          void* ch2, void* ch3, void* ch4,
                                                                          void* ch5, void* ch6, void* ch7,
                                                                          uint64_t start, uint64_t length)
{
    void* buffers[] = {ch1, ch2, ch3, ch4, ch5, ch6, ch7};
    return getDataCommon(handle, buffers, 7, start, length);
}

extern "C" MORVAK_HW_API uint64_t morvak_hw_oscilloscope_get_data_raw_8ch(uint32_t handle, void* ch1,
                                                                          void* ch2, void* ch3, void* ch4,
                                                                          void* ch5, void* ch6, void* ch7,
                                                                          void* ch8, uint64_t start,
                                                                          uint64_t length)
{
    void* buffers[] = {ch1, ch2, ch3, ch4, ch5, ch6, ch7, ch8};
    // Start and length apply to all the channels of the call alike; there is no separate range for
    // each buffer.
    return getDataCommon(handle, buffers, 8, start, length);
}

extern "C" MORVAK_HW_API uint64_t morvak_hw_oscilloscope_get_valid_pre_sample_count(uint32_t handle)
{
    // No trigger is demanded here, and the count does not take the ready state. Zero is a possible
    // count as well as the failure value.
    return withOscilloscope(handle, uint64_t {0}, [](Oscilloscope& o) { return o.getValidPreSampleCount(); });
}

// ---- Tenaxil probe test ----

extern "C" MORVAK_HW_API bool morvak_hw_oscilloscope_has_tenaxil(uint32_t handle)
{
    // A plain question: no probe test gives false without NOT_SUPPORTED. The functions below use
    // the same test as their precondition.
    return withOscilloscope(handle, false, [](Oscilloscope& o) { return o.hasTenaxil(); });
}

extern "C" MORVAK_HW_API bool morvak_hw_oscilloscope_is_tenaxil_completed(uint32_t handle)
{
    // Goes through the ordinary frame and not withOscilloscopeState, so a poller can wait here
    // behind a long call on another thread.
    return withOscilloscope(handle, false, [](Oscilloscope& o) -> bool {
        if (!o.hasTenaxil())
            return fail(Status::NOT_SUPPORTED, false);
        // False from here means not completed, with no status set by this body; false for a
        // missing probe test comes with NOT_SUPPORTED.
        return o.isTenaxilCompleted();
    });
}

extern "C" MORVAK_HW_API bool morvak_hw_oscilloscope_start_tenaxil(uint32_t handle)
{
    return withOscilloscope(handle, false, [](Oscilloscope& o) -> bool {
        // Tested outside startTenaxilCommon, so that a missing probe test is NOT_SUPPORTED and is
        // not mixed with the UNSUCCESSFUL of a failed start.
        if (!o.hasTenaxil())
            return fail(Status::NOT_SUPPORTED, false);
        return startTenaxilCommon([&] { o.startTenaxil(); });
    });
}

extern "C" MORVAK_HW_API bool
morvak_hw_oscilloscope_start_tenaxil_ex(uint32_t handle, const uint8_t* channelEnabled, uint16_t count)
{
    return withOscilloscope(handle, false, [&](Oscilloscope& o) -> bool {
        if (!o.hasTenaxil())
            return fail(Status::NOT_SUPPORTED, false);
        // channelSetOf would accept a null array and make every channel false. Refusing it here
        // reports the argument error as such instead of trying a start without channels.
        if (!channelEnabled || count == 0)
            return fail(Status::INVALID_VALUE, false);
        // The set is sized by the instrument, not by count: bytes {1, 0} with count 2 on four
        // channels give {true, false, false, false}.
        const Oscilloscope::Channels channels = channelSetOf(o, channelEnabled, count);
        return startTenaxilCommon([&] { o.startTenaxil(channels); });
    });
}

// Takes the result of a completed test once; a refused call leaves it for the next.
extern "C" MORVAK_HW_API uint16_t morvak_hw_oscilloscope_get_tenaxil_data(uint32_t handle, uint8_t* buffer,
                                                                          uint16_t length)
{
    return withOscilloscope(handle, uint16_t {0}, [&](Oscilloscope& o) -> uint16_t {
        if (!o.hasTenaxil())
            return fail(Status::NOT_SUPPORTED, uint16_t {0});
        // Must come before getTenaxilData, which hands the result out once; a later check would
        // lose the result to a call that has nowhere to put it.
        if (!buffer || length == 0)
            return fail(Status::INVALID_VALUE, uint16_t {0});
        const auto result = o.getTenaxilData();
        // No result and an empty result are treated alike, so a call that succeeds returns at
        // least 1.
        if (!result || result->empty())
            return fail(Status::UNSUCCESSFUL, uint16_t {0});
        // The minimum is taken in size_t, so a large result size is not cut to 16 bits first; it
        // is at most length, so the cast loses nothing. With length 2 and four states, two are
        // written and 2 is returned, without the VALUE_CLIPPED of the data getters.
        const auto n = static_cast<uint16_t>(std::min<std::size_t>(length, result->size()));
        // Each state is translated to its interface value, not copied. Bytes of the buffer from n
        // on stay as they were.
        for (uint16_t i = 0; i < n; ++i)
            buffer[i] = tenaxilStateToApi((*result)[i]);
        return n;
    });
}
