#pragma once

// An audio service with one endpoint, and helpers that stream planar audio through an APO.
#include <gtest/gtest.h>

#include <vector>

#include "apo/apo.h"
#include "apo/formats.h"
#include "engine/engine.h"

namespace zet::test {

using planar = std::vector<std::vector<float>>;

inline engine::EndpointConfig endpoint_config(UINT32 form_factor = Speakers,
                                              engine::DriverConfig driver = {}) {
    engine::EndpointConfig config;
    config.id = engine::Widen("{0.0.0.00000000}.{5c1e2a3b-0001-4d2e-9f00-00000000a001}");
    config.endpointGuid =
        engine::Widen("{5c1e2a3b-0001-4d2e-9f00-00000000a001}");  // lower case, as drivers write it
    config.formFactor = form_factor;
    config.driver = std::move(driver);
    return config;
}

struct host : ::testing::Test {
    engine::AudioService service;
    CComPtr<engine::Endpoint> endpoint;

    void make_endpoint(UINT32 form_factor = Speakers, engine::DriverConfig driver = {}) {
        endpoint = service.AddEndpoint(endpoint_config(form_factor, std::move(driver)));
    }
    host() { make_endpoint(); }
    void gate(bool on) { endpoint->FxStore()->SetUInt(PKEY_FxOnOff, on ? 1 : 0); }
    void set_int(DWORD id, INT32 value) { endpoint->EndpointStore()->SetInt(FxParameterKey(id), value); }
};

// Interleaves, streams in periods of `period` frames, and returns the output, planar.
inline planar stream_through(engine::Stream& stream, const planar& in, UINT32 period) {
    const UINT32 channels = stream.channels();
    const std::size_t frames = in.front().size();
    planar out(channels, std::vector<float>(frames, 0.0f));
    for (std::size_t at = 0; at < frames; at += period) {
        const auto n = static_cast<UINT32>(std::min<std::size_t>(period, frames - at));
        for (UINT32 f = 0; f < n; ++f) {
            for (UINT32 c = 0; c < channels; ++c) {
                stream.input()[f * channels + c] = c < in.size() ? in[c][at + f] : 0.0f;
            }
        }
        stream.Process(n, BUFFER_VALID);
        for (UINT32 f = 0; f < n; ++f) {
            for (UINT32 c = 0; c < channels; ++c) out[c][at + f] = stream.output()[f * channels + c];
        }
    }
    return out;
}

// The frames of delay that the APO reports at a rate.
inline std::size_t reported_delay(IAudioProcessingObject* apo, UINT32 rate) {
    HNSTIME latency = 0;
    apo->GetLatency(&latency);
    return static_cast<std::size_t>(static_cast<double>(latency) * rate / 1e7 + 0.5);
}

}  // namespace zet::test
