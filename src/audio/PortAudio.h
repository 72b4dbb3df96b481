#ifndef SRC_AUDIO_PORTAUDIO_H_
#define SRC_AUDIO_PORTAUDIO_H_

#include <portaudio.h>

#include <atomic>
#include <cstdint>
#include <memory>

namespace vyn::audio {

class Ingress;

// The audio library's set-up and the one duplex or one-sided stream of the
// server, opened on the JACK host API's default devices as the JACK client
// "VynaluxSynth". Input lands in an Ingress that the frame loop drains; the
// output, when opened, plays silence. create() and destroy() run on the main
// thread; the stream callback runs on the audio library's thread.
class PortAudio {
public:
    // Channel counts of 0 or less open no input or no output.
    PortAudio(int inputChannels, int outputChannels);
    ~PortAudio();
    PortAudio(const PortAudio&) = delete;
    PortAudio& operator=(const PortAudio&) = delete;

    // Main thread. Initialises the library and starts the stream; true
    // without doing anything when no channels are requested. False after
    // one error line (a warning for a second call); the library may then
    // stay initialised until destroy().
    bool create();

    // Main thread. Terminates the library, closing the stream; returns
    // promptly even when the JACK server has gone away. Safe to call twice
    // or before create().
    void destroy();

    // The input ring; empty without input channels or before create().
    std::shared_ptr<Ingress> ingress() const { return sharedIngress; }

private:
    friend int audioStreamCallback(const void* input, void* output, unsigned long frameCount,
                                   const PaStreamCallbackTimeInfo* timeInfo, PaStreamCallbackFlags statusFlags,
                                   void* userData);

    // True when the stream was started and JACK no longer runs its
    // callback, so closing it would wait for a stop that never comes.
    bool streamStalled() const;

    int inputChannels;
    int outputChannels;
    // The library is initialised and must be terminated, also after a
    // create() that failed part-way.
    bool initialized = false;
    PaStream* stream = nullptr;
    // Shared with the compositor's audio stager, which reads what the
    // callback writes and may outlive this object.
    std::shared_ptr<Ingress> sharedIngress;
    // Counts stream callbacks, so destroy() can tell a live server from one
    // that died a moment ago or hangs.
    std::atomic<uint64_t> callbackCount{0};
};

// The stream callback (user data: the PortAudio object). Copies input into the
// Ingress and silences the output; always continues. Never allocates, locks
// or logs: it runs on the audio library's real-time thread.
int audioStreamCallback(const void* input, void* output, unsigned long frameCount,
                        const PaStreamCallbackTimeInfo* timeInfo, PaStreamCallbackFlags statusFlags, void* userData);

}  // namespace vyn::audio

#endif  // SRC_AUDIO_PORTAUDIO_H_
