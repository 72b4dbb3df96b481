#ifndef TESTS_SUPPORT_JACKPEER_H_
#define TESTS_SUPPORT_JACKPEER_H_

#include <jack/jack.h>

#include <atomic>
#include <cstddef>
#include <string>
#include <vector>

namespace vyn::test {

// A small JACK client for tests, on the server that JACK_DEFAULT_SERVER names
// (see JackServer). Its output ports "out_1", "out_2", ... play a known
// signal: output c at frame n is offsets[c] + step * n, with n counting the
// frames the client has processed from 1 (constants with step 0, a ramp that
// shows order and losses with step 1; exact in floats while n < 2^22, about
// 87 s at 48 kHz, after which n starts again from 1). Its input ports "in_1",
// ... record the first `captureFrames` frames they receive.
class JackPeer {
public:
    JackPeer(std::string clientName, std::vector<float> offsets, float step, int inputs = 0,
             size_t captureFrames = 0);
    ~JackPeer();
    JackPeer(const JackPeer&) = delete;
    JackPeer& operator=(const JackPeer&) = delete;

    // Opens the client (never starting a server), registers its ports and
    // activates it. False when any step fails.
    bool open();
    void close();

    // Connects output k to the k-th audio input port of another client, in
    // the server's port order; false when any connection fails or that client
    // has fewer inputs.
    bool connectOutputsTo(const std::string& otherClient);
    // Connects the k-th audio output port of another client to input k.
    bool connectInputsFrom(const std::string& otherClient);

    // Full names of the audio ports of a client with the given JACK port flags
    // (JackPortIsInput or JackPortIsOutput), in the server's order.
    std::vector<std::string> portsOf(const std::string& otherClient, unsigned long flags) const;

    // Frames recorded so far on each input, and a copy of one input's record.
    size_t capturedFrames() const { return captured.load(std::memory_order_acquire); }
    std::vector<float> capture(int input) const;

    jack_nframes_t sampleRate() const;

private:
    static int process(jack_nframes_t frames, void* self);
    bool connectPorts(const std::vector<std::string>& sources, const std::vector<std::string>& destinations);

    std::string clientName;
    std::vector<float> offsets;
    float step;
    int inputCount;
    size_t captureFrames;
    jack_client_t* client = nullptr;
    std::vector<jack_port_t*> outputPorts;
    std::vector<jack_port_t*> inputPorts;
    // Written only by the process callback; published through `captured`.
    std::vector<std::vector<float>> records;
    std::atomic<size_t> captured{0};
    // Process-callback state only.
    unsigned long frameCounter = 0;
};

}  // namespace vyn::test

#endif  // TESTS_SUPPORT_JACKPEER_H_
