#include "hub/repo_id.h"

#include <algorithm>

#include "hub/error.h"

namespace hub {
namespace {

// The hub's rules for each half of an id; the cache folder name joins the
// halves with "--", so "--" inside a half could make two ids share a folder.
bool isValidPart(std::string_view part) {
    if (part.empty()) return false;
    const auto allowed = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
               c == '_' || c == '-';
    };
    if (!std::all_of(part.begin(), part.end(), allowed)) return false;
    const auto isEdge = [](char c) { return c == '.' || c == '-'; };
    if (isEdge(part.front()) || isEdge(part.back())) return false;
    return part.find("..") == part.npos && part.find("--") == part.npos;
}

constexpr std::size_t maximumIdLength = 96;

}  // namespace

RepoId RepoId::parse(std::string_view text) {
    const std::size_t slash = text.find('/');
    if (slash == text.npos || text.size() > maximumIdLength) {
        throw Error(ErrorKind::invalidRepositoryId, std::string(text));
    }
    RepoId id{std::string(text.substr(0, slash)), std::string(text.substr(slash + 1))};
    if (!isValidPart(id.ns) || !isValidPart(id.name)) {
        throw Error(ErrorKind::invalidRepositoryId, std::string(text));
    }
    return id;
}

}  // namespace hub
