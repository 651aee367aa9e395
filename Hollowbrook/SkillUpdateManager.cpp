/*
 * Downloads the skill manifest, decides whether a newer pro version should be offered, and
 * publishes the outcome as an availability value with change signals. check() applies the channel
 * and the daily limit, then hands over to fetch(), whose reply handler decodes the manifest and
 * passes it to evaluate(). Failures of the download or the decoding become an error availability
 * instead of a failed future. The availability and the checking flag change only through their
 * setters, which signal real changes alone.
 */
#include "SkillUpdateManager.h"

#include "Clock.h"
#include "SkillInstaller.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPromise>
#include <memory>
#include <stdexcept>

namespace {

constexpr qint64 kDailyGateSeconds = 86'400;
// The transfer timeout counts time without any data moving, so it limits silence to 10 seconds,
// not the length of the whole download.
constexpr int kRequestTimeoutMilliseconds = 10'000;
// A manifest is a few hundred bytes; anything far larger is not one.
constexpr qint64 kManifestSizeLimit = 1 << 20;

// Lets check() and fetch() return a future even when there is nothing to wait for. finish()
// matters: a QPromise destroyed unfinished cancels its future, and a continuation attached with
// then() would not run.
QFuture<void> finishedFuture()
{
    QPromise<void> promise;
    promise.start();
    promise.finish();
    return promise.future();
}

} // namespace

using UpdateAvailability = SkillUpdateManager::UpdateAvailability;
using SkillManifest = SkillUpdateManager::SkillManifest;

UpdateAvailability UpdateAvailability::upToDate(const QString &installed)
{
    UpdateAvailability a;
    a.kind = Kind::upToDate;
    a.installed = installed;
    return a;
}

UpdateAvailability UpdateAvailability::proAvailable(const QString &installed, const QString &pro, const QUrl &storeURL,
                                                    const std::optional<QString> &notes)
{
    UpdateAvailability a;
    a.kind = Kind::proAvailable;
    a.installed = installed;
    a.pro = pro;
    a.storeURL = storeURL;
    a.notes = notes;
    return a;
}

UpdateAvailability UpdateAvailability::error(const QString &message)
{
    UpdateAvailability a;
    a.kind = Kind::error;
    a.message = message;
    return a;
}

SkillManifest SkillManifest::decode(const QByteArray &json)
{
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(json, &parseError);
    if (parseError.error != QJsonParseError::NoError)
        throw std::runtime_error("The manifest isn't valid JSON (" + parseError.errorString().toStdString() + ").");
    if (!document.isObject())
        throw std::runtime_error("The manifest isn't a JSON object.");
    const QJsonObject object = document.object();

    // A missing key and a JSON null both count as absent, while any other value that isn't a
    // string rejects the whole manifest. Only "version" must be present.
    const auto text = [&](const char *key) -> std::optional<QString> {
        const QJsonValue value = object.value(QLatin1String(key));
        if (value.isUndefined() || value.isNull())
            return std::nullopt;
        if (!value.isString())
            throw std::runtime_error(std::string("The manifest's \u201C") + key + "\u201D is not a string.");
        return value.toString();
    };
    SkillManifest manifest;
    const auto version = text("version");
    if (!version)
        throw std::runtime_error("The manifest has no \u201Cversion\u201D.");
    manifest.version = *version;
    manifest.payloadURL = text("payload_url");
    manifest.payloadSHA256 = text("payload_sha256");
    manifest.releasedAt = text("released_at");
    manifest.releaseNotes = text("release_notes");
    manifest.proVersion = text("pro_version");
    manifest.proStoreURL = text("pro_store_url");
    manifest.proNotes = text("pro_notes");
    return manifest;
}

// Absent values are left out rather than written as null; decode() reads both the same way.
QByteArray SkillManifest::encode() const
{
    QJsonObject object{{QStringLiteral("version"), version}};
    const auto put = [&](const char *key, const std::optional<QString> &value) {
        if (value)
            object.insert(QLatin1String(key), *value);
    };
    put("payload_url", payloadURL);
    put("payload_sha256", payloadSHA256);
    put("released_at", releasedAt);
    put("release_notes", releaseNotes);
    put("pro_version", proVersion);
    put("pro_store_url", proStoreURL);
    put("pro_notes", proNotes);
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

// Both paths start with a slash, so resolving them keeps the scheme and host of the base address
// but replaces its path.
SkillUpdateManager::SkillUpdateManager(QUrl webSiteBaseURL, Preferences &preferences, Clock &clock, QObject *parent)
    : QObject(parent),
      m_manifestURL(webSiteBaseURL.resolved(QUrl(QStringLiteral("/menrith-site/skill/manifest.json")))),
      m_productPageURL(webSiteBaseURL.resolved(QUrl(QStringLiteral("/menrith-site/hollowbrookai.html")))),
      m_preferences(preferences),
      m_clock(clock),
      m_network(new QNetworkAccessManager(this))
{
}

QUrl SkillUpdateManager::defaultWebSiteBaseURL()
{
    return QUrl(QStringLiteral(HBK_WEB_SITE_BASE_URL));
}

SkillUpdateManager &SkillUpdateManager::shared()
{
    static SkillUpdateManager manager(defaultWebSiteBaseURL(), Preferences::shared(), Clock::system());
    return manager;
}

QUrl SkillUpdateManager::storeURL() const
{
    return m_availability.kind == UpdateAvailability::Kind::proAvailable ? m_availability.storeURL : m_productPageURL;
}

// A disabled channel clears any earlier offer, even when forced, and leaves the stored date alone.
// `force` skips only the daily limit. `prefs` is used again when the fetch ends, so it must live
// until then.
QFuture<void> SkillUpdateManager::check(Preferences &prefs, bool force)
{
    if (prefs.skillUpdateChannel() == Preferences::SkillUpdateChannel::disabled) {
        setAvailability({});
        return finishedFuture();
    }
    if (!force) {
        // With 86,399 seconds since the last check the call returns and the current availability
        // stays; at 86,400 it goes on. Without a stored date there is no wait.
        if (const auto last = prefs.lastSkillUpdateCheck()) {
            // A date in the future gives a negative age and also waits.
            if (last->secsTo(m_clock.currentDateTime()) < kDailyGateSeconds)
                return finishedFuture();
        }
    }
    // fetch() finishes its future after errors too, so a failed check also stores the date and
    // starts the daily wait.
    return fetch(prefs.skillUpdateChannel()).then(this, [this, &prefs] {
        prefs.setLastSkillUpdateCheck(m_clock.currentDateTime());
    });
}

QFuture<void> SkillUpdateManager::fetch(Preferences::SkillUpdateChannel channel)
{
    // Only the stable channel has a manifest to download here; for the others any earlier offer is
    // cleared.
    if (channel != Preferences::SkillUpdateChannel::stable) {
        setAvailability({});
        return finishedFuture();
    }
    setChecking(true);

    QNetworkRequest request(m_manifestURL);
    request.setTransferTimeout(kRequestTimeoutMilliseconds);
    // Goes past any cached copy, so that a newly published manifest is seen.
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    QNetworkReply *reply = m_network->get(request);

    auto promise = std::make_shared<QPromise<void>>();
    promise->start();
    auto oversized = std::make_shared<bool>(false);
    connect(reply, &QNetworkReply::downloadProgress, reply, [reply, oversized](qint64 received, qint64) {
        // The flag is set before abort(), because abort() emits finished() and the handler below
        // must already know why the reply ended. It also keeps further progress signals from
        // aborting again.
        if (received > kManifestSizeLimit && !*oversized) {
            *oversized = true;
            reply->abort();
        }
    });
    connect(reply, &QNetworkReply::finished, this, [this, reply, promise, oversized] {
        reply->deleteLater();
        // The promise is finished last, so that whoever waits on the future finds the new
        // availability and the checking flag already settled.
        const auto finish = [&](const UpdateAvailability &result) {
            setAvailability(result);
            setChecking(false);
            promise->finish();
        };
        if (*oversized)
            return finish(UpdateAvailability::error(QStringLiteral("Update check failed: the manifest is larger than %1 bytes.")
                                                        .arg(kManifestSizeLimit)));
        const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
        // Only errors without an HTTP status end here, such as a failed host lookup. A 404 also
        // sets error(), but it has a status and goes on to the next test, which reports "HTTP
        // 404".
        if (reply->error() != QNetworkReply::NoError && !status.isValid())
            return finish(UpdateAvailability::error(QStringLiteral("Update check failed: ") + reply->errorString()));
        const QString scheme = m_manifestURL.scheme();
        // Other schemes, such as file, have no HTTP status, so the test for 200 applies to web
        // addresses alone.
        if ((scheme == QLatin1String("http") || scheme == QLatin1String("https")) && status.toInt() != 200)
            return finish(UpdateAvailability::error(
                QStringLiteral("Manifest fetch failed (HTTP %1)").arg(status.isValid() ? status.toInt() : -1)));
        try {
            // evaluate() sets the availability itself, which is why the success path below only
            // clears the checking flag and finishes the promise.
            evaluate(SkillManifest::decode(reply->readAll()));
        } catch (const std::runtime_error &error) {
            return finish(UpdateAvailability::error(QStringLiteral("Update check failed: ") +
                                                    QString::fromUtf8(error.what())));
        }
        setChecking(false);
        promise->finish();
    });
    return promise->future();
}

QUrl SkillUpdateManager::acceptedStoreURL(const std::optional<QString> &text) const
{
    // Only a secure web page is opened from a downloaded manifest.
    if (text) {
        // Strict mode makes a malformed address invalid instead of repairing it, so it falls back
        // to the product page, as do other schemes and an address without a host.
        const QUrl url(*text, QUrl::StrictMode);
        if (url.isValid() && url.scheme() == QLatin1String("https") && !url.host().isEmpty())
            return url;
    }
    return m_productPageURL;
}

void SkillUpdateManager::evaluate(const SkillManifest &manifest)
{
    const QString installed = SkillInstaller::installedVersion().value_or(QStringLiteral("0.0.0"));
    if (!manifest.proVersion || compareVersions(installed, *manifest.proVersion) >= 0 ||
        m_preferences.skippedSkillVersion() == manifest.proVersion) {
        setAvailability(UpdateAvailability::upToDate(installed));
        return;
    }
    setAvailability(UpdateAvailability::proAvailable(installed, *manifest.proVersion,
                                                     acceptedStoreURL(manifest.proStoreURL), manifest.proNotes));
}

// Each piece counts by its leading digits: "2-beta" gives 2, while "v2" has none and gives 0.
// SkillInstaller::compareVersions() is stricter and reads "2-beta" as 0, so the two can order the
// same versions differently.
QList<qint64> SkillUpdateManager::versionComponents(const QString &version)
{
    QList<qint64> components;
    for (const QString &piece : version.split(QLatin1Char('.'), Qt::SkipEmptyParts)) {
        qsizetype run = 0;
        while (run < piece.size() && piece[run].isNumber())
            ++run;
        bool ok = false;
        const qint64 value = piece.left(run).toLongLong(&ok);
        // Only ASCII digits parse; other numerals and overflow count as 0.
        const bool asciiOnly = std::all_of(piece.begin(), piece.begin() + run,
                                           [](QChar c) { return c >= QLatin1Char('0') && c <= QLatin1Char('9'); });
        components.append(ok && asciiOnly ? value : 0);
    }
    return components;
}

int SkillUpdateManager::compareVersions(const QString &lhs, const QString &rhs)
{
    const QList<qint64> a = versionComponents(lhs);
    const QList<qint64> b = versionComponents(rhs);
    // Missing pieces count as 0, so "2" equals "2.0.0".
    for (qsizetype i = 0; i < std::max(a.size(), b.size()); ++i) {
        if (a.value(i, 0) != b.value(i, 0))
            return a.value(i, 0) < b.value(i, 0) ? -1 : 1;
    }
    return 0;
}

void SkillUpdateManager::setAvailability(const UpdateAvailability &availability)
{
    // An unchanged result emits nothing, so repeated checks with the same outcome don't disturb
    // listeners. The member is assigned before the signal, so a slot reads the new value.
    if (availability == m_availability)
        return;
    m_availability = availability;
    emit availabilityChanged();
}

void SkillUpdateManager::setChecking(bool checking)
{
    if (checking == m_isChecking)
        return;
    m_isChecking = checking;
    emit isCheckingChanged();
}
