#pragma once

#include <QDateTime>
#include <QList>
#include <QObject>
#include <QString>
#include <QVariant>
#include <optional>

class FolderChooser;
class MLXModelRegistry;
class QSettings;

// The app's settings: twelve values persisted under "hbk." keys, published as
// properties with change signals. Main thread only.
//
// Every write of a setting, also of the value it already has, stores it (an
// absent optional value removes its key); a write of the delegation timeout
// also rewrites bridge_config.json. At construction the stored model is kept
// only when the model registry lists it; otherwise the registry's default
// takes its place and is stored.
class Preferences final : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString defaultModel READ defaultModel WRITE setDefaultModel NOTIFY defaultModelChanged)
    Q_PROPERTY(double delegationTimeoutSeconds READ delegationTimeoutSeconds WRITE setDelegationTimeoutSeconds
                   NOTIFY delegationTimeoutSecondsChanged)
    Q_PROPERTY(bool askBeforeUsingCloud READ askBeforeUsingCloud WRITE setAskBeforeUsingCloud
                   NOTIFY askBeforeUsingCloudChanged)
    Q_PROPERTY(MenuBarIconStyle menuBarIconStyle READ menuBarIconStyle WRITE setMenuBarIconStyle
                   NOTIFY menuBarIconStyleChanged)
    Q_PROPERTY(bool showDockIcon READ showDockIcon WRITE setShowDockIcon NOTIFY showDockIconChanged)
    // Absent optional values read as undefined in QML.
    Q_PROPERTY(QVariant brookOutputFolderPath READ brookOutputFolderPathValue NOTIFY brookOutputFolderPathChanged)
    Q_PROPERTY(bool delegationLogEnabled READ delegationLogEnabled WRITE setDelegationLogEnabled
                   NOTIFY delegationLogEnabledChanged)
    Q_PROPERTY(bool usageTelemetryEnabled READ usageTelemetryEnabled WRITE setUsageTelemetryEnabled
                   NOTIFY usageTelemetryEnabledChanged)
    Q_PROPERTY(bool feedbackEnabled READ feedbackEnabled WRITE setFeedbackEnabled NOTIFY feedbackEnabledChanged)
    Q_PROPERTY(SkillUpdateChannel skillUpdateChannel READ skillUpdateChannel WRITE setSkillUpdateChannel
                   NOTIFY skillUpdateChannelChanged)
    Q_PROPERTY(QVariant lastSkillUpdateCheck READ lastSkillUpdateCheckValue NOTIFY lastSkillUpdateCheckChanged)
    Q_PROPERTY(QVariant skippedSkillVersion READ skippedSkillVersionValue NOTIFY skippedSkillVersionChanged)

public:
    // The status item's icon style; stored by case name.
    enum class MenuBarIconStyle { colorful, monochrome };
    Q_ENUM(MenuBarIconStyle)
    // Which skill update manifest the update check follows; stored by case name.
    enum class SkillUpdateChannel { stable, beta, disabled };
    Q_ENUM(SkillUpdateChannel)

    static QList<MenuBarIconStyle> allMenuBarIconStyles();
    static QList<SkillUpdateChannel> allSkillUpdateChannels();
    static QString caseName(MenuBarIconStyle style);
    static QString caseName(SkillUpdateChannel channel);
    // The case with exactly this name (case-sensitive), or nothing.
    static std::optional<MenuBarIconStyle> menuBarIconStyleNamed(const QString &name);
    static std::optional<SkillUpdateChannel> skillUpdateChannelNamed(const QString &name);

    // Reads every setting from `store` (which must outlive this object),
    // checking the stored model against `registry`. `chooser` asks the user for
    // the output folder.
    Preferences(QSettings &store, const MLXModelRegistry &registry, FolderChooser &chooser, QObject *parent = nullptr);

    // The app's one instance: the user's settings, the app's registry and the
    // desktop's folder chooser. Created on first use, on the main thread.
    static Preferences &shared();

    QString defaultModel() const { return m_defaultModel; }
    double delegationTimeoutSeconds() const { return m_delegationTimeoutSeconds; }
    bool askBeforeUsingCloud() const { return m_askBeforeUsingCloud; }
    MenuBarIconStyle menuBarIconStyle() const { return m_menuBarIconStyle; }
    bool showDockIcon() const { return m_showDockIcon; }
    std::optional<QString> brookOutputFolderPath() const { return m_brookOutputFolderPath; }
    bool delegationLogEnabled() const { return m_delegationLogEnabled; }
    bool usageTelemetryEnabled() const { return m_usageTelemetryEnabled; }
    bool feedbackEnabled() const { return m_feedbackEnabled; }
    SkillUpdateChannel skillUpdateChannel() const { return m_skillUpdateChannel; }
    std::optional<QDateTime> lastSkillUpdateCheck() const { return m_lastSkillUpdateCheck; }
    std::optional<QString> skippedSkillVersion() const { return m_skippedSkillVersion; }

    void setDefaultModel(const QString &modelId);
    void setDelegationTimeoutSeconds(double seconds);
    void setAskBeforeUsingCloud(bool ask);
    void setMenuBarIconStyle(MenuBarIconStyle style);
    void setShowDockIcon(bool show);
    void setBrookOutputFolderPath(const std::optional<QString> &path);
    void setDelegationLogEnabled(bool enabled);
    void setUsageTelemetryEnabled(bool enabled);
    void setFeedbackEnabled(bool enabled);
    void setSkillUpdateChannel(SkillUpdateChannel channel);
    void setLastSkillUpdateCheck(const std::optional<QDateTime> &date);
    void setSkippedSkillVersion(const std::optional<QString> &version);

    // The stored output folder when it is an existing folder; otherwise the
    // folder the user chooses now (chooseBrookOutputFolder()).
    std::optional<QString> resolvedBrookOutputFolder();
    // Asks the user for the output folder; a chosen folder is stored. Nothing
    // (and no change) when the user cancels.
    std::optional<QString> chooseBrookOutputFolder();

signals:
    void defaultModelChanged();
    void delegationTimeoutSecondsChanged();
    void askBeforeUsingCloudChanged();
    void menuBarIconStyleChanged();
    void showDockIconChanged();
    void brookOutputFolderPathChanged();
    void delegationLogEnabledChanged();
    void usageTelemetryEnabledChanged();
    void feedbackEnabledChanged();
    void skillUpdateChannelChanged();
    void lastSkillUpdateCheckChanged();
    void skippedSkillVersionChanged();

private:
    QVariant brookOutputFolderPathValue() const;
    QVariant lastSkillUpdateCheckValue() const;
    QVariant skippedSkillVersionValue() const;

    void storeText(const QString &key, const std::optional<QString> &text);
    void storeValue(const QString &key, const QVariant &value);

    QSettings &m_store;
    FolderChooser &m_chooser;

    QString m_defaultModel;
    double m_delegationTimeoutSeconds = 60;
    bool m_askBeforeUsingCloud = false;
    MenuBarIconStyle m_menuBarIconStyle = MenuBarIconStyle::colorful;
    bool m_showDockIcon = true;
    std::optional<QString> m_brookOutputFolderPath;
    bool m_delegationLogEnabled = true;
    bool m_usageTelemetryEnabled = false;
    bool m_feedbackEnabled = false;
    SkillUpdateChannel m_skillUpdateChannel = SkillUpdateChannel::stable;
    std::optional<QDateTime> m_lastSkillUpdateCheck;
    std::optional<QString> m_skippedSkillVersion;
};
