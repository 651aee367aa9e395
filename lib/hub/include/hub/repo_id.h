#pragma once

#include <string>
#include <string_view>

namespace hub {

enum class RepoKind { model, dataset, space };

struct RepoId {
    std::string ns;
    std::string name;

    // Accepts "namespace/name" where both parts are letters, digits, ".", "_"
    // and "-", neither starts nor ends with "." or "-", and neither holds ".."
    // or "--" (the hub's own rules). Throws Error(invalidRepositoryId) carrying
    // the text otherwise; nothing else is checked, so nothing is fetched.
    static RepoId parse(std::string_view text);

    std::string str() const { return ns + "/" + name; }
};

}  // namespace hub
