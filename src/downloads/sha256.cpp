#include "downloads/sha256.h"

#include "protocol/modentry.h"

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
    m_ok = m_context && EVP_DigestInit_ex(m_context.get(), EVP_sha256(), nullptr) == 1;
}

void Sha256::add(QByteArrayView piece)
{
    if (m_ok && !piece.isEmpty())
        m_ok = EVP_DigestUpdate(m_context.get(), piece.data(), size_t(piece.size())) == 1;
}

QByteArray Sha256::hexDigest()
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    const bool ok =
        m_ok && EVP_DigestFinal_ex(m_context.get(), digest, &length) == 1 && length == 32;
    m_ok = false; // the stream has ended
    if (!ok)
        return {};
    return QByteArray::fromStdString(protocol::lowerHex(digest, length));
}

} // namespace tarnvale::download
