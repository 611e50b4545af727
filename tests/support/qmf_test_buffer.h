/*
 * Gives module tests a qmf_buffer that owns its storage, can be copied by value and can be filled
 * with constants or a recognisable pattern. buffer_ is laid out inside memory_, so the two must
 * change together and memory_ must not be resized after construction. The fills run over the full
 * capacities and ignore the current channel and band counts.
 */
#pragma once

#include <cstdint>
#include <limits>
#include <vector>

#include "dsp/carve.h"
#include "dsp/qmf_buffer.h"

// A qmf_buffer in heap memory for module tests, every row first filled with NaN so that a read of a
// value nobody wrote shows.
namespace zet::test {

class qmf_test_buffer {
  public:
    explicit qmf_test_buffer(std::uint32_t row_capacity, std::uint32_t plane_capacity = 8) {
        // The layout runs twice with the same arguments: first on a null carver that only measures
        // the bytes needed, then on the real memory.
        carver count(nullptr);
        qmf_buffer_layout(count, plane_capacity, 4, row_capacity);
        memory_.assign(count.used(), 0);
        carver c(memory_.data());
        buffer_ = qmf_buffer_layout(c, plane_capacity, 4, row_capacity);
        fill_all(nan());
        buffer_->channels = plane_capacity;
        buffer_->bands = row_capacity;
    }

    // A copy has rows of its own with the same values, counts and path.
    qmf_test_buffer(const qmf_test_buffer& other)
        : qmf_test_buffer(other.buffer_->row_capacity, other.buffer_->plane_capacity) {
        *this = other;
    }
    qmf_test_buffer& operator=(const qmf_test_buffer& other) {
        if (this == &other) return *this;
        if (other.buffer_->row_capacity != buffer_->row_capacity ||
            other.buffer_->plane_capacity != buffer_->plane_capacity) {
            // Swapping vectors leaves their heap blocks where they are, so the fresh buffer
            // pointer stays valid in its new owner. The old storage is released with fresh.
            qmf_test_buffer fresh(other.buffer_->row_capacity, other.buffer_->plane_capacity);
            memory_.swap(fresh.memory_);
            buffer_ = fresh.buffer_;
            fresh.buffer_ = nullptr;
        }
        // Copies the whole capacity, so values in channels beyond the current count, NaN included,
        // carry over too.
        for (std::uint32_t ch = 0; ch < buffer_->plane_capacity; ++ch)
            for (std::uint32_t s = 0; s < buffer_->slot_capacity; ++s)
                for (std::uint32_t k = 0; k < buffer_->row_capacity; ++k)
                    buffer_->planes[ch][s][k] = other.buffer_->planes[ch][s][k];
        buffer_->channels = other.buffer_->channels;
        buffer_->slots = other.buffer_->slots;
        buffer_->bands = other.buffer_->bands;
        buffer_->path = other.buffer_->path;
        return *this;
    }

    qmf_buffer* get() { return buffer_; }
    qmf_buffer* operator->() { return buffer_; }
    cplx& at(std::uint32_t channel, std::uint32_t slot, std::uint32_t k) {
        return buffer_->planes[channel][slot][k];
    }

    void fill_all(cplx v) {
        for (std::uint32_t ch = 0; ch < buffer_->plane_capacity; ++ch) fill_channel(ch, v);
    }
    void fill_channel(std::uint32_t ch, cplx v) {
        for (std::uint32_t s = 0; s < buffer_->slot_capacity; ++s)
            for (std::uint32_t k = 0; k < buffer_->row_capacity; ++k) buffer_->planes[ch][s][k] = v;
    }
    // A value that differs per channel, slot and bin: tells which input reached an output.
    static cplx pattern(std::uint32_t ch, std::uint32_t s, std::uint32_t k) {
        // The real part alone can repeat: slot 1, bin 0 and slot 0, bin 10 of channel 0 both give
        // 0.011, but their imaginary parts are -0.02 and -0.017.
        return {0.01f * float(ch + 1) + 0.001f * float(s) + 0.0001f * float(k),
                -0.02f * float(ch + 1) + 0.0003f * float(k)};
    }
    // Channels from the given count upwards keep their old values, which are NaN in a new buffer.
    // The count must not exceed the plane capacity.
    void fill_pattern(std::uint32_t channels) {
        for (std::uint32_t ch = 0; ch < channels; ++ch)
            for (std::uint32_t s = 0; s < buffer_->slot_capacity; ++s)
                for (std::uint32_t k = 0; k < buffer_->row_capacity; ++k)
                    buffer_->planes[ch][s][k] = pattern(ch, s, k);
    }
    static cplx nan() {
        const float n = std::numeric_limits<float>::quiet_NaN();
        return {n, n};
    }

  private:
    std::vector<unsigned char> memory_;
    qmf_buffer* buffer_ = nullptr;
};

}  // namespace zet::test
