/*
 * Runs one OpenSSL digest from construction to hexDigest: update feeds it bytes in order, and
 * hexDigest ends it and spells each byte as two digits, high half first.
 */
#include "sha256.h"

#include <openssl/evp.h>

#include <stdexcept>

namespace hub::detail {

Sha256::Sha256() : context_(EVP_MD_CTX_new()) {
    if (context_ == nullptr || EVP_DigestInit_ex(context_, EVP_sha256(), nullptr) != 1) {
        // A throwing constructor skips the destructor, so the context is freed here; freeing null
        // does nothing.
        EVP_MD_CTX_free(context_);
        throw std::bad_alloc();
    }
}

Sha256::~Sha256() { EVP_MD_CTX_free(context_); }

void Sha256::update(const char* data, std::size_t size) { EVP_DigestUpdate(context_, data, size); }

std::string Sha256::hexDigest() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(context_, digest, &length);
    static constexpr char hex[] = "0123456789abcdef";
    std::string text;
    for (unsigned int i = 0; i < length; ++i) {
        text += hex[digest[i] >> 4];
        text += hex[digest[i] & 15];
    }
    return text;
}

}  // namespace hub::detail
