#ifndef SRC_AV_PACKET_H_
#define SRC_AV_PACKET_H_

struct AVPacket;

namespace vyn::av {

// Owns one FFmpeg packet for one decode or encode on one thread.
class Packet {
public:
    Packet() = default;
    ~Packet();
    Packet(const Packet&) = delete;
    Packet& operator=(const Packet&) = delete;

    // Allocates a packet with no data and size 0; false, with no message,
    // when FFmpeg cannot.
    bool create();

    AVPacket* get() const { return packet; }

private:
    AVPacket* packet = nullptr;
};

}  // namespace vyn::av

#endif  // SRC_AV_PACKET_H_
