#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

struct evp_md_ctx_st;

namespace tarnvale::download {

// The SHA-256 of a stream that arrives in pieces, through the system's crypto library (libcrypto's
// EVP interface), whose code uses the processor's SHA instructions where it has them: several
// times the speed of QCryptographicHash, which has no such path (bench/bench_hash). Hashing
// a download as it is written then costs less than writing it.
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256 &) = delete;
    Sha256 &operator=(const Sha256 &) = delete;

    // Starts a new stream.
    void reset();
    void add(QByteArrayView piece);
    // The digest of everything added since the last reset, as 64 lower-case hex digits; empty
    // when the library failed at any step, which no check may take for a match.
    QByteArray hexDigest();

private:
    struct Free {
        void operator()(evp_md_ctx_st *context) const;
    };
    std::unique_ptr<evp_md_ctx_st, Free> m_context;
    bool m_ok = false;
};

// The same digest, computed on a thread of its own while the stream goes on: a download over a
// fast link then runs at the speed of the network and the disk rather than of the hash (on one
// thread, hashing took a third of the time of a download over loopback). The stream is gathered
// into chunks of chunkBytes, at most maxChunks of them waiting, so memory stays bounded: when
// all wait, add() and space() wait for the hash to catch up. A stream read straight into space()
// is taken without a copy; any other piece is copied into the chunk being filled. Used from one
// thread; the worker is its own.
class BackgroundSha256 {
public:
    static constexpr std::size_t chunkBytes = 1 << 20;
    // A chunk with less room left than this goes to the hash when space() is asked for, so that
    // no read is made into a sliver of it.
    static constexpr std::size_t minSpace = 64 << 10;
    static constexpr int maxChunks = 8;

    BackgroundSha256();
    ~BackgroundSha256();
    BackgroundSha256(const BackgroundSha256 &) = delete;
    BackgroundSha256 &operator=(const BackgroundSha256 &) = delete;

    // Drops what waits and starts a new stream.
    void reset();
    // Adds the piece; one that starts at the beginning of space() is taken where it lies.
    void add(QByteArrayView piece);
    // Room (at least minSpace bytes) at the end of the chunk being filled, for the stream's next
    // bytes to be read into. Reading into it adds nothing by itself: add() of the bytes read
    // does. Valid until the next call of any other member.
    std::span<char> space();
    // Waits for every byte added, then as Sha256::hexDigest.
    QByteArray hexDigest();

private:
    struct Chunk {
        std::unique_ptr<char[]> bytes; // chunkBytes; none until one is taken from the pool
        std::size_t size = 0;
    };
    void run();
    Chunk freeChunk();
    void handOver();
    void waitIdle(std::unique_lock<std::mutex> &lock);

    Sha256 m_hash; // the worker's while it hashes; this thread's only when the worker is idle
    Chunk m_filling;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<Chunk> m_waiting; // in the order added
    std::vector<Chunk> m_spare;
    int m_chunks = 0;
    bool m_hashing = false;
    bool m_stop = false;
    std::thread m_worker; // last: starts once everything above is made
};

} // namespace tarnvale::download
