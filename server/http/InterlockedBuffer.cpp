/*
 * Keeps the bytes as a queue of chunks under one lock. Write appends at the back, Read consumes
 * from the front, and m_frontOffset tells how much of the front chunk has been read. m_available
 * is the length of all chunks less that offset, which lets Read rely on finding a front chunk.
 */
#include "server/http/InterlockedBuffer.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

bool InterlockedBuffer::Write(const std::uint8_t* data, std::uint32_t count)
{
    if (data == nullptr)
        throw std::invalid_argument("InterlockedBuffer::Write called with pbData == NULL");
    std::lock_guard guard(m_lock);
    for (std::uint32_t offset = 0; offset < count;) {
        // 10000 bytes become chunks of 4096, 4096 and 1808.
        const std::uint32_t length = std::min(kChunkSize, count - offset);
        Chunk chunk {std::make_unique_for_overwrite<std::uint8_t[]>(length), length};
        std::memcpy(chunk.bytes.get(), data + offset, length);
        m_chunks.push_back(std::move(chunk));
        offset += length;
    }
    m_available += count;
    return m_available < kSoftLimit;
}

std::uint32_t InterlockedBuffer::Read(std::uint8_t* destination, std::uint32_t count)
{
    if (destination == nullptr)
        throw std::invalid_argument("InterlockedBuffer::Read called with pbData == NULL");
    if (count == 0)
        return 0;
    std::lock_guard guard(m_lock);
    const std::uint32_t total = std::min(count, m_available);
    std::uint32_t copied = 0;
    while (copied < total) {
        Chunk& front = m_chunks.front();
        // With 96 bytes left in the front chunk, a read of 200 takes these 96, drops the chunk and
        // takes 104 from the next.
        const std::uint32_t piece = std::min(total - copied, front.length - m_frontOffset);
        std::memcpy(destination + copied, front.bytes.get() + m_frontOffset, piece);
        copied += piece;
        m_available -= piece;
        m_frontOffset += piece;
        if (m_frontOffset == front.length) {
            m_chunks.pop_front();
            m_frontOffset = 0;
        }
    }
    return total;
}

std::uint32_t InterlockedBuffer::Available() const
{
    std::lock_guard guard(m_lock);
    return m_available;
}

void InterlockedBuffer::Clear()
{
    std::lock_guard guard(m_lock);
    m_chunks.clear();
    m_available = 0;
    // The offset belongs to the dropped front chunk; kept, it would skip bytes of the next one
    // written.
    m_frontOffset = 0;
}
