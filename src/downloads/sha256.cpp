/*
 * Computes SHA-256 through libcrypto's EVP digest, either inline with Sha256 or on a worker thread
 * with BackgroundSha256. The calling thread fills m_filling through space() and add() and hands
 * full chunks to m_waiting. The worker in run() hashes them in order with m_hash and returns them
 * to m_spare, and freeChunk() reuses spares or allocates until maxChunks exist. m_mutex guards the
 * queues and flags, and m_changed wakes either side; reset() and hexDigest() wait for the worker
 * to be idle before touching m_hash.
 */
#include "downloads/sha256.h"

#include "protocol/modentry.h"

#include <cstring>
#include <openssl/evp.h>

namespace tarnvale::download {

void Sha256::Free::operator()(evp_md_ctx_st *context) const
{
    EVP_MD_CTX_free(context);
}

Sha256::Sha256() : m_context(EVP_MD_CTX_new())
{
    reset();
}

Sha256::~Sha256() = default;

void Sha256::reset()
{
    // A failed allocation in the constructor leaves m_ok false, and then add() does nothing and
    // hexDigest() returns empty.
    m_ok = m_context && EVP_DigestInit_ex(m_context.get(), EVP_sha256(), nullptr) == 1;
}

void Sha256::add(QByteArrayView piece)
{
    // Once any step fails, m_ok stays false until the next reset().
    if (m_ok && !piece.isEmpty())
        m_ok = EVP_DigestUpdate(m_context.get(), piece.data(), size_t(piece.size())) == 1;
}

QByteArray Sha256::hexDigest()
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    const bool ok =
        m_ok && EVP_DigestFinal_ex(m_context.get(), digest, &length) == 1 && length == 32;
    // Finalising ends the stream, so a second hexDigest() without reset() returns empty.
    m_ok = false; // the stream has ended
    if (!ok)
        return {};
    return QByteArray::fromStdString(protocol::lowerHex(digest, length));
}

BackgroundSha256::BackgroundSha256() : m_worker([this] { run(); }) {}

BackgroundSha256::~BackgroundSha256()
{
    {
        const std::lock_guard lock(m_mutex);
        // m_stop is set under the lock so that the worker's wait predicate cannot miss it.
        m_stop = true;
    }
    m_changed.notify_all();
    m_worker.join();
}

void BackgroundSha256::run()
{
    std::unique_lock lock(m_mutex);
    for (;;) {
        m_changed.wait(lock, [this] { return m_stop || !m_waiting.empty(); });
        // Stop is checked before the queue, so chunks still waiting at destruction are never
        // hashed.
        if (m_stop)
            return;
        Chunk chunk = std::move(m_waiting.front());
        m_waiting.pop_front();
        m_hashing = true;
        // Unlocked while hashing, so the caller can go on filling and handing over chunks
        // meanwhile.
        lock.unlock();
        m_hash.add(QByteArrayView(chunk.bytes.get(), qsizetype(chunk.size)));
        lock.lock();
        m_hashing = false;
        chunk.size = 0;
        m_spare.push_back(std::move(chunk));
        // Wakes a freeChunk() waiting for a spare and a waitIdle() waiting for the queue to empty.
        m_changed.notify_all();
    }
}

BackgroundSha256::Chunk BackgroundSha256::freeChunk()
{
    std::unique_lock lock(m_mutex);
    if (m_spare.empty() && m_chunks < maxChunks) {
        ++m_chunks;
        return Chunk{std::make_unique_for_overwrite<char[]>(chunkBytes), 0};
    }
    // All maxChunks are out, so this blocks until the worker returns one.
    m_changed.wait(lock, [this] { return !m_spare.empty(); });
    Chunk chunk = std::move(m_spare.back());
    m_spare.pop_back();
    return chunk;
}

void BackgroundSha256::handOver()
{
    {
        const std::lock_guard lock(m_mutex);
        m_waiting.push_back(std::move(m_filling));
    }
    m_filling = Chunk();
    m_changed.notify_all();
}

void BackgroundSha256::waitIdle(std::unique_lock<std::mutex> &lock)
{
    // m_hashing matters as well as the queue: the chunk last popped is still being hashed with
    // m_hash.
    m_changed.wait(lock, [this] { return m_waiting.empty() && !m_hashing; });
}

std::span<char> BackgroundSha256::space()
{
    // With 1,000,000 bytes filled in a 1,048,576-byte chunk, 48,576 remain, fewer than 65,536, so
    // the chunk goes to the hash first.
    if (m_filling.bytes && chunkBytes - m_filling.size < minSpace)
        handOver();
    if (!m_filling.bytes)
        m_filling = freeChunk();
    return {m_filling.bytes.get() + m_filling.size, chunkBytes - m_filling.size};
}

void BackgroundSha256::add(QByteArrayView piece)
{
    while (!piece.isEmpty()) {
        if (!m_filling.bytes)
            m_filling = freeChunk();
        char *const end = m_filling.bytes.get() + m_filling.size;
        const auto take = qsizetype(qMin(std::size_t(piece.size()), chunkBytes - m_filling.size));
        // Bytes read into space() are already where they belong.
        if (piece.data() != end)
            std::memmove(end, piece.data(), std::size_t(take));
        m_filling.size += std::size_t(take);
        piece = piece.sliced(take);
        if (m_filling.size == chunkBytes)
            handOver();
    }
}

void BackgroundSha256::reset()
{
    std::unique_lock lock(m_mutex);
    // Chunks still waiting go back to the pool unhashed; waitIdle() then lets the chunk in hand
    // finish before m_hash is reset.
    for (Chunk &chunk : m_waiting) {
        chunk.size = 0;
        m_spare.push_back(std::move(chunk));
    }
    m_waiting.clear();
    waitIdle(lock);
    m_filling.size = 0;
    m_hash.reset();
}

QByteArray BackgroundSha256::hexDigest()
{
    // A partly filled chunk is handed over too, so its bytes are in the digest.
    if (m_filling.size > 0)
        handOver();
    std::unique_lock lock(m_mutex);
    waitIdle(lock);
    return m_hash.hexDigest();
}

} // namespace tarnvale::download
