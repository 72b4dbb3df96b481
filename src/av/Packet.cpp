/*
 * Allocates an FFmpeg packet on request and frees it with its owner, created or not.
 */
#include "av/Packet.h"

extern "C" {
#include <libavcodec/packet.h>
}

#include <cassert>

namespace vyn::av {

Packet::~Packet() { av_packet_free(&packet); }

bool Packet::create() {
    assert(!packet && "Packet::create called twice");
    packet = av_packet_alloc();
    return packet != nullptr;
}

}  // namespace vyn::av
