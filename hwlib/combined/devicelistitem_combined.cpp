#include "combined/devicelistitem_combined.h"

#include "combined/hardware_oscilloscope_combined.h"
#include "combined/hardware_oscilloscope_combined_qj29.h"
#include "combined/hardware_oscilloscope_combined_wzcq.h"

#include "hardware/hardware_oscilloscope.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <utility>

namespace Morvak {

namespace {

std::atomic<CombinedFactory> g_qj29 {&HardwareOscilloscopeCombinedQJ29::create};
std::atomic<CombinedFactory> g_wzcq {&HardwareOscilloscopeCombinedWZCQ::createThunk};

} // namespace

CombinationFactories combinationFactories()
{
    return CombinationFactories {g_qj29.load(), g_wzcq.load()};
}

ScopedCombinationFactories::ScopedCombinationFactories(CombinationFactories factories)
    : m_previous(combinationFactories())
{
    g_qj29.store(factories.qj29);
    g_wzcq.store(factories.wzcq);
}

ScopedCombinationFactories::~ScopedCombinationFactories()
{
    g_qj29.store(m_previous.qj29);
    g_wzcq.store(m_previous.wzcq);
}

DeviceListItemCombinedOscilloscope::DeviceListItemCombinedOscilloscope(CombinedMembers members,
                                                                       CombinedFactory factory,
                                                                       bool removable)
    : AbstractDeviceListItem(removable), m_members(std::move(members)), m_factory(factory)
{
    open();
    readHardwareInfo();
}

DeviceListItemCombinedOscilloscope::~DeviceListItemCombinedOscilloscope()
{
    m_memberRemovals.clear();
    if (m_oscilloscope) {
        m_removalConnection.disconnect();
        // The members are stopped and back in combine mode 0 before the destroyed signal gives
        // their entries back: a front object the host still holds on the combination (it may
        // outlive this entry by far) reaches none of them again.
        if (auto* combined = dynamic_cast<AbstractHardwareOscilloscopeCombined*>(m_oscilloscope.get()))
            combined->handBack();
        m_oscilloscope->markRemoved();
        m_oscilloscope.reset();
    }
    m_members.clear();
}

bool DeviceListItemCombinedOscilloscope::destructionWouldWait() noexcept
{
    auto* combined = dynamic_cast<AbstractHardwareOscilloscopeCombined*>(m_oscilloscope.get());
    if (!combined)
        return false;
    // From here on no use of the members begins, so the answer holds until the destruction.
    combined->beginHandBack();
    try {
        return combined->handBackWouldWait();
    } catch (...) {
        return true; // only the mutex can fail: waiting is not ruled out
    }
}

void DeviceListItemCombinedOscilloscope::open()
{
    try {
        if (!m_factory)
            throw std::runtime_error("No combination for these instruments");
        m_oscilloscope = m_factory(m_members);
    } catch (const EInvalidQJ63CombinedDevice&) {
        m_oscilloscope.reset();
        m_errorKind = ErrorKind::INVALID_QJ63_COMBINED_DEVICE;
    } catch (const std::exception&) {
        m_oscilloscope.reset();
    }
}

void DeviceListItemCombinedOscilloscope::connectSlots()
{
    AbstractDeviceListItem::connectSlots();
    if (!m_oscilloscope) {
        // No combination to hear a member go: the entry listens itself, or it would stay listed
        // after its instrument left and keep that instrument's next chain out (an instrument
        // belongs to one combination). A member's removed signal also goes out when the member
        // joins another combination (its flag stays clear): only the flag counts.
        for (const auto& member : m_members) {
            AbstractHardwareOscilloscope* raw = member.get();
            m_memberRemovals.emplace_back(connectTracked(member->removed(), weak_from_this(), [this, raw] {
                if (raw->isRemoved())
                    AbstractRefCountObject::markRemoved();
            }));
        }
        if (std::any_of(m_members.begin(), m_members.end(), [](const auto& m) { return m->isRemoved(); }))
            markRemoved();
        return;
    }
    // The owner is needed to track the slot, so the removal is connected here rather than in
    // open(); a removal that came in between is taken over at once.
    m_removalConnection = connectTracked(m_oscilloscope->removed(), weak_from_this(),
                                         [this] { AbstractRefCountObject::markRemoved(); });
    if (m_oscilloscope->isRemoved())
        markRemoved();
}

std::shared_ptr<AbstractHardwareOscilloscope>
DeviceListItemCombinedOscilloscope::findMember(uint32_t serialNumber) const
{
    for (const auto& member : m_members)
        if (member->info().serialNumber == serialNumber)
            return member;
    return nullptr;
}

std::optional<std::vector<uint32_t>> DeviceListItemCombinedOscilloscope::getContainedSerialNumbers() const
{
    std::vector<uint32_t> serials;
    for (const auto& member : m_members)
        serials.push_back(member->info().serialNumber);
    return serials;
}

} // namespace Morvak
