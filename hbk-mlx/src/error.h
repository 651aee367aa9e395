#pragma once

#include <stdexcept>

namespace runner {

enum class ErrorKind {
    outputClosed,  // standard output can no longer be written (the reader went away)
};

class Error : public std::runtime_error {
public:
    explicit Error(ErrorKind kind);
    ErrorKind kind() const noexcept { return kind_; }

private:
    ErrorKind kind_;
};

}  // namespace runner
