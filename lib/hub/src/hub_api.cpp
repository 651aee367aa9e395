/*
 * Builds the hub's URLs, reads its repository description and turns unsuccessful answers into
 * Error. The URL functions only join text: endpoint, repository and commit go in as given, while
 * the revision and the file path are percent-encoded. parseRepositoryInfo expects the body of a
 * successful answer. A result with a transport failure belongs to throwForTransport and one with
 * an unwanted HTTP status to throwForStatus; neither returns.
 */
#include "hub_api.h"

#include <nlohmann/json.hpp>

#include "hub/error.h"
#include "names.h"

namespace hub::detail {
namespace {

std::string apiCollection(RepoKind kind) {
    switch (kind) {
    case RepoKind::dataset:
        return "datasets";
    case RepoKind::space:
        return "spaces";
    case RepoKind::model:
        break;
    }
    return "models";
}

// File URLs of models have no collection segment, although their API URLs do.
std::string resolvePrefix(RepoKind kind) { return kind == RepoKind::model ? "" : apiCollection(kind) + "/"; }

}  // namespace

std::string repositoryInfoUrl(const std::string& endpoint, const RepoId& repo, RepoKind kind,
                              const std::string& revision) {
    // Slashes in the revision are encoded too, so "refs/pr/1" becomes the single segment
    // "refs%2Fpr%2F1".
    return endpoint + "/api/" + apiCollection(kind) + "/" + repo.str() + "/revision/" + percentEncode(revision, false);
}

std::string resolveUrl(const std::string& endpoint, const RepoId& repo, RepoKind kind, const std::string& commit,
                       const std::string& file) {
    return endpoint + "/" + resolvePrefix(kind) + repo.str() + "/resolve/" + commit + "/" + percentEncode(file, true);
}

RepositoryInfo parseRepositoryInfo(const std::string& body, const std::string& repository) {
    const auto invalid = [&](const std::string& why) { return Error(ErrorKind::invalidServerData, repository, {}, why); };
    // With exceptions turned off, malformed text gives a discarded value, which is not an object
    // and so fails the next check.
    const nlohmann::json info = nlohmann::json::parse(body, nullptr, false);
    if (!info.is_object()) throw invalid("the repository information is not a JSON object");
    const auto sha = info.find("sha");
    if (sha == info.end() || !sha->is_string()) throw invalid("the repository information has no commit id");
    RepositoryInfo result{sha->get<std::string>(), {}};
    const auto siblings = info.find("siblings");
    if (siblings == info.end() || !siblings->is_array()) throw invalid("the repository information has no file list");
    for (const auto& sibling : *siblings) {
        const auto name = sibling.is_object() ? sibling.find("rfilename") : sibling.end();
        // The object test comes first because name means nothing for other values. One bad entry
        // rejects the whole answer, while an empty list is accepted.
        if (!sibling.is_object() || name == sibling.end() || !name->is_string()) {
            throw invalid("the file list holds an entry without a name");
        }
        result.files.push_back(name->get<std::string>());
    }
    return result;
}

void throwForStatus(const HttpResult& result, const std::string& repository, const std::string& file,
                    const std::string& revision) {
    // The error code says more than the status and is tried first: a 401 with RepoNotFound reports
    // a missing repository, not denied access.
    const std::string code = result.header("x-error-code").value_or("");
    const std::string status = "HTTP " + std::to_string(result.status);
    if (code == "RepoNotFound") throw Error(ErrorKind::repositoryNotFound, repository);
    if (code == "RevisionNotFound") throw Error(ErrorKind::revisionNotFound, repository, {}, revision);
    if (code == "EntryNotFound") throw Error(ErrorKind::fileNotFound, repository, file);
    if (code == "GatedRepo" || result.status == 401 || result.status == 403) {
        throw Error(ErrorKind::accessDenied, repository, file, status);
    }
    if (result.status == 404) {
        // Without an error code, an empty file name shows that the request was for the repository
        // itself.
        if (file.empty()) throw Error(ErrorKind::repositoryNotFound, repository);
        throw Error(ErrorKind::fileNotFound, repository, file);
    }
    throw Error(ErrorKind::http, repository, file, status);
}

void throwForTransport(const HttpResult& result, const std::string& repository, const std::string& file) {
    switch (result.failure) {
    case TransportFailure::unreachable:
        throw Error(ErrorKind::network, repository, file, result.failureMessage);
    case TransportFailure::stalled:
        throw Error(ErrorKind::transferFailed, repository, file, "the transfer stalled (" + result.failureMessage + ")");
    case TransportFailure::badRedirect:
        throw Error(ErrorKind::invalidServerData, repository, file, result.failureMessage);
    // Takes interrupted, refusedBody and cancelled, which differ only in the message.
    default:
        throw Error(ErrorKind::transferFailed, repository, file,
                    "the transfer was interrupted (" + result.failureMessage + ")");
    }
}

}  // namespace hub::detail
