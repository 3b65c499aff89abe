/*
 * Searches the library's device list for instruments that can serve as oscilloscope and generator
 * at once, and opens or closes such a pair. DetectSuitableInstruments refreshes the list and
 * records each entry's position in nIndex; OpenInstrument takes that position, so it belongs to
 * the list as last updated. List items are handles of their own and are closed after use, while
 * the two device handles pass to the caller, who returns them through CloseInstrument.
 */
#include "detection.h"

#include "binding.h"

namespace quibrel {

bool IsSuitableProduct(uint32_t productId)
{
    return productId == kProductQJ2 || productId == kProductQJ6 || productId == kProductQW6;
}

namespace {

std::string serverAddress(uint32_t item)
{
    std::string host;
    ReadText([item](char* b, uint32_t l) { return morvak_hw_devicelistitem_get_ip_address(item, b, l); },
             host);
    const uint16_t port = morvak_hw_devicelistitem_get_ip_port(item);
    // With port 0 the address is the host alone.
    return port ? host + ":" + std::to_string(port) : host;
}

} // namespace

std::vector<TSuitableInstrument> DetectSuitableInstruments(const OpenHandles& open,
                                                           const std::function<void()>& wait)
{
    std::vector<TSuitableInstrument> list;
    morvak_hw_network_set_auto_detect_enabled(true);
    if (wait)
        wait();
    morvak_hw_devicelist_update();
    const uint32_t n = morvak_hw_devicelist_get_count();
    if (n == 0)
        return list;

    // The open instrument's name and serial number come from its own handle, read once; the serial
    // number then recognises it in the list.
    std::string openName;
    uint32_t openSerial = 0;
    if (open.Open()) {
        openName = DeviceName(open.hScp);
        openSerial = morvak_hw_device_get_serial_number(open.hScp);
    }
    for (uint32_t i = 0; i < n; ++i) {
        const uint32_t item = morvak_hw_devicelist_get_item_by_index(i);
        if (item == 0)
            continue;
        const uint32_t product = morvak_hw_devicelistitem_get_product_id(item);
        const std::string name = DeviceListItemName(item);
        const uint32_t serial = morvak_hw_devicelistitem_get_serial_number(item);
        // A new entry needs both roles free. One whose generator is taken counts only when its
        // serial number matches the instrument held here, so instruments in use elsewhere stay
        // out.
        if (IsSuitableProduct(product)) {
            // i stays the library's index even when earlier entries were skipped.
            TSuitableInstrument entry {static_cast<int>(i), name, serial, false, false, {}};
            if (morvak_hw_devicelistitem_can_open(item, MORVAK_HW_DEVICETYPE_GENERATOR)) {
                if (morvak_hw_devicelistitem_can_open(item, MORVAK_HW_DEVICETYPE_OSCILLOSCOPE)) {
                    if (morvak_hw_devicelistitem_has_server(item)) {
                        entry.bNetwork = true;
                        entry.sAddress = serverAddress(item);
                    }
                    list.push_back(entry);
                }
            } else if (open.Open() && serial == openSerial) {
                // Not free because this form holds it open itself.
                list.push_back({static_cast<int>(i), openName, openSerial, true, false, {}});
            }
        }
        morvak_hw_object_close(item);
    }
    return list;
}

std::string InstrumentLine(const TSuitableInstrument& instrument)
{
    std::string line = instrument.sName + "( " + std::to_string(instrument.nSerial) + " )";
    if (instrument.bNetwork)
        line += " @ " + instrument.sAddress;
    return line;
}

bool OpensWithoutAsking(const std::vector<TSuitableInstrument>& list)
{
    // An empty list gives false too, which keeps front() from being called on it.
    return list.size() == 1 && !list.front().bNetwork;
}

OpenedInstrument OpenInstrument(int index)
{
    OpenedInstrument result;
    if (index < 0)
        return result;
    const uint32_t item = morvak_hw_devicelist_get_item_by_index(static_cast<uint32_t>(index));
    if (item == 0)
        return result;
    uint32_t scp = morvak_hw_devicelistitem_open_oscilloscope(item);
    uint32_t gen = scp ? morvak_hw_devicelistitem_open_generator(item) : 0;
    // The item is only needed for opening; it is closed on success and failure alike.
    morvak_hw_object_close(item);
    if (scp == 0 || gen == 0) {
        // Half an instrument is no instrument: let go of what did open.
        if (scp)
            morvak_hw_object_close(scp);
        return result;
    }
    result.handles = {scp, gen};
    // The first call asks for the count, the second fills the vector; a smaller second answer
    // shortens it, so no unfilled zeros remain at the end.
    const uint32_t count = morvak_hw_oscilloscope_channel_get_ranges(scp, 0, nullptr, 0);
    result.ranges.resize(count);
    if (count) {
        const uint32_t got = morvak_hw_oscilloscope_channel_get_ranges(scp, 0, result.ranges.data(), count);
        if (got < count)
            result.ranges.resize(got);
    }
    return result;
}

void CloseInstrument(OpenHandles& handles)
{
    if (handles.hGen)
        morvak_hw_object_close(handles.hGen);
    if (handles.hScp)
        morvak_hw_object_close(handles.hScp);
    handles = {};
}

} // namespace quibrel
