#pragma once

#include "FolderChooser.h"

// The folder chooser of the desktop: a modal QFileDialog for one folder.
// Main thread only.
class DialogFolderChooser final : public FolderChooser {
public:
    std::optional<QString> chooseFolder(const QString &prompt, const QString &message) override;
};
