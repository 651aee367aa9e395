#pragma once

#include <QFuture>
#include <QObject>
#include <QString>
#include <QUrl>
#include <optional>

#include "Preferences.h"

class Clock;
class QNetworkAccessManager;

// Tells the user when a newer paid edition of the "tandem-relay" skill is
// offered: fetches the skill manifest from the maker's web site, compares its
// paid version with the installed skill's version and publishes the result.
// Main thread only; it announces, it never downloads or installs anything.
class SkillUpdateManager : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool isChecking READ isChecking NOTIFY isCheckingChanged)

public:
    struct UpdateAvailability {
        enum class Kind { unknown, upToDate, proAvailable, error };
        Kind kind = Kind::unknown;
        QString installed;             // upToDate, proAvailable
        QString pro;                   // proAvailable
        QUrl storeURL;                 // proAvailable
        std::optional<QString> notes;  // proAvailable
        QString message;               // error

        static UpdateAvailability upToDate(const QString &installed);
        static UpdateAvailability proAvailable(const QString &installed, const QString &pro, const QUrl &storeURL,
                                               const std::optional<QString> &notes);
        static UpdateAvailability error(const QString &message);
        bool operator==(const UpdateAvailability &) const = default;
    };

    // The skill update manifest as the maker's web site serves it.
    struct SkillManifest {
        QString version;
        std::optional<QString> payloadURL;
        std::optional<QString> payloadSHA256;
        std::optional<QString> releasedAt;
        std::optional<QString> releaseNotes;
        std::optional<QString> proVersion;
        std::optional<QString> proStoreURL;
        std::optional<QString> proNotes;

        // Throws std::runtime_error with a readable reason.
        static SkillManifest decode(const QByteArray &json);
        QByteArray encode() const;
    };

    // `webSiteBaseURL` is the maker's site (https in the shipped build);
    // `preferences` is the app's shared settings, whose skipped version the
    // evaluation reads.
    SkillUpdateManager(QUrl webSiteBaseURL, Preferences &preferences, Clock &clock, QObject *parent = nullptr);

    static SkillUpdateManager &shared();
    static QUrl defaultWebSiteBaseURL();

    UpdateAvailability availability() const { return m_availability; }
    bool isChecking() const { return m_isChecking; }

    QUrl manifestURL() const { return m_manifestURL; }
    QUrl productPageURL() const { return m_productPageURL; }
    // The paid edition's store page when one is offered, else the product page.
    QUrl storeURL() const;

    // The gated check: at most once in 86,400 s unless `force`. Never fails.
    QFuture<void> check(Preferences &prefs, bool force);
    // Fetches, decodes and evaluates the manifest for `channel`. Never fails.
    QFuture<void> fetch(Preferences::SkillUpdateChannel channel);

    void evaluate(const SkillManifest &manifest);

    // The manager's own version rule: each dotted piece counts as its leading
    // run of numeric characters.
    static QList<qint64> versionComponents(const QString &version);
    static int compareVersions(const QString &lhs, const QString &rhs);

signals:
    void availabilityChanged();
    void isCheckingChanged();

private:
    void setAvailability(const UpdateAvailability &availability);
    void setChecking(bool checking);
    QUrl acceptedStoreURL(const std::optional<QString> &text) const;

    QUrl m_manifestURL;
    QUrl m_productPageURL;
    Preferences &m_preferences;
    Clock &m_clock;
    QNetworkAccessManager *m_network;
    UpdateAvailability m_availability;
    bool m_isChecking = false;
};
