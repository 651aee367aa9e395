/*
 * Builds the message of a hub error from its kind, repository, file and detail. The constructor
 * composes the text once for the runtime_error base and keeps the kind, repository and file, so
 * callers can branch on them without parsing the message.
 */
#include "hub/error.h"

namespace hub {
namespace {

// The role of the detail depends on the kind: mostly a reason added after a colon, but for the two
// revision kinds it is the revision itself.
std::string describe(ErrorKind kind, const std::string& repository, const std::string& file,
                     const std::string& detail) {
    // With a file this reads "config.json of ns/name", without one just "ns/name".
    const std::string where = file.empty() ? repository : file + " of " + repository;
    const std::string because = detail.empty() ? "" : ": " + detail;
    switch (kind) {
    case ErrorKind::invalidRepositoryId:
        return "\"" + repository +
               "\" is not a valid repository id (expected namespace/name made of letters, digits, "
               "\".\", \"_\" and \"-\")";
    case ErrorKind::invalidRevision:
        return "\"" + detail + "\" is not a valid revision of " + repository;
    case ErrorKind::repositoryNotFound:
        return "The repository " + repository + " was not found on the model hub";
    case ErrorKind::revisionNotFound:
        return "The revision \"" + detail + "\" of " + repository + " was not found on the model hub";
    case ErrorKind::fileNotFound:
        return "The file " + where + " was not found on the model hub";
    case ErrorKind::accessDenied:
        return "The model hub refused access to " + where + because +
               " (the repository may be private or gated: set HF_TOKEN)";
    case ErrorKind::network:
        return "The model hub could not be reached for " + where + because;
    case ErrorKind::transferFailed:
        return "The download of " + where + " failed" + because;
    case ErrorKind::diskFull:
        return "The disk is full: " + where + " could not be stored in the model cache";
    case ErrorKind::offlineNoCache:
        return "No complete copy of " + repository + " is in the model cache and the model hub is offline" +
               because;
    case ErrorKind::invalidServerData:
        return "The model hub sent unusable data for " + where + because;
    case ErrorKind::http:
        return "The model hub answered an unexpected status for " + where + because;
    case ErrorKind::cacheUnwritable:
        return "The model cache could not be written for " + where + because;
    }
    // Reached only by a value outside the enumerators. The switch has no default, so a compiler
    // can warn when a new kind lacks its message.
    return "Model hub error for " + where + because;
}

}  // namespace

// The base is initialized before the members, so describe reads the strings before they are moved
// from.
Error::Error(ErrorKind kind, std::string repository, std::string file, std::string detail)
    : std::runtime_error(describe(kind, repository, file, detail)),
      kind_(kind),
      repository_(std::move(repository)),
      file_(std::move(file)) {}

}  // namespace hub
