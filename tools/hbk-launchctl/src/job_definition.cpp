/*
 * Turns the XML text of a property list into a JobDefinition in two steps. PlistReader first walks
 * the root dictionary recursively into nested QVariants and notes structural errors in a flag, and
 * parseJobDefinition then picks out the known keys and converts them. Unknown keys are read and
 * ignored, but a malformed value under one still rejects the whole list.
 */
#include "job_definition.h"

#include <QString>
#include <QVariant>
#include <QVariantList>
#include <QXmlStreamReader>

namespace launchctl {
namespace {

// A property list value as a QVariant: a dict becomes a QVariantList of
// {key, value} pairs so that key order survives (the environment is passed
// on in file order), an array a QVariantList, scalars themselves.
struct PlistReader {
    QXmlStreamReader xml;
    bool failed = false;

    explicit PlistReader(const std::string& text) : xml(QByteArray::fromStdString(text)) {}

    // Moves to the next child of the current element and returns false at the parent's end tag, at
    // the end of input or on an XML error. This works only if each child was consumed up to its
    // own end tag, which every branch of readValue must do.
    bool nextElement() {
        while (!xml.atEnd()) {
            xml.readNext();
            if (xml.isStartElement()) return true;
            if (xml.isEndElement()) return false;
        }
        return false;
    }

    // Expects the reader on a start tag and leaves it on the matching end tag.
    QVariant readValue() {
        const QStringView name = xml.name();
        if (name == u"string") return xml.readElementText();
        if (name == u"integer") {
            bool ok = false;
            const qlonglong v = xml.readElementText().trimmed().toLongLong(&ok);
            // The flag lets reading go on, so the nesting stays in step; the caller rejects the
            // result afterwards.
            if (!ok) failed = true;
            return v;
        }
        if (name == u"real") return xml.readElementText().trimmed().toDouble();
        if (name == u"true" || name == u"false") {
            // Compared before the skip, since name is a view of the reader's current token.
            const bool v = name == u"true";
            xml.skipCurrentElement();
            return v;
        }
        if (name == u"date" || name == u"data") return xml.readElementText();
        if (name == u"array") {
            QVariantList items;
            while (nextElement()) items.append(readValue());
            return items;
        }
        if (name == u"dict") {
            QVariantList pairs;
            while (nextElement()) {
                if (xml.name() != u"key") { failed = true; xml.skipCurrentElement(); continue; }
                const QString key = xml.readElementText();
                if (!nextElement()) { failed = true; break; }
                // The QVariant wrapper keeps the pair as one element; appending a bare
                // QVariantList would add its key and value separately.
                pairs.append(QVariant(QVariantList{key, readValue()}));
            }
            return pairs;
        }
        failed = true;
        xml.skipCurrentElement();
        return {};
    }
};

// The first of duplicate keys wins. A missing key gives an invalid QVariant, which converts to an
// empty string, an empty list or false.
QVariant lookup(const QVariantList& dict, const QString& key) {
    for (const QVariant& pair : dict) {
        const QVariantList kv = pair.toList();
        if (kv.value(0).toString() == key) return kv.value(1);
    }
    return {};
}

}  // namespace

std::optional<JobDefinition> parseJobDefinition(const std::string& text) {
    PlistReader reader(text);
    if (!reader.nextElement() || reader.xml.name() != u"plist") return std::nullopt;
    if (!reader.nextElement() || reader.xml.name() != u"dict") return std::nullopt;
    const QVariantList root = reader.readValue().toList();
    const auto value = [&](const char* key) { return lookup(root, QString::fromLatin1(key)); };
    // Checked only after the dictionary is read, because truncated input simply ends the loops
    // above and shows up as an XML error here.
    if (reader.failed || reader.xml.hasError()) return std::nullopt;

    JobDefinition job;
    job.label = value("Label").toString().toStdString();
    if (job.label.empty()) return std::nullopt;
    for (const QVariant& arg : value("ProgramArguments").toList())
        job.programArguments.push_back(arg.toString().toStdString());
    // Program replaces the first argument and keeps the rest: Program "/bin/b" with arguments "a",
    // "--flag" gives "/bin/b", "--flag".
    if (const QVariant program = value("Program"); program.isValid()) {
        const std::string path = program.toString().toStdString();
        if (job.programArguments.empty()) job.programArguments.push_back(path);
        else job.programArguments.front() = path;
    }
    if (job.programArguments.empty()) return std::nullopt;

    job.runAtLoad = value("RunAtLoad").toBool();
    job.keepAlive = value("KeepAlive").toBool();
    // Tested for validity so that an absent key keeps the default of 10 instead of becoming 0.
    if (const QVariant throttle = value("ThrottleInterval"); throttle.isValid())
        job.throttleIntervalSeconds = throttle.toInt();
    for (const QVariant& pair : value("EnvironmentVariables").toList()) {
        const QVariantList kv = pair.toList();
        job.environment.emplace_back(kv.value(0).toString().toStdString(),
                                     kv.value(1).toString().toStdString());
    }
    job.workingDirectory = value("WorkingDirectory").toString().toStdString();
    job.standardOutPath = value("StandardOutPath").toString().toStdString();
    job.standardErrorPath = value("StandardErrorPath").toString().toStdString();
    job.processType = value("ProcessType").toString().toStdString();
    return job;
}

}  // namespace launchctl
