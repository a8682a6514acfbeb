#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <memory>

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

} // namespace tarnvale::download
