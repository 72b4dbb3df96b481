/*
 * Runs a JACK client that plays a computable signal and records what it receives, so that tests
 * can compare samples exactly. open() fills the port lists before activation; from then on JACK's
 * thread calls process(), which reads those lists, and the test thread connects ports and fetches
 * recordings. The two threads meet in the atomic `captured`, which says how many recorded frames
 * are complete.
 */
#include "support/JackPeer.h"

#include <algorithm>
#include <cerrno>

namespace vyn::test {

namespace {

// Below 2^22 a float still has steps of 0.25, so an offset of 0.25 added to a whole n stays exact.
constexpr unsigned long kCounterWrap = 1ul << 22;

}  // namespace

// The records get their full size here, so the process callback has no need to allocate.
JackPeer::JackPeer(std::string clientName, std::vector<float> offsets, float step, int inputs, size_t captureFrames)
    : clientName(std::move(clientName)),
      offsets(std::move(offsets)),
      step(step),
      inputCount(inputs),
      captureFrames(captureFrames),
      records(static_cast<size_t>(inputs), std::vector<float>(captureFrames)) {}

JackPeer::~JackPeer() { close(); }

bool JackPeer::open() {
    jack_status_t status;
    client = jack_client_open(clientName.c_str(), JackNoStartServer, &status);
    if (!client) {
        return false;
    }
    for (size_t c = 0; c < offsets.size(); ++c) {
        std::string name = "out_" + std::to_string(c + 1);
        jack_port_t* port = jack_port_register(client, name.c_str(), JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0);
        if (!port) {
            // A failure leaves the client open with the ports made so far; close() or the
            // destructor cleans up.
            return false;
        }
        outputPorts.push_back(port);
    }
    for (int c = 0; c < inputCount; ++c) {
        std::string name = "in_" + std::to_string(c + 1);
        jack_port_t* port = jack_port_register(client, name.c_str(), JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
        if (!port) {
            return false;
        }
        inputPorts.push_back(port);
    }
    // The callback must be set before activation, and the port vectors must not change after it,
    // since process() walks them without a lock.
    return jack_set_process_callback(client, &JackPeer::process, this) == 0 && jack_activate(client) == 0;
}

void JackPeer::close() {
    if (client) {
        // Closing ends the callbacks, so the port lists are cleared only afterwards. Recordings
        // are kept and can still be read.
        jack_client_close(client);
        client = nullptr;
        outputPorts.clear();
        inputPorts.clear();
    }
}

int JackPeer::process(jack_nframes_t frames, void* self) {
    auto* peer = static_cast<JackPeer*>(self);
    for (size_t c = 0; c < peer->outputPorts.size(); ++c) {
        auto* out = static_cast<float*>(jack_port_get_buffer(peer->outputPorts[c], frames));
        // Each channel counts from the same start, so all outputs carry the same n in a given
        // frame. The shared counter moves on once, after the loop.
        unsigned long n = peer->frameCounter;
        for (jack_nframes_t i = 0; i < frames; ++i) {
            // Keeps n within 1 to 4194304: 0 gives 1, and 4194304 gives 1 again.
            n = n % kCounterWrap + 1;
            out[i] = peer->offsets[c] + peer->step * static_cast<float>(n);
        }
    }
    for (jack_nframes_t i = 0; i < frames; ++i) {
        peer->frameCounter = peer->frameCounter % kCounterWrap + 1;
    }

    size_t done = peer->captured.load(std::memory_order_relaxed);
    // Caps the copy at the space left: with captureFrames 1000 and periods of 512, the calls take
    // 512, 488 and then 0 frames.
    size_t take = std::min<size_t>(frames, peer->captureFrames - done);
    if (take > 0) {
        for (size_t c = 0; c < peer->inputPorts.size(); ++c) {
            auto* in = static_cast<const float*>(jack_port_get_buffer(peer->inputPorts[c], frames));
            std::copy(in, in + take, peer->records[c].begin() + static_cast<std::ptrdiff_t>(done));
        }
        // The release store follows the copies and pairs with the acquire load in
        // capturedFrames(), so a reader that sees the new count also sees the samples.
        peer->captured.store(done + take, std::memory_order_release);
    }
    return 0;
}

std::vector<std::string> JackPeer::portsOf(const std::string& otherClient, unsigned long flags) const {
    std::vector<std::string> names;
    if (!client) {
        return names;
    }
    // The pattern is a regular expression: anchor it to the client's prefix.
    std::string pattern = "^" + otherClient + ":";
    // Returns null when nothing matches, which gives an empty list. Otherwise the array ends with
    // a null entry and is freed with jack_free.
    const char** ports = jack_get_ports(client, pattern.c_str(), JACK_DEFAULT_AUDIO_TYPE, flags);
    if (ports) {
        for (const char** port = ports; *port; ++port) {
            names.emplace_back(*port);
        }
        jack_free(ports);
    }
    return names;
}

bool JackPeer::connectPorts(const std::vector<std::string>& sources, const std::vector<std::string>& destinations) {
    if (!client || sources.size() > destinations.size()) {
        return false;
    }
    for (size_t k = 0; k < sources.size(); ++k) {
        int result = jack_connect(client, sources[k].c_str(), destinations[k].c_str());
        // A connection that already exists counts as success, so connecting twice is harmless. On
        // other errors, the connections already made stay.
        if (result != 0 && result != EEXIST) {
            return false;
        }
    }
    return true;
}

bool JackPeer::connectOutputsTo(const std::string& otherClient) {
    std::vector<std::string> own;
    for (jack_port_t* port : outputPorts) {
        // Asks JACK for the full name, as the server may have given the client a different name if
        // clientName was taken.
        own.emplace_back(jack_port_name(port));
    }
    return connectPorts(own, portsOf(otherClient, JackPortIsInput));
}

bool JackPeer::connectInputsFrom(const std::string& otherClient) {
    std::vector<std::string> own;
    for (jack_port_t* port : inputPorts) {
        own.emplace_back(jack_port_name(port));
    }
    std::vector<std::string> theirs = portsOf(otherClient, JackPortIsOutput);
    if (theirs.size() < own.size()) {
        return false;
    }
    // connectPorts rejects more sources than destinations, so surplus outputs are dropped: 4
    // outputs for 2 inputs leaves the first 2.
    theirs.resize(own.size());
    // Sources are the other client's outputs here.
    return connectPorts(theirs, own);
}

std::vector<float> JackPeer::capture(int input) const {
    // The count is read once, before copying; the callback writes only beyond it, so this may run
    // during recording. An input out of range makes at() throw.
    size_t frames = capturedFrames();
    const std::vector<float>& record = records.at(static_cast<size_t>(input));
    return std::vector<float>(record.begin(), record.begin() + static_cast<std::ptrdiff_t>(frames));
}

jack_nframes_t JackPeer::sampleRate() const { return client ? jack_get_sample_rate(client) : 0; }

}  // namespace vyn::test
