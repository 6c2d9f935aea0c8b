// First-in, first-out byte queue shared by one producer and one consumer on different threads.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>

class InterlockedBuffer {
public:
    static constexpr std::uint32_t kChunkSize = 4096;
    static constexpr std::uint32_t kSoftLimit = 262144;

    InterlockedBuffer() = default;
    virtual ~InterlockedBuffer() = default;
    InterlockedBuffer(const InterlockedBuffer&) = delete;
    InterlockedBuffer& operator=(const InterlockedBuffer&) = delete;

    // Queues count bytes; returns whether the queue is still below kSoftLimit. Never refuses.
    // Throws std::invalid_argument for a null pointer.
    bool Write(const std::uint8_t* data, std::uint32_t count);
    // Copies up to count queued bytes into destination and returns how many; never waits.
    // Throws std::invalid_argument for a null pointer.
    std::uint32_t Read(std::uint8_t* destination, std::uint32_t count);
    std::uint32_t Available() const;
    // Drops everything queued.
    void Clear();

private:
    struct Chunk {
        std::unique_ptr<std::uint8_t[]> bytes;
        std::uint32_t length;
    };

    mutable std::recursive_mutex m_lock;
    std::deque<Chunk> m_chunks;
    std::uint32_t m_available = 0;
    std::uint32_t m_frontOffset = 0;
};
