/*
 * Runs HTTP requests over one reused libcurl handle and turns each outcome into a status, headers
 * and a failure kind. request() loops over redirects, and for each hop perform() resets the
 * handle, sets its options again and blocks in curl_easy_perform. During that call curl feeds
 * onHeader, onBody and onProgress, which share one Transfer on perform's stack: it carries the
 * sink, the result being filled and the reasons for a deliberate abort. Afterwards classify()
 * combines those reasons with curl's code and the HTTP status. Origins are compared as normalised
 * strings to decide about the token and about following a redirect.
 */
#include "http.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <memory>
#include <mutex>

namespace hub::detail {
namespace {

constexpr int maximumRedirects = 10;
constexpr std::size_t maximumErrorBody = 4096;

struct UrlHandle {
    CURLU* url = curl_url();
    ~UrlHandle() { curl_url_cleanup(url); }

    // curl allocates the text, so it is copied and then released with curl_free. A part that
    // cannot be read gives nullopt.
    std::optional<std::string> part(CURLUPart which, unsigned flags = 0) const {
        char* text = nullptr;
        if (curl_url_get(url, which, &text, flags) != CURLUE_OK) return std::nullopt;
        std::string value(text);
        curl_free(text);
        return value;
    }
};

std::string lowerCase(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

// "scheme://host:port" with the default port filled in, or empty when the URL
// is not an absolute http(s) URL.
std::string originOf(const std::string& url) {
    UrlHandle handle;
    if (curl_url_set(handle.url, CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return {};
    auto scheme = handle.part(CURLUPART_SCHEME);
    auto host = handle.part(CURLUPART_HOST);
    // With CURLU_DEFAULT_PORT an https URL without a port yields 443, so it compares equal to one
    // that spells the port out.
    auto port = handle.part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
    if (!scheme || !host || !port) return {};
    const std::string lowerScheme = lowerCase(*scheme);
    if (lowerScheme != "http" && lowerScheme != "https") return {};
    return lowerScheme + "://" + lowerCase(*host) + ":" + *port;
}

// Setting a URL on a handle that already holds one resolves the new one against it: a location of
// "/b" keeps the base's scheme and host, while an absolute location replaces the base.
std::optional<std::string> resolveAgainst(const std::string& base, const std::string& location) {
    UrlHandle handle;
    if (curl_url_set(handle.url, CURLUPART_URL, base.c_str(), 0) != CURLUE_OK) return std::nullopt;
    if (curl_url_set(handle.url, CURLUPART_URL, location.c_str(), 0) != CURLUE_OK) return std::nullopt;
    return handle.part(CURLUPART_URL);
}

// Made anew for each perform call. lastActivity starts at construction, so time spent connecting
// counts towards the stall timeout. The two flags record why a callback ended the transfer, which
// curl's code alone cannot tell.
struct Transfer {
    CURL* curl;
    const BodySink* sink;
    HttpResult* result;
    const std::atomic<bool>* cancelled;
    std::chrono::seconds stallTimeout;
    std::chrono::steady_clock::time_point lastActivity = std::chrono::steady_clock::now();
    curl_off_t lastReceived = 0;
    bool sinkRefused = false;
    bool stalled = false;
};

long currentStatus(CURL* curl) {
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    return status;
}

// Gets one header line per call. A repeated header keeps its last value, and names are lowered
// because HttpResult::header looks them up that way.
std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    transfer->lastActivity = std::chrono::steady_clock::now();
    const std::string line(data, size * count);
    if (line.starts_with("HTTP/")) {
        transfer->result->headers.clear();  // a new answer (after 1xx) starts
        return line.size();
    }
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos) return line.size();
    std::string value = line.substr(colon + 1);
    const auto isBlank = [](unsigned char c) { return std::isspace(c) != 0; };
    // The line still carries its line end, which the trimming removes along with the blank after
    // the colon. Quotes stay, so an ETag needs normalizeEtag later.
    value.erase(value.begin(), std::find_if_not(value.begin(), value.end(), isBlank));
    value.erase(std::find_if_not(value.rbegin(), value.rend(), isBlank).base(), value.end());
    transfer->result->headers[lowerCase(line.substr(0, colon))] = value;
    return line.size();
}

// Only a 2xx body reaches the sink, so redirect and error pages are not taken for content. Bodies
// from status 400 up go to errorBody, and others are dropped.
std::size_t onBody(char* data, std::size_t size, std::size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    const std::size_t length = size * count;
    const long status = currentStatus(transfer->curl);
    if (status >= 200 && status < 300) {
        if (*transfer->sink && !(*transfer->sink)(data, length)) {
            // Returning fewer bytes than were given makes curl stop with CURLE_WRITE_ERROR; the
            // flag lets classify tell a refusal from other write errors.
            transfer->sinkRefused = true;
            return 0;
        }
    } else if (status >= 400) {
        std::string& body = transfer->result->errorBody;
        // The inner min keeps the unsigned subtraction from wrapping. With 4000 bytes held and 500
        // arriving, 96 are appended, and the full length is still returned so that curl goes on.
        body.append(data, std::min(length, maximumErrorBody - std::min(body.size(), maximumErrorBody)));
    }
    return length;
}

// curl calls this at least once a second, also while nothing arrives. Stalls
// are timed here rather than by curl's speed limit, whose average over several
// seconds notices a stop only long after the stall timeout.
int onProgress(void* user, curl_off_t, curl_off_t received, curl_off_t, curl_off_t) {
    auto* transfer = static_cast<Transfer*>(user);
    // A nonzero return makes curl stop with CURLE_ABORTED_BY_CALLBACK. The stalled flag stays
    // false here, so classify reports cancelled.
    if (transfer->cancelled->load()) return 1;
    const auto now = std::chrono::steady_clock::now();
    if (received != transfer->lastReceived) {
        transfer->lastReceived = received;
        transfer->lastActivity = now;
    } else if (now - transfer->lastActivity >= transfer->stallTimeout) {
        transfer->stalled = true;
        return 1;
    }
    return 0;
}

// Stalls are handled before the switch because they share curl's abort code with cancelling. A
// status of 0 means that no response code arrived, which makes a stall or timeout count as
// unreachable.
TransportFailure classify(CURLcode code, long status, const Transfer& transfer) {
    if (code == CURLE_ABORTED_BY_CALLBACK && transfer.stalled) {
        return status == 0 ? TransportFailure::unreachable : TransportFailure::stalled;
    }
    switch (code) {
    case CURLE_OK:
        return TransportFailure::none;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
        return TransportFailure::unreachable;
    case CURLE_OPERATION_TIMEDOUT:
        return status == 0 ? TransportFailure::unreachable : TransportFailure::stalled;
    case CURLE_ABORTED_BY_CALLBACK:
        return TransportFailure::cancelled;
    case CURLE_WRITE_ERROR:
        return transfer.sinkRefused ? TransportFailure::refusedBody : TransportFailure::interrupted;
    default:
        return status == 0 ? TransportFailure::unreachable : TransportFailure::interrupted;
    }
}

void initialiseCurlOnce() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

std::optional<std::string> HttpResult::header(const std::string& lowerCaseName) const {
    auto found = headers.find(lowerCaseName);
    if (found == headers.end()) return std::nullopt;
    return found->second;
}

// Both arguments are kept by reference and must outlive the session.
HttpSession::HttpSession(const ClientOptions& options, const std::atomic<bool>& cancelled)
    : curl_(nullptr), options_(options), cancelled_(cancelled), endpointOrigin_(originOf(options.endpoint)) {
    initialiseCurlOnce();
    curl_ = curl_easy_init();
    if (curl_ == nullptr) throw std::bad_alloc();
}

HttpSession::~HttpSession() { curl_easy_cleanup(static_cast<CURL*>(curl_)); }

HttpResult HttpSession::request(Method method, const std::string& url, bool followOtherHosts,
                                const BodySink& sink) {
    std::string current = url;
    // Hop 0 is the original URL, so up to 11 requests are sent: ten redirects are followed, and an
    // eleventh ends in badRedirect.
    for (int hop = 0; hop <= maximumRedirects; ++hop) {
        HttpResult result = perform(method, current, sink);
        if (result.failure != TransportFailure::none || result.status < 300 || result.status >= 400 ||
            result.status == 304) {
            return result;
        }
        auto location = result.header("location");
        auto target = location ? resolveAgainst(current, *location) : std::nullopt;
        const std::string targetOrigin = target ? originOf(*target) : std::string();
        if (targetOrigin.empty()) {
            result.failure = TransportFailure::badRedirect;
            result.failureMessage = "a redirect without a usable http(s) location";
            return result;
        }
        result.location = *target;
        // The caller gets this answer with failure none, its 3xx status and location set, and can
        // read its headers or request the target itself.
        if (targetOrigin != endpointOrigin_ && !followOtherHosts) return result;
        current = *target;
    }
    HttpResult tooMany;
    tooMany.failure = TransportFailure::badRedirect;
    tooMany.failureMessage = "more than " + std::to_string(maximumRedirects) + " redirects";
    tooMany.url = current;
    return tooMany;
}

HttpResult HttpSession::perform(Method method, const std::string& url, const BodySink& sink) {
    CURL* curl = static_cast<CURL*>(curl_);
    curl_easy_reset(curl);  // keeps the connection cache

    HttpResult result;
    result.url = url;
    Transfer transfer{curl, &sink, &result, &cancelled_, options_.stallTimeout};
    char errorText[CURL_ERROR_SIZE] = {};

    curl_slist* headers = nullptr;
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headerList(nullptr, curl_slist_free_all);
    // Decided anew for each hop: a hop to another origin goes without the token, and one back to
    // the endpoint gets it again.
    if (options_.token && originOf(url) == endpointOrigin_) {
        headers = curl_slist_append(headers, ("Authorization: Bearer " + *options_.token).c_str());
    }
    // Sizes and checksums are those of the stored bytes, never of an encoding.
    headers = curl_slist_append(headers, "Accept-Encoding: identity");
    // curl does not copy the list, so it has to live until the transfer is over.
    headerList.reset(headers);

    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    // Keeps curl from using signals for timeouts, which would not work with several threads.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_NOBODY, method == Method::head ? 1L : 0L);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, static_cast<long>(options_.connectTimeout.count()));
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorText);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
    // curl calls onProgress only while NOPROGRESS is off; without this neither cancelling nor
    // stall detection would work.
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &transfer);

    const CURLcode code = curl_easy_perform(curl);
    result.status = currentStatus(curl);
    result.failure = classify(code, result.status, transfer);
    if (transfer.stalled) {
        result.failureMessage = "no data arrived for " + std::to_string(options_.stallTimeout.count()) + " s";
    } else if (result.failure != TransportFailure::none) {
        result.failureMessage = errorText[0] != '\0' ? errorText : curl_easy_strerror(code);
    }
    return result;
}

}  // namespace hub::detail
