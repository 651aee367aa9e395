/*
 * Turns an error kind into the what() text; the fallback after the switch covers values outside
 * the enumeration.
 */
#include "error.h"

namespace runner {

namespace {

const char* describe(ErrorKind kind) {
    switch (kind) {
        case ErrorKind::outputClosed: return "standard output is closed";
    }
    return "unknown runner error";
}

}  // namespace

Error::Error(ErrorKind kind) : std::runtime_error(describe(kind)), kind_(kind) {}

}  // namespace runner
