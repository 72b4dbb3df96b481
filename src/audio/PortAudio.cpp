#include "audio/PortAudio.h"

#include "audio/Ingress.h"
#include "infra/ThreadSignalStack.h"

#include <pa_jack.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <cstring>
#include <thread>

namespace vyn::audio {

PortAudio::PortAudio(int inputChannels, int outputChannels)
    : inputChannels(inputChannels), outputChannels(outputChannels) {}

PortAudio::~PortAudio() {
    destroy();
    sharedIngress.reset();
}

bool PortAudio::create() {
    if (inputChannels <= 0 && outputChannels <= 0) {
        spdlog::info("No input or output audio channels selected, skipping PortAudio initialization");
        return true;
    }
    if (initialized) {
        spdlog::warn("Duplicate calls to PortAudio::create()");
        return false;
    }

    spdlog::info("Initializing PortAudio subsystem: {}", Pa_GetVersionInfo()->versionText);
    // The client name must be set before initialisation opens the JACK client.
    PaError result = PaJack_SetClientName("VynaluxSynth");
    spdlog::info("Setting PortAudio JACK client name to VynaluxSynth");
    if (result != paNoError) {
        spdlog::error("Failed to set PortAudio JACK client name: {}", Pa_GetErrorText(result));
        return false;
    }
    spdlog::info("Initializing PortAudio subsystem.");
    result = Pa_Initialize();
    if (result != paNoError) {
        spdlog::error("Failed to initialize PortAudio subsystem: {}", Pa_GetErrorText(result));
        return false;
    }
    initialized = true;

    PaHostApiIndex jack = Pa_HostApiTypeIdToHostApiIndex(paJACK);
    if (jack < 0) {
        spdlog::error("PortAudio failed to find JACK, is it running? {}.", Pa_GetErrorText(jack));
        return false;
    }
    const PaHostApiInfo* apiInfo = Pa_GetHostApiInfo(jack);
    if (!apiInfo) {
        spdlog::error("Failed to get PortAudio API info.");
        return false;
    }

    PaStreamParameters inputParameters = {};
    double inputSampleRate = 0.0;
    if (inputChannels > 0) {
        PaDeviceIndex device = apiInfo->defaultInputDevice;
        if (device == paNoDevice) {
            spdlog::error("No default audio input device configured.");
            return false;
        }
        const PaDeviceInfo* deviceInfo = Pa_GetDeviceInfo(device);
        if (!deviceInfo) {
            spdlog::error("Failed to retrieve info about default audio input device.");
            return false;
        }
        spdlog::info("Audio input {} max channels: {}, low latency: {}s, high latency: {}s, default sample rate: {}",
                     deviceInfo->name, deviceInfo->maxInputChannels, deviceInfo->defaultLowInputLatency,
                     deviceInfo->defaultHighInputLatency, deviceInfo->defaultSampleRate);
        if (deviceInfo->maxInputChannels < inputChannels) {
            spdlog::error("Requested {} input channels, but audio input configured to support maximum of {} channels.",
                          inputChannels, deviceInfo->maxInputChannels);
            return false;
        }
        inputParameters.device = device;
        inputParameters.channelCount = inputChannels;
        inputParameters.sampleFormat = paFloat32;
        inputParameters.suggestedLatency = deviceInfo->defaultLowInputLatency;
        inputParameters.hostApiSpecificStreamInfo = nullptr;
        inputSampleRate = deviceInfo->defaultSampleRate;

        sharedIngress = std::make_shared<Ingress>(inputChannels, static_cast<int>(inputSampleRate));
        if (!sharedIngress->create()) {
            spdlog::error("PortAudio failed to create Ingress object.");
            return false;
        }
    }

    PaStreamParameters outputParameters = {};
    double outputSampleRate = 0.0;
    if (outputChannels > 0) {
        PaDeviceIndex device = apiInfo->defaultOutputDevice;
        if (device == paNoDevice) {
            spdlog::error("No default audio output device configured.");
            return false;
        }
        const PaDeviceInfo* deviceInfo = Pa_GetDeviceInfo(device);
        if (!deviceInfo) {
            spdlog::error("Failed to retrieve info about default audio output device.");
            return false;
        }
        spdlog::info("Audio output max channels: {}, low latency: {}s, high latency: {}s, default sample rate: {}",
                     deviceInfo->maxOutputChannels, deviceInfo->defaultLowOutputLatency,
                     deviceInfo->defaultHighOutputLatency, deviceInfo->defaultSampleRate);
        if (deviceInfo->maxOutputChannels < outputChannels) {
            spdlog::error(
                "Requested {} output channels, but audio output configured to support maximum of {} channels.",
                outputChannels, deviceInfo->maxOutputChannels);
            return false;
        }
        outputParameters.device = device;
        outputParameters.channelCount = outputChannels;
        outputParameters.sampleFormat = paFloat32;
        outputParameters.suggestedLatency = deviceInfo->defaultLowOutputLatency;
        outputParameters.hostApiSpecificStreamInfo = nullptr;
        outputSampleRate = deviceInfo->defaultSampleRate;
        if (inputSampleRate > 0.0 && inputSampleRate != outputSampleRate) {
            spdlog::error("Sample rate mismatch between audio input and output, not supported.");
            return false;
        }
    }

    double sampleRate = outputChannels > 0 ? outputSampleRate : inputSampleRate;
    result = Pa_OpenStream(&stream, inputChannels > 0 ? &inputParameters : nullptr,
                           outputChannels > 0 ? &outputParameters : nullptr, sampleRate, paFramesPerBufferUnspecified,
                           paNoFlag, audioStreamCallback, this);
    if (result != paNoError) {
        stream = nullptr;
        spdlog::error("PortAudio failed to open stream: {}", Pa_GetErrorText(result));
        return false;
    }
    result = Pa_StartStream(stream);
    if (result != paNoError) {
        spdlog::error("PortAudio failed to start stream: {}", Pa_GetErrorText(result));
        return false;
    }
    return true;
}

bool PortAudio::streamStalled() const {
    if (!stream || Pa_IsStreamStopped(stream) != 0) {
        // Never started, or stopped: closing does not wait for the callback.
        return false;
    }
    if (Pa_IsStreamActive(stream) == 0) {
        // JACK has shut the client down: the server went away or threw the
        // client out. The stream still counts as running but is called no more.
        return true;
    }
    // Active as far as the library knows. A server that died a moment ago or
    // hangs no longer calls back: give it a few periods to show it lives.
    uint64_t before = callbackCount.load(std::memory_order_relaxed);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    while (std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        if (callbackCount.load(std::memory_order_relaxed) != before) {
            return false;
        }
    }
    return true;
}

void PortAudio::destroy() {
    if (!initialized) {
        return;
    }
    spdlog::info("Terminating PortAudio subsystem.");
    // Terminating closes the stream, which stops it first: the JACK host API
    // then waits for minutes until the stream callback confirms the stop.
    // When JACK no longer runs that callback, leave the library as it is
    // rather than hang shutdown; the process is ending anyway, and a later
    // create() in it fails to open a stream. A server that dies within the
    // one period that a live stop takes is not covered: the library then
    // wakes but may abort on the lost ports.
    if (streamStalled()) {
        spdlog::warn("PortAudio lost its JACK server, leaving the stream open.");
    } else {
        Pa_Terminate();
    }
    stream = nullptr;
    initialized = false;
}

int audioStreamCallback(const void* input, void* output, unsigned long frameCount,
                        const PaStreamCallbackTimeInfo* /*timeInfo*/, PaStreamCallbackFlags /*statusFlags*/,
                        void* userData) {
    // The callback runs on the audio library's thread, which nothing of ours
    // starts, so the spare stack comes with the callback: the first call on a
    // thread maps it (an mmap and a thread-exit registration, once); every
    // later call only tests a thread-local flag, with no allocation and no
    // system call.
    infra::ThreadSignalStack::install();
    auto* audio = static_cast<PortAudio*>(userData);
    audio->callbackCount.fetch_add(1, std::memory_order_relaxed);
    if (input && audio->inputChannels != 0) {
        // Copying the reference only bumps an atomic count; the PortAudio
        // object keeps the Ingress alive for as long as the stream runs.
        std::shared_ptr<Ingress> ingress = audio->sharedIngress;
        if (ingress) {
            ingress->ingestSamples(static_cast<const float*>(input), frameCount);
        }
    }
    // Nothing is played: silence rather than whatever the buffer held.
    if (output && audio->outputChannels > 0) {
        std::memset(output, 0, frameCount * static_cast<size_t>(audio->outputChannels) * sizeof(float));
    }
    return paContinue;
}

}  // namespace vyn::audio
