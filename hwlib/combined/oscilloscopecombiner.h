// Offers instruments joined by the combining cable as one oscilloscope.
#pragma once

#include <boost/signals2/connection.hpp>

namespace Morvak {

class DeviceList;

class OscilloscopeCombiner {
public:
    explicit OscilloscopeCombiner(DeviceList* list);
    ~OscilloscopeCombiner();
    OscilloscopeCombiner(const OscilloscopeCombiner&) = delete;
    OscilloscopeCombiner& operator=(const OscilloscopeCombiner&) = delete;

    // Drops combined entries whose chain is gone and enters new chains. Chain detection
    // arrives with the cable-combinable drivers; until then no chain is found.
    void update();

    DeviceList* deviceList() const { return m_list; }

private:
    void onDeviceListChanged();

    DeviceList* m_list;
    boost::signals2::scoped_connection m_changedConnection;
};

} // namespace Morvak
