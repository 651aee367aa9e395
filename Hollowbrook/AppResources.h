#pragma once

#include <QString>
#include <optional>

// The app's resource folder: the runner, its shader library, the watcher
// script, the skill payload, the model registry and the icons.
//
// Looked up beside the executable: "Resources" next to it (the build tree),
// then "../share/HollowbrookAI" (an installed layout). setFolder() replaces
// the lookup with one fixed folder, for a packaged layout or a test.
namespace AppResources {

// The resource folder, or nothing when neither location exists.
std::optional<QString> folder();

// Use `path` as the resource folder from now on; an empty path restores the
// lookup beside the executable. Safe to call from any thread.
void setFolder(const QString &path);

// The path of `name` directly inside the resource folder, when anything
// (file or folder) exists there.
std::optional<QString> find(const QString &name);

} // namespace AppResources
