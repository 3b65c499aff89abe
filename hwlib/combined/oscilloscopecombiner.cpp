#include "combined/oscilloscopecombiner.h"

namespace Morvak {

OscilloscopeCombiner::OscilloscopeCombiner(DeviceList* list) : m_list(list) { }

OscilloscopeCombiner::~OscilloscopeCombiner() = default;

void OscilloscopeCombiner::update() { }

void OscilloscopeCombiner::onDeviceListChanged()
{
    update();
}

} // namespace Morvak
