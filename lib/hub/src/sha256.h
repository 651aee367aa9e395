#pragma once

#include <memory>
#include <string>

struct evp_md_ctx_st;

namespace hub::detail {

// Incremental SHA-256, for checking LFS files while they arrive.
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void update(const char* data, std::size_t size);
    std::string hexDigest();  // lower-case hex; ends the computation

private:
    evp_md_ctx_st* context_;
};

}  // namespace hub::detail
