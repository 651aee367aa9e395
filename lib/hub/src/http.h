#pragma once
// One libcurl handle per worker thread. Redirects are followed here, hop by
// hop, because curl would send a custom Authorization header to any host:
// the token goes only to the endpoint's own origin.

#include <atomic>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "hub/client.h"

namespace hub::detail {

enum class Method { get, head };

enum class TransportFailure {
    none,
    unreachable,   // no connection (refused, unresolved, connect timeout, TLS)
    stalled,       // no byte for the stall timeout
    interrupted,   // the connection broke during the answer
    refusedBody,   // the body consumer said stop
    badRedirect,   // missing, unusable or endless redirects
    cancelled,     // another transfer of the same download failed
};

struct HttpResult {
    TransportFailure failure = TransportFailure::none;
    std::string failureMessage;             // curl's words; never holds the token
    long status = 0;
    std::map<std::string, std::string> headers;  // lower-case names
    std::string url;                        // the URL that gave this answer
    std::string location;                   // absolute redirect target of a 3xx answer
    std::string errorBody;                  // the start of a non-2xx body

    std::optional<std::string> header(const std::string& lowerCaseName) const;
};

// Receives a 2xx body; returning false ends the transfer.
using BodySink = std::function<bool(const char* data, std::size_t size)>;

class HttpSession {
public:
    HttpSession(const ClientOptions& options, const std::atomic<bool>& cancelled);
    ~HttpSession();
    HttpSession(const HttpSession&) = delete;
    HttpSession& operator=(const HttpSession&) = delete;

    // Follows redirects within the endpoint's origin; with `followOtherHosts`
    // also those to other origins, else such a redirect answer is returned.
    HttpResult request(Method method, const std::string& url, bool followOtherHosts,
                       const BodySink& sink = {});

private:
    HttpResult perform(Method method, const std::string& url, const BodySink& sink);

    void* curl_;
    const ClientOptions& options_;
    const std::atomic<bool>& cancelled_;
    std::string endpointOrigin_;
};

}  // namespace hub::detail
