#pragma once

#include "AppError.h"

#include <QString>
#include <optional>

// Installs the assistant skill "tandem-relay" from the app's resources into
// ~/.claude/skills/tandem-relay, and reads and compares skill versions.
namespace SkillInstaller {

class InstallError : public AppErrorOf<InstallError> {
public:
    enum class Kind { bundledSkillNotFound };
    explicit InstallError(Kind kind);
    Kind kind() const { return m_kind; }

private:
    Kind m_kind;
};

struct InstallResult {
    std::optional<QString> previousVersion;
    QString newVersion;  // "unknown" when the installed skill names none
    int fileCount = 0;   // regular files in the installed folder, all levels
};

// ~/.claude/skills/tandem-relay
QString destinationPath();

// The app's copy of the skill: the resource folder itself when it holds
// "SKILL-MLX.md" (flat layout), else its "skill" folder. Throws InstallError.
QString bundledPayloadPath();

// Installs the payload. The new skill is assembled in a staging folder beside
// the destination and then renamed into place, so a failure part-way leaves
// the previous skill as it was. Throws InstallError or SystemError.
InstallResult install();

std::optional<QString> installedVersion();
std::optional<QString> bundledVersion();
// Something exists at the destination and it is a folder.
bool isInstalled();

// The "version:" value of the "---" front matter that opens `text`.
std::optional<QString> frontMatterVersion(const QString &text);

// Dotted versions compared piece by piece as whole numbers: -1, 0 or 1.
int compareVersions(const QString &lhs, const QString &rhs);

// Regular files under `folder`, hidden ones included; 0 when it can't be listed.
int countFiles(const QString &folder);

// The version of a skill folder: the front matter of `mainFile`, else the
// trimmed VERSION file.
std::optional<QString> versionOfFolder(const QString &folder, const QString &mainFile);

} // namespace SkillInstaller
