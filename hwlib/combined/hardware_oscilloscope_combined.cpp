#include "combined/hardware_oscilloscope_combined.h"

#include "core/runtime/threadpooltask.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

namespace Morvak {

namespace {

constexpr uint32_t MEMBER_ID_MASK = 0xFFFFFF;

// The entry at k, or none when a driver's table is shorter than its resolution list.
template <class T>
std::optional<T> entryAt(const std::vector<T>& table, std::size_t k)
{
    return k < table.size() ? std::optional<T>(table[k]) : std::nullopt;
}

std::size_t channelCountOf(const AbstractHardwareOscilloscope& member)
{
    return member.capabilities().channels.size();
}

// The combinations whose members the calling thread uses now (one entry per MemberUse let in), so
// that a hand-back on a thread inside such a use does not wait for itself.
thread_local std::vector<const AbstractHardwareOscilloscopeCombined*> t_uses;

std::size_t ownUses(const AbstractHardwareOscilloscopeCombined* combined)
{
    return static_cast<std::size_t>(std::count(t_uses.begin(), t_uses.end(), combined));
}

} // namespace

// ---- the members' use and their hand-back ----

AbstractHardwareOscilloscopeCombined::MemberUse::MemberUse(AbstractHardwareOscilloscopeCombined& combined)
    : m_combined(combined)
{
    t_uses.push_back(&combined);
    MutexLock lock(combined.m_useMutex);
    if (combined.m_handBack.load() != HandBack::NONE) {
        t_uses.pop_back();
        return;
    }
    ++combined.m_users;
    m_entered = true;
}

AbstractHardwareOscilloscopeCombined::MemberUse::~MemberUse()
{
    if (!m_entered)
        return;
    const auto it = std::find(t_uses.rbegin(), t_uses.rend(), &m_combined);
    if (it != t_uses.rend())
        t_uses.erase(std::next(it).base());
    bool reset = false;
    {
        MutexLock lock(m_combined.m_useMutex);
        --m_combined.m_users;
        // The last use of a combination whose hand-back began meanwhile resets the members here.
        reset = m_combined.takeReset(0);
    }
    if (reset)
        m_combined.resetMembers();
    m_combined.m_useChanged.notify_all();
}

bool AbstractHardwareOscilloscopeCombined::takeReset(std::size_t ownCount)
{
    if (m_handBack.load() != HandBack::PENDING || m_users > ownCount)
        return false;
    m_handBack.store(HandBack::RESETTING);
    m_resettingOn = std::this_thread::get_id();
    return true;
}

void AbstractHardwareOscilloscopeCombined::beginHandBack() noexcept
{
    bool reset = false;
    try {
        bool first = false;
        {
            MutexLock lock(m_useMutex);
            if (m_handBack.load() == HandBack::NONE) {
                m_handBack.store(HandBack::PENDING);
                first = true;
            }
        }
        if (first) {
            // From here a new owner of a member waits for the reset.
            for (const auto& member : m_members)
                member->combinationHandOver().handingBack(this);
            handingBack();
        }
        MutexLock lock(m_useMutex);
        reset = takeReset(ownUses(this));
    } catch (...) {
        // Only the mutex can fail here; the last use still resets the members.
    }
    if (reset)
        resetMembers();
}

void AbstractHardwareOscilloscopeCombined::handBack() noexcept
{
    beginHandBack();
    try {
        bool reset = false;
        {
            MutexLock lock(m_useMutex);
            // The thread resetting the members returns at once (a member that goes during its
            // own reset comes here again); any other waits until they are reset, taking the reset
            // over itself once no other thread uses them.
            while (m_handBack.load() != HandBack::DONE && m_resettingOn != std::this_thread::get_id()) {
                reset = takeReset(ownUses(this));
                if (reset)
                    break;
                lock.wait(m_useChanged);
            }
        }
        if (reset)
            resetMembers();
    } catch (...) {
        // Only the mutex can fail here.
    }
}

void AbstractHardwareOscilloscopeCombined::resetMembers() noexcept
{
    // Notices of the members' ends count for nothing any more.
    for (auto& connection : m_memberConnections)
        connection.disconnect();
    for (const auto& member : m_members) {
        // An unplugged member cannot be reset, and one member's failure must not keep the
        // others in combine mode. A member another combination has taken since is its own.
        if (member->isRemoved() || !member->combinationHandOver().heldBy(this))
            continue;
        try {
            member->stop();
        } catch (...) {
        }
        try {
            member->setCombineMode(COMBINE_MODE_NONE);
            member->setCombineMaster(false);
            member->setCombineClockOutput(false);
        } catch (...) {
        }
        try {
            handBackMember(*member);
        } catch (...) {
        }
    }
    // Only now may the next owner have them.
    for (const auto& member : m_members) {
        try {
            member->combinationHandOver().handedBack(this);
        } catch (...) {
        }
    }
    try {
        MutexLock lock(m_useMutex);
        m_resettingOn = std::thread::id();
        m_handBack.store(HandBack::DONE);
    } catch (...) {
        m_handBack.store(HandBack::DONE);
    }
    m_useChanged.notify_all();
}

void AbstractHardwareOscilloscopeCombined::handBackMember(AbstractHardwareOscilloscope&) { }

void AbstractHardwareOscilloscopeCombined::prepareMembers() { }

void AbstractHardwareOscilloscopeCombined::requireCombineMode(int32_t mode)
{
    for (const auto& member : m_members) {
        // Only where it differs: a change of mode also resets a unit's clock trim.
        if (member->combineMode() != mode)
            member->setCombineMode(mode);
        if (member->combineMode() != mode)
            throw std::runtime_error("A member did not take the combination's mode");
    }
}

void AbstractHardwareOscilloscopeCombined::requireCableRoles()
{
    requireCombineMode(COMBINE_MODE_CABLE);
    for (const auto& member : m_members) {
        const bool isMaster = member == m_master;
        if (member->isCombineMaster() != isMaster)
            member->setCombineMaster(isMaster);
        if (member->combineClockOutput() != isMaster)
            member->setCombineClockOutput(isMaster);
        if (member->combineClockInput() == isMaster)
            member->setCombineClockInput(!isMaster);
        if (member->isCombineMaster() != isMaster || member->combineClockOutput() != isMaster
            || member->combineClockInput() == isMaster)
            throw std::runtime_error("A member did not take its role in the combination");
    }
}

uint32_t AbstractHardwareOscilloscopeCombined::combinedSerialNumber(const Members& members)
{
    uint32_t lowest = 0xFFFFFFFF;
    for (const auto& member : members)
        lowest = std::min(lowest, member->info().serialNumber);
    const uint32_t serial = lowest + 10'000'000u;
    if (serial == 0 || serial == 10'000'000u)
        throw std::runtime_error("Invalid serial number");
    return serial;
}

AbstractHardwareOscilloscopeCombined::AbstractHardwareOscilloscopeCombined(Members members)
    : AbstractHardwareOscilloscope(0), m_members(std::move(members)),
      m_readContext(static_cast<uint32_t>(std::max<std::size_t>(m_members.size(), 1))),
      m_memberEnded(std::make_unique<std::atomic<bool>[]>(m_members.size()))
{
    if (m_members.size() < 2
        || std::any_of(m_members.begin(), m_members.end(), [](const auto& m) { return !m; }))
        throw std::invalid_argument("A combination needs two or more instruments");
    info() = HardwareInfo(combinedSerialNumber(m_members), 2, 2, "Combined Instrument", "CI", "");
    // A unit becomes this combination's only once the combination it belonged to has reset it.
    for (std::size_t i = 0; i < m_members.size(); ++i) {
        if (m_members[i]->combinationHandOver().take(this, CombinationHandOver::HAND_BACK_LIMIT))
            continue;
        for (std::size_t k = 0; k < i; ++k)
            m_members[k]->combinationHandOver().handedBack(this);
        throw std::runtime_error("An instrument is still being handed back by its combination");
    }
}

AbstractHardwareOscilloscopeCombined::~AbstractHardwareOscilloscopeCombined()
{
    handBack();
    m_memberConnections.clear();
    capabilities().channels.clear();
}

void AbstractHardwareOscilloscopeCombined::connectSlots(const std::weak_ptr<AbstractHardware>& self)
{
    AbstractHardwareOscilloscope::connectSlots(self);
    m_self = self;
}

// ---- construction ----

std::size_t AbstractHardwareOscilloscopeCombined::masterIndex() const
{
    return m_members.size() / 2;
}

void AbstractHardwareOscilloscopeCombined::copyResolutions(const AbstractHardwareOscilloscope& member)
{
    const auto& from = member.capabilities();
    auto& to = capabilities();
    to.resolutions = from.resolutions;
    to.enhancedResolutions = from.enhancedResolutions;
    to.sampleRateMaxStream = from.sampleRateMaxStream;
    to.sampleRateMaxBlock = from.sampleRateMaxBlock;
    to.sampleRateMinStream = from.sampleRateMinStream;
    to.sampleRateMinBlock = from.sampleRateMinBlock;
    // Every per-resolution list as long as the resolution list.
    const std::size_t n = to.resolutions.size();
    to.enhancedResolutions.resize(n, false);
    to.sampleRateMaxStream.resize(n, 0.0);
    to.sampleRateMaxBlock.resize(n, 0.0);
    to.sampleRateMinStream.resize(n, 0.0);
    to.sampleRateMinBlock.resize(n, 0.0);
}

void AbstractHardwareOscilloscopeCombined::eraseResolution(std::size_t k)
{
    auto& c = capabilities();
    const auto erase = [k](auto& table) {
        if (k < table.size())
            table.erase(table.begin() + static_cast<std::ptrdiff_t>(k));
    };
    erase(c.resolutions);
    erase(c.enhancedResolutions);
    erase(c.sampleRateMaxStream);
    erase(c.sampleRateMaxBlock);
    erase(c.sampleRateMinStream);
    erase(c.sampleRateMinBlock);
}

void AbstractHardwareOscilloscopeCombined::keepResolutions14And16()
{
    auto& resolutions = capabilities().resolutions;
    for (std::size_t k = 0; k < resolutions.size();) {
        if (resolutions[k] == 14 || resolutions[k] == 16)
            ++k;
        else
            eraseResolution(k);
    }
}

void AbstractHardwareOscilloscopeCombined::setMaster(std::size_t index)
{
    m_master = m_members.at(index);
}

void AbstractHardwareOscilloscopeCombined::buildCapabilities(const AbstractHardwareOscilloscope& member)
{
    const auto& from = member.capabilities();
    auto& to = capabilities();
    to.measureModes = from.measureModes;
    copyResolutions(member);
    to.clockSources = (from.clockSources & 1) | 2;
    to.clockSourceFrequencies = from.clockSourceFrequencies;
    to.clockOutputs = 1;
    to.clockOutputFrequencies.clear();
    to.recordLengthMax = from.recordLengthMax;
    to.segmentCountMax = 1;
    to.presamplesValidOption = from.presamplesValidOption;
    to.streamDataRateMax = 0.0;
    to.channels = from.channels;
    to.triggerInputs.clear();
    to.triggerOutputs.clear();
    addTriggerInputsOutputs(member, 0);
}

void AbstractHardwareOscilloscopeCombined::mergeCapabilities(const AbstractHardwareOscilloscope& member)
{
    const auto& from = member.capabilities();
    auto& to = capabilities();
    to.measureModes &= from.measureModes;

    // Resolutions, with every per-resolution entry matched by resolution value: a position in
    // one instrument's tables says nothing about the other's.
    for (std::size_t k = 0; k < to.resolutions.size();) {
        const auto it = std::find(from.resolutions.begin(), from.resolutions.end(), to.resolutions[k]);
        if (it == from.resolutions.end()) {
            eraseResolution(k);
            continue;
        }
        const auto j = static_cast<std::size_t>(it - from.resolutions.begin());
        if (entryAt(from.enhancedResolutions, j).value_or(false))
            to.enhancedResolutions[k] = true;
        if (const auto r = entryAt(from.sampleRateMaxStream, j))
            to.sampleRateMaxStream[k] = std::min(to.sampleRateMaxStream[k], *r);
        if (const auto r = entryAt(from.sampleRateMaxBlock, j))
            to.sampleRateMaxBlock[k] = std::min(to.sampleRateMaxBlock[k], *r);
        if (const auto r = entryAt(from.sampleRateMinStream, j))
            to.sampleRateMinStream[k] = std::max(to.sampleRateMinStream[k], *r);
        if (const auto r = entryAt(from.sampleRateMinBlock, j))
            to.sampleRateMinBlock[k] = std::max(to.sampleRateMinBlock[k], *r);
        ++k;
    }

    to.clockSources &= (from.clockSources & 1) | 2;
    if (to.clockSources & 1) {
        auto& list = to.clockSourceFrequencies;
        list.erase(std::remove_if(list.begin(), list.end(),
                                  [&from](double f) {
                                      return std::find(from.clockSourceFrequencies.begin(),
                                                       from.clockSourceFrequencies.end(), f)
                                          == from.clockSourceFrequencies.end();
                                  }),
                   list.end());
        if (list.empty())
            to.clockSources &= ~1u;
    }
    for (std::size_t mode = 0; mode < to.recordLengthMax.size(); ++mode)
        to.recordLengthMax[mode] = std::min(to.recordLengthMax[mode], from.recordLengthMax[mode]);
    to.segmentCountMax = std::min(to.segmentCountMax, from.segmentCountMax);
    to.presamplesValidOption = to.presamplesValidOption && from.presamplesValidOption;
    to.channels.insert(to.channels.end(), from.channels.begin(), from.channels.end());
}

void AbstractHardwareOscilloscopeCombined::addTriggerInputsOutputs(const AbstractHardwareOscilloscope& member,
                                                                   std::size_t index)
{
    auto& to = capabilities();
    const auto& info = member.info();
    const std::string prefix
        = info.shortName + info.nameSuffix + "(" + std::to_string(info.serialNumber) + ").";
    const uint32_t memberTag = static_cast<uint32_t>(index + 1) << 24;
    const auto& inputs = member.capabilities().triggerInputs;
    uint16_t inputCount = 0;
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        if (isInternalTriggerInput(member, static_cast<uint16_t>(i)))
            continue;
        to.triggerInputs.push_back(TriggerInputInfo {memberTag | (inputs[i].id & MEMBER_ID_MASK),
                                                     prefix + inputs[i].name, inputs[i].kinds});
        ++inputCount;
    }
    m_inputCounts[&member] = inputCount;
    const auto& outputs = member.capabilities().triggerOutputs;
    uint16_t outputCount = 0;
    for (std::size_t i = 0; i < outputs.size(); ++i) {
        if (isInternalTriggerOutput(member, static_cast<uint16_t>(i)))
            continue;
        to.triggerOutputs.push_back(TriggerOutputInfo {memberTag | (outputs[i].id & MEMBER_ID_MASK),
                                                       prefix + outputs[i].name, outputs[i].events});
        ++outputCount;
    }
    m_outputCounts[&member] = outputCount;
}

void AbstractHardwareOscilloscopeCombined::afterConstruction()
{
    const auto self = m_self.lock();
    if (!self)
        throw std::logic_error("a combination is made with makeHardware");
    std::vector<std::shared_ptr<AbstractHardwareOscilloscopeVerify>> twins;
    const std::size_t masterAt = masterIndex();
    for (std::size_t i = 0; i < m_members.size(); ++i) {
        const auto& member = m_members[i];
        twins.push_back(member->oscilloscopeVerify());
        if (i == masterAt)
            m_master = member;
        if (i == 0)
            buildCapabilities(*member);
        else {
            mergeCapabilities(*member);
            addTriggerInputsOutputs(*member, i);
        }
        for (std::size_t ch = 0; ch < channelCountOf(*member); ++ch)
            m_channelMap.push_back(CombinedChannel {member.get(), static_cast<uint16_t>(ch)});
        {
            MutexLock lock(m_streamMutex);
            m_streamStates.try_emplace(member.get());
        }
        // Removed at once, and its listeners hear of it without waiting for the calls under way
        // (a read of many samples, a start): the members are reset here when no call uses them,
        // else by the last such call as it ends. The entry waits for that reset before it gives
        // the members back (its destructor hands back too), so no reset can reach a unit the
        // host has opened alone again.
        track(connectTracked(member->removed(), m_self, [this] {
            const bool first = flagRemoved();
            beginHandBack();
            if (first)
                emitRemoved();
        }));
        AbstractHardwareOscilloscope* memberPointer = member.get();
        m_memberConnections.emplace_back(
            connectTracked(member->eventSignal(), m_self, [this, memberPointer](Event event, uint32_t value) {
                // Whatever the handling throws stays here: a member's emitter knows nothing of
                // combinations.
                try {
                    onMemberEvent(*memberPointer, event, value);
                } catch (...) {
                }
            }));
    }
    if (!m_master)
        m_master = m_members.back();
    auto twin = std::make_shared<AbstractHardwareOscilloscopeVerifyCombined>(&capabilities());
    twin->setMemberVerifies(std::move(twins));
    setVerify(std::move(twin));
    // A member that went before its removal slot was connected (unplugged while the combination
    // was being made) would never be heard of: taken over at once.
    if (std::any_of(m_members.begin(), m_members.end(), [](const auto& m) { return m->isRemoved(); })) {
        handBack();
        markRemoved();
    }
}

// ---- the hooks' defaults ----

void AbstractHardwareOscilloscopeCombined::memberBlockReady(AbstractHardwareOscilloscope&) { }

bool AbstractHardwareOscilloscopeCombined::armMasterFirst(const OscilloscopeSettings&)
{
    return false;
}

void AbstractHardwareOscilloscopeCombined::adjustMasterSettings(const OscilloscopeSettings&,
                                                                const OscilloscopeCapabilities&,
                                                                OscilloscopeSettings&)
{
}

void AbstractHardwareOscilloscopeCombined::adjustSlaveSettings(const OscilloscopeSettings&,
                                                               const OscilloscopeCapabilities&,
                                                               OscilloscopeSettings&)
{
}

bool AbstractHardwareOscilloscopeCombined::isInternalTriggerInput(const AbstractHardwareOscilloscope&,
                                                                  uint16_t)
{
    return false;
}

TriggerInputSettings
AbstractHardwareOscilloscopeCombined::internalTriggerInputSettings(const AbstractHardwareOscilloscope&,
                                                                   const OscilloscopeSettings&, uint16_t)
{
    return TriggerInputSettings {false, 0};
}

bool AbstractHardwareOscilloscopeCombined::isInternalTriggerOutput(const AbstractHardwareOscilloscope&,
                                                                   uint16_t)
{
    return false;
}

TriggerOutputSettings
AbstractHardwareOscilloscopeCombined::internalTriggerOutputSettings(const AbstractHardwareOscilloscope&,
                                                                    const OscilloscopeSettings&, uint16_t)
{
    return TriggerOutputSettings {false, 0};
}

// ---- member events ----

void AbstractHardwareOscilloscopeCombined::onMemberEvent(AbstractHardwareOscilloscope& member, Event event,
                                                         uint32_t value)
{
    // A member's notice of a run that ended before its latest start (still waiting on the
    // member's loop when the combination started again) counts for no measurement.
    const uint64_t tag = member.eventStartTag();
    if (event != Event::OSCILLOSCOPE_TERRABEL_ERROR && tag != 0 && tag != member.startTag())
        return;
    switch (event) {
    case Event::DATA_READY:
        eventDataReadyHW(member);
        break;
    case Event::DATA_OVERFLOW:
        eventDataOverflowHW();
        break;
    case Event::TRIGGERED:
        eventTriggeredHW(member);
        break;
    case Event::OSCILLOSCOPE_TERRABEL_ERROR:
        eventScpTerrabelErrorHW(member, static_cast<uint16_t>(value));
        break;
    case Event::MEASUREMENT_ABORTED:
        eventMeasurementAbortedHW();
        break;
    default:
        break;
    }
}

void AbstractHardwareOscilloscopeCombined::eventDataReadyHW(AbstractHardwareOscilloscope& member)
{
    // A measurement a member's abort ended delivers nothing more.
    if (m_memberAborted.load())
        return;
    const int32_t mode = m_measureMode.load();
    if (mode == MeasureMode::BLOCK) {
        // A block is ready once every member has ended its run, not once as many notices came: a
        // member may end one run with two (its record handed out for a notice a failed transfer
        // may have lost, then that notice all the same), and the second counted as another
        // member's would have the block read before that member's record is placed.
        const auto at = std::find_if(m_members.begin(), m_members.end(),
                                     [&member](const auto& m) { return m.get() == &member; });
        if (at == m_members.end()
            || m_memberEnded[static_cast<std::size_t>(at - m_members.begin())].exchange(true))
            return;
        memberBlockReady(member);
        if (m_readyCount.fetch_add(1) + 1 == m_members.size())
            postForMeasurement([this] { eventDataReady(); });
        return;
    }
    if (mode != MeasureMode::STREAM)
        throw std::runtime_error("Should not happen!");
    {
        MutexLock lock(m_streamMutex);
        ++m_streamStates[&member].pendingDataReady;
        for (const auto& [m, state] : m_streamStates)
            if (state.hasEnabledChannel && state.pendingDataReady == 0)
                return;
        for (auto& [m, state] : m_streamStates)
            if (state.hasEnabledChannel)
                --state.pendingDataReady;
    }
    postForMeasurement([this] { eventDataReady(); });
}

void AbstractHardwareOscilloscopeCombined::eventDataOverflowHW()
{
    if (m_overflowCount.fetch_add(1) == 0)
        postForMeasurement([this] { eventDataOverflow(); });
}

void AbstractHardwareOscilloscopeCombined::eventMeasurementAbortedHW()
{
    if (m_memberAborted.exchange(true))
        return;
    postForMeasurement([this] {
        const MemberUse use(*this);
        if (!use)
            return;
        {
            MutexLock arming(m_armMutex);
            // The host stopped since: its stop ended the measurement already.
            if (m_stopped)
                return;
            m_stopped = true;
            for (const auto& member : m_members) {
                try {
                    member->stop();
                } catch (const std::exception&) {
                }
            }
        }
        eventMeasurementAborted();
    });
}

void AbstractHardwareOscilloscopeCombined::eventTriggeredHW(AbstractHardwareOscilloscope&)
{
    if (m_triggeredCount.fetch_add(1) + 1 == m_members.size())
        postForMeasurement([this] { eventTriggered(); });
}

void AbstractHardwareOscilloscopeCombined::eventScpTerrabelErrorHW(AbstractHardwareOscilloscope& member,
                                                                   uint16_t channel)
{
    std::size_t first = 0;
    for (const auto& m : m_members) {
        if (m.get() == &member) {
            const auto combined = static_cast<uint16_t>(first + channel);
            eventLoop().post([this, combined] { eventScpTerrabelError(combined); });
            return;
        }
        first += channelCountOf(*m);
    }
}

// ---- measuring ----

void AbstractHardwareOscilloscopeCombined::advance(const AbstractHardwareOscilloscope& member, std::size_t& b,
                                                   std::size_t& c, std::size_t& d) const
{
    b += channelCountOf(member);
    const auto in = m_inputCounts.find(&member);
    c += in == m_inputCounts.end() ? 0 : in->second;
    const auto out = m_outputCounts.find(&member);
    d += out == m_outputCounts.end() ? 0 : out->second;
}

void AbstractHardwareOscilloscopeCombined::sliceSettings(const AbstractHardwareOscilloscope& member,
                                                         const OscilloscopeSettings& settings,
                                                         OscilloscopeSettings& memberSettings, std::size_t& b,
                                                         std::size_t& c, std::size_t& d)
{
    const auto& caps = member.capabilities();
    const std::size_t n = caps.channels.size();
    if (b + n > settings.channels.size())
        throw std::runtime_error("Settings without every combined channel");
    memberSettings.channels.assign(settings.channels.begin() + static_cast<std::ptrdiff_t>(b),
                                   settings.channels.begin() + static_cast<std::ptrdiff_t>(b + n));
    b += n;
    memberSettings.triggerInputs.clear();
    for (std::size_t i = 0; i < caps.triggerInputs.size(); ++i) {
        const auto index = static_cast<uint16_t>(i);
        if (isInternalTriggerInput(member, index))
            memberSettings.triggerInputs.push_back(
                internalTriggerInputSettings(member, memberSettings, index));
        else
            memberSettings.triggerInputs.push_back(settings.triggerInputs.at(c++));
    }
    memberSettings.triggerOutputs.clear();
    for (std::size_t i = 0; i < caps.triggerOutputs.size(); ++i) {
        const auto index = static_cast<uint16_t>(i);
        if (isInternalTriggerOutput(member, index))
            memberSettings.triggerOutputs.push_back(
                internalTriggerOutputSettings(member, memberSettings, index));
        else
            memberSettings.triggerOutputs.push_back(settings.triggerOutputs.at(d++));
    }
}

bool AbstractHardwareOscilloscopeCombined::start(const OscilloscopeSettings& settings, bool initOnly)
{
    if (initOnly)
        throw std::runtime_error("Not supported");
    const MemberUse use(*this);
    if (!use)
        return false;
    return startPrepared(settings, true);
}

bool AbstractHardwareOscilloscopeCombined::startPrepared(const OscilloscopeSettings& settings, bool prepare)
{
    MutexLock arming(m_armMutex);
    m_measurement.fetch_add(1);
    m_rearms.store(0);
    m_memberAborted.store(false);
    m_stopped = false;
    try {
        m_blockSettings = settings;
        if (prepare)
            prepareMembers();
        if (startMembers(settings))
            return true;
    } catch (const std::exception&) {
    }
    // The host hears of the refusal by the result alone: a member armed before another refused
    // may still end its block, and that notice, counted or already posted, must not end the
    // refused measurement as data ready (read, it would be the members' records of runs before)
    // or as aborted.
    m_memberAborted.store(true);
    m_measurement.fetch_add(1);
    m_stopped = true;
    for (const auto& member : m_members) {
        try {
            member->stop();
        } catch (const std::exception&) {
        }
    }
    return false;
}

bool AbstractHardwareOscilloscopeCombined::startMembers(const OscilloscopeSettings& settings)
{
    // Each member's run from here on is the new one: a notice of its earlier run that is still on
    // its way (handled while the master is armed, say) carries an older tag and is not counted.
    for (const auto& member : m_members)
        member->startRequested();
    if (settings.measureMode == MeasureMode::BLOCK) {
        for (std::size_t i = 0; i < m_members.size(); ++i)
            m_memberEnded[i].store(false);
        m_readyCount.exchange(0);
        m_triggeredCount.exchange(0);
    } else {
        MutexLock lock(m_streamMutex);
        std::size_t b = 0;
        for (const auto& member : m_members) {
            auto& state = m_streamStates[member.get()];
            state = MemberStreamState {};
            const std::size_t n = channelCountOf(*member);
            for (std::size_t i = b; i < b + n && i < settings.channels.size(); ++i)
                if (settings.channels[i].enabled)
                    state.hasEnabledChannel = true;
            b += n;
        }
    }
    m_overflowCount.exchange(0);
    m_measureMode.store(settings.measureMode);
    m_sampleRate = settings.sampleRate;
    m_resolution = settings.resolution;

    OscilloscopeSettings masterSettings = settings;
    {
        std::size_t b = 0, c = 0, d = 0;
        for (const auto& member : m_members) {
            if (member == m_master) {
                sliceSettings(*member, settings, masterSettings, b, c, d);
                break;
            }
            advance(*member, b, c, d);
        }
    }
    adjustMasterSettings(settings, m_master->capabilities(), masterSettings);
    if (!m_master->start(masterSettings, true))
        throw std::runtime_error("Master init failed!");
    const bool masterFirst = armMasterFirst(masterSettings);
    if (masterFirst) {
        if (m_beforeMasterStart)
            m_beforeMasterStart();
        if (!m_master->start(masterSettings, false))
            throw std::runtime_error("Master start failed!");
    }

    OscilloscopeSettings slaveSettings = settings;
    slaveSettings.triggerTimeout = -1.0;
    std::size_t b = 0, c = 0, d = 0;
    for (const auto& member : m_members) {
        if (member == m_master) {
            advance(*member, b, c, d);
            continue;
        }
        sliceSettings(*member, settings, slaveSettings, b, c, d);
        adjustSlaveSettings(settings, member->capabilities(), slaveSettings);
        if (!member->start(slaveSettings, false))
            throw std::runtime_error("Slave start failed!");
    }
    if (masterFirst)
        return true;
    if (m_beforeMasterStart)
        m_beforeMasterStart();
    if (!m_master->start(masterSettings, false))
        throw std::runtime_error("Master start failed!");
    return true;
}

void AbstractHardwareOscilloscopeCombined::rearm()
{
    const MemberUse use(*this);
    if (!use)
        return;
    const uint64_t measurement = m_measurement.load();
    bool refused = false;
    {
        MutexLock arming(m_armMutex);
        // A start or stop of the host's since the block began: the block is no longer asked for.
        if (m_stopped || m_measurement.load() != measurement
            || m_blockSettings.measureMode != MeasureMode::BLOCK)
            return;
        // A block whose members keep making no one measurement is given up, not armed for ever.
        if (m_rearms.load() >= MAX_REARMS) {
            refused = true;
        } else {
            m_rearms.fetch_add(1);
            try {
                prepareMembers();
                refused = !startMembers(m_blockSettings);
            } catch (const std::exception&) {
                refused = true;
            }
        }
        if (refused) {
            m_stopped = true;
            for (const auto& member : m_members) {
                try {
                    member->stop();
                } catch (const std::exception&) {
                }
            }
        }
    }
    if (refused)
        eventMeasurementAborted();
}

void AbstractHardwareOscilloscopeCombined::forceMembers()
{
    MutexLock arming(m_armMutex);
    if (m_stopped)
        return;
    for (const auto& member : m_members) {
        try {
            member->forceTrigger();
        } catch (const std::exception&) {
        }
    }
}

StopResult AbstractHardwareOscilloscopeCombined::stop()
{
    const MemberUse use(*this);
    if (!use)
        return StopResult::failed();
    MutexLock arming(m_armMutex);
    m_stopped = true;
    std::size_t stopped = 0;
    uint32_t noticed = 0;
    for (const auto& member : m_members) {
        const StopResult result = member->stop();
        stopped += result.succeeded ? 1 : 0;
        noticed += result.ended ? 0 : 1;
    }
    if (m_measureMode.load() == MeasureMode::BLOCK) {
        // A member whose run ends with its data-ready notice, raised already: wait until every
        // such notice was counted. A member whose stop failed, or that found its record complete
        // with its notice perhaps lost, is not waited for: that notice may never come. More
        // members ended than such members (one that finished but still succeeded) end the wait
        // too: they can only grow.
        while (m_readyCount.load() < noticed) {
            // A removal hands the members back, and that waits for this use to end.
            if (isRemoved() || isHandedBack())
                return StopResult::failed();
            // A measurement a member's abort ended counts no notice any more: none to wait for.
            if (m_memberAborted.load())
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    if (stopped != 0)
        return StopResult::stopped();
    // No member took the stop. When every one's notice ends its run, the combination's own notice
    // ends this one (its record is lined up there); otherwise the run is over without a record.
    return noticed == m_members.size() && m_measureMode.load() == MeasureMode::BLOCK
        ? StopResult::endsWithItsNotice()
        : StopResult::failed();
}

bool AbstractHardwareOscilloscopeCombined::forceTrigger()
{
    const MemberUse use(*this);
    return use && m_master->forceTrigger();
}

bool AbstractHardwareOscilloscopeCombined::isTimeoutTriggered()
{
    return m_master->isTimeoutTriggered();
}

bool AbstractHardwareOscilloscopeCombined::isForceTriggered()
{
    return m_master->isForceTriggered();
}

const AbstractHardwareOscilloscopeCombined::CombinedChannel&
AbstractHardwareOscilloscopeCombined::mapped(uint16_t channel) const
{
    if (channel >= m_channelMap.size())
        throw std::out_of_range("Invalid channel");
    return m_channelMap[channel];
}

bool AbstractHardwareOscilloscopeCombined::isChannelTriggered(uint16_t channel)
{
    if (channel >= m_channelMap.size())
        return false;
    const auto& entry = m_channelMap[channel];
    return entry.member->isChannelTriggered(entry.channel);
}

bool AbstractHardwareOscilloscopeCombined::isTriggerInputTriggered(uint32_t id)
{
    if (id < 0x1000000)
        return false;
    const std::size_t index = (id >> 24) - 1;
    // Not a listed input (the front object asks only for those): false.
    if (index >= m_members.size())
        return false;
    return m_members[index]->isTriggerInputTriggered(id & MEMBER_ID_MASK);
}

uint32_t AbstractHardwareOscilloscopeCombined::getData(void** buffers, uint16_t channelCount, uint32_t start,
                                                       uint32_t count)
{
    const MemberUse use(*this);
    if (!use)
        return 0;
    using Read = uint32_t (*)(AbstractHardwareOscilloscope*, void**, uint16_t, uint32_t, uint32_t);
    Read read = [](AbstractHardwareOscilloscope* member, void** b, uint16_t n, uint32_t s, uint32_t c) {
        return member->getData(b, n, s, c);
    };
    using Task = ThreadPool::TaskFunctionHelper<uint32_t, Read, AbstractHardwareOscilloscope*, void**,
                                                uint16_t, uint32_t, uint32_t>;
    struct Job {
        AbstractHardwareOscilloscope* member;
        void** buffers;
        uint16_t count;
    };
    uint32_t result = count;
    std::vector<Job> jobs;
    jobs.reserve(m_members.size());
    std::size_t d = 0;
    for (const auto& member : m_members) {
        const std::size_t memberChannels = channelCountOf(*member);
        if (d >= channelCount) {
            result = 0;
            break;
        }
        const auto n = static_cast<uint16_t>(std::min<std::size_t>(channelCount - d, memberChannels));
        if (n == 0) {
            result = 0;
            break;
        }
        jobs.push_back(Job {member.get(), buffers + d, n});
        d += memberChannels;
    }
    // Every member but the last reads on a pool task, the last on this thread; all are joined
    // before anything is returned or thrown (the tasks write into the caller's buffers).
    std::vector<std::unique_ptr<Task>> tasks;
    tasks.reserve(jobs.size());
    std::vector<ThreadPool::AbstractTask*> started;
    for (std::size_t i = 0; i + 1 < jobs.size(); ++i) {
        tasks.push_back(
            std::make_unique<Task>(read, jobs[i].member, jobs[i].buffers, jobs[i].count, start, count));
        tasks.back()->startIn(m_readContext.handle());
        started.push_back(tasks.back().get());
    }
    uint32_t last = count;
    std::exception_ptr lastError;
    if (!jobs.empty()) {
        try {
            last = read(jobs.back().member, jobs.back().buffers, jobs.back().count, start, count);
        } catch (...) {
            lastError = std::current_exception();
        }
    }
    ThreadPool::waitAll(started);
    for (const auto& task : tasks) {
        if (task->error())
            std::rethrow_exception(task->error());
        result = std::min(result, task->result());
    }
    if (lastError)
        std::rethrow_exception(lastError);
    return std::min(result, last);
}

bool AbstractHardwareOscilloscopeCombined::releaseRecord() noexcept
{
    try {
        const MemberUse use(*this);
        if (!use)
            return false;
        bool released = true;
        for (const auto& member : m_members)
            released = member->releaseRecord() && released;
        return released;
    } catch (...) {
        return false;
    }
}

const std::vector<uint8_t>* AbstractHardwareOscilloscopeCombined::getTenaxilData()
{
    m_tenaxil.assign(m_channelMap.size(), 0);
    std::size_t c = 0;
    for (const auto& member : m_members) {
        const std::size_t n = channelCountOf(*member);
        if (const auto* results = member->getTenaxilData()) {
            const std::size_t copy
                = std::min({n, results->size(), m_tenaxil.size() - std::min(c, m_tenaxil.size())});
            std::copy_n(results->begin(), copy, m_tenaxil.begin() + static_cast<std::ptrdiff_t>(c));
        }
        c += n;
    }
    return &m_tenaxil;
}

uint64_t AbstractHardwareOscilloscopeCombined::getValidPreSampleCount()
{
    std::size_t lowest = 0;
    uint64_t value = UINT64_MAX;
    for (std::size_t i = 0; i < m_members.size(); ++i) {
        const uint64_t v = m_members[i]->getValidPreSampleCount();
        if (v < value) {
            value = v;
            lowest = i;
        }
    }
    return m_members[lowest]->getValidPreSampleCount();
}

uint64_t AbstractHardwareOscilloscopeCombined::getDataRawMin(uint16_t channel)
{
    const auto& entry = mapped(channel);
    return entry.member->getDataRawMin(entry.channel);
}

uint64_t AbstractHardwareOscilloscopeCombined::getDataRawZero(uint16_t channel)
{
    const auto& entry = mapped(channel);
    return entry.member->getDataRawZero(entry.channel);
}

uint64_t AbstractHardwareOscilloscopeCombined::getDataRawMax(uint16_t channel)
{
    const auto& entry = mapped(channel);
    return entry.member->getDataRawMax(entry.channel);
}

bool AbstractHardwareOscilloscopeCombined::isRangeMaxReachable(uint16_t channel)
{
    const auto& entry = mapped(channel);
    return entry.member->isRangeMaxReachable(entry.channel);
}

DataRawType AbstractHardwareOscilloscopeCombined::getDataRawType(uint16_t channel)
{
    const auto& entry = mapped(channel);
    return entry.member->getDataRawType(entry.channel);
}

bool AbstractHardwareOscilloscopeCombined::setTerrabelEnabled(uint16_t channel, bool enabled)
{
    const auto& entry = mapped(channel);
    const MemberUse use(*this);
    return use && entry.member->setTerrabelEnabled(entry.channel, enabled);
}

bool AbstractHardwareOscilloscopeCombined::setTerrabelThreshold(uint16_t channel, double threshold)
{
    const auto& entry = mapped(channel);
    const MemberUse use(*this);
    return use && entry.member->setTerrabelThreshold(entry.channel, threshold);
}

} // namespace Morvak
