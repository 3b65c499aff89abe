// Message handles of the network stand-in made directly, for the targets that hand messages of
// every kind (replies, error replies) to a connection's event bridge. Needs the stand-in compiled
// into the target.
#pragma once

#include "morvak_nw.h"
#include "runtime.h"

#include <cstddef>
#include <cstdint>
#include <memory>

namespace FuzzNw {

inline morvak_nw_handle makeMessage(uint16_t command, bool error, const uint8_t* data, std::size_t size)
{
    auto message = std::make_shared<MorvakNw::MessageData>();
    message->kind = error ? MorvakNw::FrameKind::ErrorReply : MorvakNw::FrameKind::Reply;
    message->command = command;
    message->errorCode = error ? 1 : 0;
    message->payload.assign(data, data + size);
    return MorvakNw::addHandle(MorvakNw::MessagePtr(std::move(message)));
}

} // namespace FuzzNw
