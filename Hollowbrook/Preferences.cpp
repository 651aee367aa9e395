/*
 * Holds the user's settings in memory and mirrors them in a QSettings store. The constructor loads
 * the stored values, using a default where a value is absent or unusable; later changes go through
 * the setters. A setter updates its member, writes and syncs the store, and emits its signal last,
 * only if the value changed. The delegation timeout is also passed on to the bridge configuration.
 * The output folder is resolved on demand, asking the user through the FolderChooser when the
 * stored path is not a folder.
 */
#include "Preferences.h"

#include "BridgeConfig.h"
#include "DialogFolderChooser.h"
#include "FileSystem.h"
#include "MLXModelRegistry.h"

#include <QSet>
#include <QSettings>

namespace {

namespace Key {
// These names are the stored format: after renaming one, values saved under the old name are no
// longer found.
const QString defaultModel = QStringLiteral("hbk.defaultModel");
const QString delegationTimeoutSeconds = QStringLiteral("hbk.delegationTimeoutSeconds");
const QString askBeforeUsingCloud = QStringLiteral("hbk.askBeforeUsingCloud");
const QString menuBarIconStyle = QStringLiteral("hbk.menuBarIconStyle");
const QString showDockIcon = QStringLiteral("hbk.showDockIcon");
const QString brookOutputFolderPath = QStringLiteral("hbk.brookOutputFolderPath");
const QString delegationLogEnabled = QStringLiteral("hbk.delegationLogEnabled");
const QString usageTelemetryEnabled = QStringLiteral("hbk.usageTelemetryEnabled");
const QString feedbackEnabled = QStringLiteral("hbk.feedbackEnabled");
const QString skillUpdateChannel = QStringLiteral("hbk.skillUpdateChannel");
const QString lastSkillUpdateCheck = QStringLiteral("hbk.lastSkillUpdateCheck");
const QString skippedSkillVersion = QStringLiteral("hbk.skippedSkillVersion");
} // namespace Key

// Typed reads. The INI files behind QSettings on Linux keep most values as
// text, so each read converts explicitly and treats what it cannot convert
// as nothing stored.

std::optional<QString> readText(const QSettings &store, const QString &key)
{
    const QVariant value = store.value(key);
    // A number or bool is accepted as its text, so a version stored as the integer 3 reads as "3".
    // A missing key gives an invalid QVariant and, like lists and other types, ends in the default
    // branch.
    switch (value.typeId()) {
    case QMetaType::QString:
    case QMetaType::Bool:
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Double:
        return value.toString();
    default:
        return std::nullopt;
    }
}

// Any value that is not a number reads as 0.
double readNumber(const QSettings &store, const QString &key)
{
    bool ok = false;
    const double number = store.value(key).toDouble(&ok);
    // A missing key also gives 0, so a caller that wants another default has to test contains()
    // first.
    return ok ? number : 0;
}

// "true", "yes" and non-zero numbers read as true; anything else as false.
bool readBool(const QSettings &store, const QString &key)
{
    const QVariant value = store.value(key);
    if (value.typeId() == QMetaType::Bool)
        return value.toBool();
    // Trimming and lower-casing make " Yes " count as true. Text such as "1" or "0.5" goes through
    // the number test below, and a missing key becomes empty text, which is false.
    const QString text = value.toString().trimmed().toLower();
    if (text == QLatin1String("true") || text == QLatin1String("yes"))
        return true;
    bool ok = false;
    const double number = text.toDouble(&ok);
    return ok && number != 0;
}

std::optional<QDateTime> readDate(const QSettings &store, const QString &key)
{
    const QVariant value = store.value(key);
    // Only a value that comes back as a QDateTime counts; date-like text is not parsed.
    if (value.typeId() != QMetaType::QDateTime || !value.toDateTime().isValid())
        return std::nullopt;
    return value.toDateTime();
}

// Sets `field` to `value`; true when that changed it.
template <typename T>
bool assign(T &field, const T &value)
{
    // The comparison has to come before the assignment, or no change would ever be seen. For
    // optionals, going from nothing to a value or back is a change too.
    const bool changed = !(field == value);
    field = value;
    return changed;
}

} // namespace

QList<Preferences::MenuBarIconStyle> Preferences::allMenuBarIconStyles()
{
    // menuBarIconStyleNamed() searches this list, so a style left out here could be stored but not
    // read back.
    return {MenuBarIconStyle::colorful, MenuBarIconStyle::monochrome};
}

QList<Preferences::SkillUpdateChannel> Preferences::allSkillUpdateChannels()
{
    // skillUpdateChannelNamed() searches this list; a new channel has to be added here as well as
    // in caseName().
    return {SkillUpdateChannel::stable, SkillUpdateChannel::beta, SkillUpdateChannel::disabled};
}

// The names are what the store holds. Changing one makes values saved earlier unknown, and the
// constructor then falls back to colorful.
QString Preferences::caseName(MenuBarIconStyle style)
{
    switch (style) {
    case MenuBarIconStyle::colorful:
        return QStringLiteral("colorful");
    case MenuBarIconStyle::monochrome:
        return QStringLiteral("monochrome");
    }
    // The switch covers each style and has no default; a value outside the enum is undefined
    // behaviour here.
    Q_UNREACHABLE();
}

QString Preferences::caseName(SkillUpdateChannel channel)
{
    switch (channel) {
    case SkillUpdateChannel::stable:
        return QStringLiteral("stable");
    case SkillUpdateChannel::beta:
        return QStringLiteral("beta");
    case SkillUpdateChannel::disabled:
        return QStringLiteral("disabled");
    }
    Q_UNREACHABLE();
}

std::optional<Preferences::MenuBarIconStyle> Preferences::menuBarIconStyleNamed(const QString &name)
{
    for (MenuBarIconStyle style : allMenuBarIconStyles()) {
        // The match is exact, including case: "Colorful" finds nothing.
        if (caseName(style) == name)
            return style;
    }
    return std::nullopt;
}

std::optional<Preferences::SkillUpdateChannel> Preferences::skillUpdateChannelNamed(const QString &name)
{
    for (SkillUpdateChannel channel : allSkillUpdateChannels()) {
        if (caseName(channel) == name)
            return channel;
    }
    return std::nullopt;
}

Preferences::Preferences(QSettings &store, const MLXModelRegistry &registry, FolderChooser &chooser, QObject *parent)
    : QObject(parent), m_store(store), m_chooser(chooser)
{
    // A stored model counts only while the registry lists it. Otherwise the registry's default
    // takes its place and is written back at once, so the store and the member agree. With an
    // empty registry that is the built-in option, whatever was stored.
    QSet<QString> knownModels;
    for (const MLXModelOption &option : registry.models())
        knownModels.insert(option.id);
    const auto storedModel = readText(m_store, Key::defaultModel);
    if (storedModel && knownModels.contains(*storedModel)) {
        m_defaultModel = *storedModel;
    } else {
        m_defaultModel = registry.defaultOption().id;
        storeValue(Key::defaultModel, m_defaultModel);
    }

    // Without the contains() test a missing key would read as 0 instead of leaving the member's
    // initial value. The members here are set directly, so loading does not call
    // writeBridgeConfig().
    if (m_store.contains(Key::delegationTimeoutSeconds))
        m_delegationTimeoutSeconds = readNumber(m_store, Key::delegationTimeoutSeconds);
    // No contains() test: a missing key reads as false, which is the default here.
    m_askBeforeUsingCloud = readBool(m_store, Key::askBeforeUsingCloud);
    // A missing value becomes an empty name, which matches no style, so absent and unknown names
    // both end as colorful.
    m_menuBarIconStyle =
        menuBarIconStyleNamed(readText(m_store, Key::menuBarIconStyle).value_or(QString())).value_or(MenuBarIconStyle::colorful);
    if (m_store.contains(Key::showDockIcon))
        m_showDockIcon = readBool(m_store, Key::showDockIcon);
    if (m_store.contains(Key::delegationLogEnabled))
        m_delegationLogEnabled = readBool(m_store, Key::delegationLogEnabled);
    m_usageTelemetryEnabled = readBool(m_store, Key::usageTelemetryEnabled);
    m_feedbackEnabled = readBool(m_store, Key::feedbackEnabled);
    m_skillUpdateChannel = skillUpdateChannelNamed(readText(m_store, Key::skillUpdateChannel).value_or(QString()))
                               .value_or(SkillUpdateChannel::stable);

    // Through the setters, so that a value of another type is dropped from the store.
    setLastSkillUpdateCheck(readDate(m_store, Key::lastSkillUpdateCheck));
    setSkippedSkillVersion(readText(m_store, Key::skippedSkillVersion));
    setBrookOutputFolderPath(readText(m_store, Key::brookOutputFolderPath));
}

Preferences &Preferences::shared()
{
    // Lives until the app quits.
    static Preferences *const instance = [] {
        // The Preferences object refers to the store and the chooser for as long as it lives, so
        // they are allocated here and, like it, never deleted.
        auto *store = new QSettings(QSettings::NativeFormat, QSettings::UserScope, QStringLiteral("menrith"),
                                    QStringLiteral("HollowbrookAI"));
        auto *chooser = new DialogFolderChooser;
        return new Preferences(*store, MLXModelRegistry::shared(), *chooser);
    }();
    return *instance;
}

void Preferences::storeValue(const QString &key, const QVariant &value)
{
    m_store.setValue(key, value);
    // Writes the change out now instead of leaving it to QSettings' own later sync.
    m_store.sync();
}

void Preferences::storeText(const QString &key, const std::optional<QString> &text)
{
    if (text) {
        storeValue(key, *text);
        return;
    }
    // Nothing is stored as an absent key, not as empty text, so the next start reads it as nothing
    // again.
    m_store.remove(key);
    m_store.sync();
}

// The id is not compared with the registry here; that happens when the constructor next loads it.
// The value is stored even when unchanged, and only the signal depends on `changed`.
void Preferences::setDefaultModel(const QString &modelId)
{
    const bool changed = assign(m_defaultModel, modelId);
    storeValue(Key::defaultModel, modelId);
    if (changed)
        emit defaultModelChanged();
}

void Preferences::setDelegationTimeoutSeconds(double seconds)
{
    const bool changed = assign(m_delegationTimeoutSeconds, seconds);
    storeValue(Key::delegationTimeoutSeconds, seconds);
    // Runs on every call, also with an unchanged value, and before the signal, so listeners run
    // after the configuration call.
    writeBridgeConfig(seconds);
    if (changed)
        emit delegationTimeoutSecondsChanged();
}

void Preferences::setAskBeforeUsingCloud(bool ask)
{
    const bool changed = assign(m_askBeforeUsingCloud, ask);
    storeValue(Key::askBeforeUsingCloud, ask);
    if (changed)
        emit askBeforeUsingCloudChanged();
}

void Preferences::setMenuBarIconStyle(MenuBarIconStyle style)
{
    const bool changed = assign(m_menuBarIconStyle, style);
    // Stored by name, not by number, so reordering the enum leaves saved values valid.
    storeValue(Key::menuBarIconStyle, caseName(style));
    if (changed)
        emit menuBarIconStyleChanged();
}

void Preferences::setShowDockIcon(bool show)
{
    const bool changed = assign(m_showDockIcon, show);
    storeValue(Key::showDockIcon, show);
    if (changed)
        emit showDockIconChanged();
}

void Preferences::setBrookOutputFolderPath(const std::optional<QString> &path)
{
    const bool changed = assign(m_brookOutputFolderPath, path);
    storeText(Key::brookOutputFolderPath, path);
    if (changed)
        emit brookOutputFolderPathChanged();
}

void Preferences::setDelegationLogEnabled(bool enabled)
{
    const bool changed = assign(m_delegationLogEnabled, enabled);
    storeValue(Key::delegationLogEnabled, enabled);
    if (changed)
        emit delegationLogEnabledChanged();
}

void Preferences::setUsageTelemetryEnabled(bool enabled)
{
    const bool changed = assign(m_usageTelemetryEnabled, enabled);
    storeValue(Key::usageTelemetryEnabled, enabled);
    if (changed)
        emit usageTelemetryEnabledChanged();
}

void Preferences::setFeedbackEnabled(bool enabled)
{
    const bool changed = assign(m_feedbackEnabled, enabled);
    storeValue(Key::feedbackEnabled, enabled);
    if (changed)
        emit feedbackEnabledChanged();
}

void Preferences::setSkillUpdateChannel(SkillUpdateChannel channel)
{
    const bool changed = assign(m_skillUpdateChannel, channel);
    storeValue(Key::skillUpdateChannel, caseName(channel));
    if (changed)
        emit skillUpdateChannelChanged();
}

void Preferences::setLastSkillUpdateCheck(const std::optional<QDateTime> &date)
{
    const bool changed = assign(m_lastSkillUpdateCheck, date);
    if (date) {
        // Stored as a QDateTime, the only type readDate() accepts; storing text would lose the
        // date at the next start.
        storeValue(Key::lastSkillUpdateCheck, *date);
    } else {
        m_store.remove(Key::lastSkillUpdateCheck);
        m_store.sync();
    }
    if (changed)
        emit lastSkillUpdateCheckChanged();
}

void Preferences::setSkippedSkillVersion(const std::optional<QString> &version)
{
    const bool changed = assign(m_skippedSkillVersion, version);
    storeText(Key::skippedSkillVersion, version);
    if (changed)
        emit skippedSkillVersionChanged();
}

QVariant Preferences::brookOutputFolderPathValue() const
{
    // An invalid QVariant stands for no folder, which keeps it distinct from a path that is empty
    // text.
    return m_brookOutputFolderPath ? QVariant(*m_brookOutputFolderPath) : QVariant();
}

QVariant Preferences::lastSkillUpdateCheckValue() const
{
    return m_lastSkillUpdateCheck ? QVariant(*m_lastSkillUpdateCheck) : QVariant();
}

QVariant Preferences::skippedSkillVersionValue() const
{
    return m_skippedSkillVersion ? QVariant(*m_skippedSkillVersion) : QVariant();
}

// Uses the stored path while it is still a folder and otherwise asks the user. A path that was
// deleted since, or now names a file, leads to the question as well.
std::optional<QString> Preferences::resolvedBrookOutputFolder()
{
    // Only a folder will do: files are read from and saved into it.
    if (m_brookOutputFolderPath && FileSystem::isFolder(*m_brookOutputFolderPath))
        return m_brookOutputFolderPath;
    return chooseBrookOutputFolder();
}

std::optional<QString> Preferences::chooseBrookOutputFolder()
{
    const auto chosen = m_chooser.chooseFolder(QStringLiteral("Choose Output Folder"),
                                               QStringLiteral("Pick a folder Brook-chat can save to and read from."));
    // When the chooser returns nothing, the earlier path stays stored, even if it no longer names
    // a folder, and the next resolve asks again.
    if (chosen)
        setBrookOutputFolderPath(chosen);
    return chosen;
}
