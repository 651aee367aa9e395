/*
 * Runs a modal folder dialog and returns its selection; a cancelled dialog and an accepted one
 * without a selection both give nothing, so callers can't tell them apart.
 */
#include "DialogFolderChooser.h"

#include <QFileDialog>

std::optional<QString> DialogFolderChooser::chooseFolder(const QString &prompt, const QString &message)
{
    QFileDialog dialog;
    dialog.setFileMode(QFileDialog::Directory);
    dialog.setOption(QFileDialog::ShowDirsOnly);
    dialog.setLabelText(QFileDialog::Accept, prompt);
    dialog.setWindowTitle(message);
    if (dialog.exec() != QDialog::Accepted)
        return std::nullopt;
    const QStringList chosen = dialog.selectedFiles();
    if (chosen.isEmpty())
        return std::nullopt;
    return chosen.first();
}
