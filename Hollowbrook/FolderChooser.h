#pragma once

#include <QString>
#include <optional>

// Asks the user for a folder. The app uses DialogFolderChooser; tests answer
// with a scripted choice.
class FolderChooser {
public:
    virtual ~FolderChooser() = default;

    // Shows a modal chooser of one folder (new folders may be created) with
    // `prompt` on its confirm button and `message` above it. The chosen
    // folder's path, or nothing when the user cancels.
    virtual std::optional<QString> chooseFolder(const QString &prompt, const QString &message) = 0;
};
