// The QJ6 sweep point of the benches: the C interface's calls it makes (from the linked library or
// a loaded one) and the opened instrument pair set up as the sweep application measures a point.
#pragma once

#include "libmorvakhw.h"

#include <dlfcn.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

namespace Qj6Point {

constexpr uint32_t kSamples = 2100;
constexpr double kRate = 1e8;
constexpr double kPointHz = 1e5;

// The C interface's calls a point makes, from the linked library or a loaded one.
struct Api {
    decltype(&morvak_hw_init) init = nullptr;
    decltype(&morvak_hw_fini) fini = nullptr;
    decltype(&morvak_hw_devicelist_set_usb_hotplug_detect_enabled) hotplug = nullptr;
    decltype(&morvak_hw_devicelist_update) update = nullptr;
    decltype(&morvak_hw_devicelist_get_count) count = nullptr;
    decltype(&morvak_hw_devicelist_get_item_by_index) itemByIndex = nullptr;
    decltype(&morvak_hw_devicelistitem_get_serial_number) serialOf = nullptr;
    decltype(&morvak_hw_devicelistitem_open_oscilloscope) openScope = nullptr;
    decltype(&morvak_hw_devicelistitem_open_generator) openGenerator = nullptr;
    decltype(&morvak_hw_object_close) close = nullptr;
    decltype(&morvak_hw_generator_set_signal_type) signalType = nullptr;
    decltype(&morvak_hw_generator_set_frequency) frequency = nullptr;
    decltype(&morvak_hw_generator_set_amplitude) amplitude = nullptr;
    decltype(&morvak_hw_generator_set_output_enable) outputEnable = nullptr;
    decltype(&morvak_hw_generator_start) generatorStart = nullptr;
    decltype(&morvak_hw_oscilloscope_set_measure_mode) measureMode = nullptr;
    decltype(&morvak_hw_oscilloscope_set_record_length) recordLength = nullptr;
    decltype(&morvak_hw_oscilloscope_set_sample_rate) sampleRate = nullptr;
    decltype(&morvak_hw_oscilloscope_channel_set_enabled) channelEnabled = nullptr;
    decltype(&morvak_hw_oscilloscope_channel_set_range) channelRange = nullptr;
    decltype(&morvak_hw_oscilloscope_start) start = nullptr;
    decltype(&morvak_hw_oscilloscope_is_data_ready) dataReady = nullptr;
    decltype(&morvak_hw_oscilloscope_get_data_2ch) data2 = nullptr;

    template <typename F>
    bool take(void* library, F& f, const char* name)
    {
        void* symbol = dlsym(library, name);
        std::memcpy(&f, &symbol, sizeof symbol);
        return f != nullptr;
    }
    // The linked library's own functions (a static link exports no dynamic symbols).
    void linked()
    {
        init = &morvak_hw_init;
        fini = &morvak_hw_fini;
        hotplug = &morvak_hw_devicelist_set_usb_hotplug_detect_enabled;
        update = &morvak_hw_devicelist_update;
        count = &morvak_hw_devicelist_get_count;
        itemByIndex = &morvak_hw_devicelist_get_item_by_index;
        serialOf = &morvak_hw_devicelistitem_get_serial_number;
        openScope = &morvak_hw_devicelistitem_open_oscilloscope;
        openGenerator = &morvak_hw_devicelistitem_open_generator;
        close = &morvak_hw_object_close;
        signalType = &morvak_hw_generator_set_signal_type;
        frequency = &morvak_hw_generator_set_frequency;
        amplitude = &morvak_hw_generator_set_amplitude;
        outputEnable = &morvak_hw_generator_set_output_enable;
        generatorStart = &morvak_hw_generator_start;
        measureMode = &morvak_hw_oscilloscope_set_measure_mode;
        recordLength = &morvak_hw_oscilloscope_set_record_length;
        sampleRate = &morvak_hw_oscilloscope_set_sample_rate;
        channelEnabled = &morvak_hw_oscilloscope_channel_set_enabled;
        channelRange = &morvak_hw_oscilloscope_channel_set_range;
        start = &morvak_hw_oscilloscope_start;
        dataReady = &morvak_hw_oscilloscope_is_data_ready;
        data2 = &morvak_hw_oscilloscope_get_data_2ch;
    }
    bool load(void* library)
    {
        // The simulated library has no USB hot-plug switch and knows block mode only.
        take(library, hotplug, "morvak_hw_devicelist_set_usb_hotplug_detect_enabled");
        take(library, measureMode, "morvak_hw_oscilloscope_set_measure_mode"); // block mode only
        return take(library, init, "morvak_hw_init") && take(library, fini, "morvak_hw_fini")
            && take(library, update, "morvak_hw_devicelist_update")
            && take(library, count, "morvak_hw_devicelist_get_count")
            && take(library, itemByIndex, "morvak_hw_devicelist_get_item_by_index")
            && take(library, serialOf, "morvak_hw_devicelistitem_get_serial_number")
            && take(library, openScope, "morvak_hw_devicelistitem_open_oscilloscope")
            && take(library, openGenerator, "morvak_hw_devicelistitem_open_generator")
            && take(library, close, "morvak_hw_object_close")
            && take(library, signalType, "morvak_hw_generator_set_signal_type")
            && take(library, frequency, "morvak_hw_generator_set_frequency")
            && take(library, amplitude, "morvak_hw_generator_set_amplitude")
            && take(library, outputEnable, "morvak_hw_generator_set_output_enable")
            && take(library, generatorStart, "morvak_hw_generator_start")
            && take(library, recordLength, "morvak_hw_oscilloscope_set_record_length")
            && take(library, sampleRate, "morvak_hw_oscilloscope_set_sample_rate")
            && take(library, channelEnabled, "morvak_hw_oscilloscope_channel_set_enabled")
            && take(library, channelRange, "morvak_hw_oscilloscope_channel_set_range")
            && take(library, start, "morvak_hw_oscilloscope_start")
            && take(library, dataReady, "morvak_hw_oscilloscope_is_data_ready")
            && take(library, data2, "morvak_hw_oscilloscope_get_data_2ch");
    }
};

// An opened instrument pair set up as the sweep application measures a point.
struct Instrument {
    Api api;
    uint32_t scope = 0;
    uint32_t generator = 0;
    std::vector<float> ch1 = std::vector<float>(kSamples);
    std::vector<float> ch2 = std::vector<float>(kSamples);
    int point = 0;

    bool open(uint32_t serial)
    {
        api.init();
        if (api.hotplug)
            api.hotplug(0);
        uint32_t item = 0;
        for (int i = 0; i < 200 && !item; ++i) {
            api.update();
            for (uint32_t k = 0; k < api.count() && !item; ++k) {
                const uint32_t candidate = api.itemByIndex(k);
                if (api.serialOf(candidate) == serial)
                    item = candidate;
                else
                    api.close(candidate);
            }
            if (!item)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (!item)
            return false;
        scope = api.openScope(item);
        generator = api.openGenerator(item);
        api.close(item);
        if (!scope || !generator)
            return false;
        api.signalType(generator, MORVAK_HW_ST_SINE);
        api.frequency(generator, kPointHz);
        api.amplitude(generator, 2.0);
        api.outputEnable(generator, 1);
        api.generatorStart(generator);
        if (api.measureMode)
            api.measureMode(scope, 2);
        api.recordLength(scope, kSamples);
        api.sampleRate(scope, kRate);
        for (uint16_t ch = 0; ch < 2; ++ch) {
            api.channelEnabled(scope, ch, 1);
            api.channelRange(scope, ch, 4.0);
        }
        return true;
    }
    // One point: another frequency each time, as a sweep does. The wait for the data either spins
    // (the least latency, to measure the driver's overhead alone) or polls as the sweep application
    // does: at once, then every 100 us, so that the waiting costs the host no CPU of its own. Data
    // that is not ready within 10 s fails the point.
    bool measurePoint(bool spin = true) { return startPoint() && waitForData(spin) && takeData(); }
    // The point's steps: the frequency and the start, the wait for the data, the data.
    bool startPoint()
    {
        api.frequency(generator, kPointHz + (point++ % 2) * 100.0);
        return api.start(scope);
    }
    bool waitForData(bool spin)
    {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!api.dataReady(scope)) {
            if (std::chrono::steady_clock::now() > until)
                return false;
            if (spin)
                std::this_thread::yield();
            else
                std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
        return true;
    }
    bool takeData() { return api.data2(scope, ch1.data(), ch2.data(), 0, kSamples) == kSamples; }
    void closeAll()
    {
        api.close(generator);
        api.close(scope);
        api.fini();
    }
};

} // namespace Qj6Point
