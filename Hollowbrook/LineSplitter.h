#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <functional>

// Turns a byte stream that arrives in arbitrary chunks into text lines.
// A UTF-8 sequence split across chunks is carried over and decoded whole;
// bytes that are not UTF-8 become U+FFFD. Lines end at LF; a CR before the LF
// is removed. Empty lines are kept.
class LineSplitter {
public:
    using LineSink = std::function<void(const QString &)>;

    explicit LineSplitter(LineSink sink);

    // Decodes `chunk` and hands every line it completes to the sink.
    void feed(QByteArrayView chunk);
    // End of stream: hands over a last line that has no LF, if any.
    void finish();

private:
    void emitCompleteLines();

    LineSink m_sink;
    QByteArray m_undecoded; // the start of a UTF-8 sequence whose rest is still to come
    QString m_pending;      // decoded text after the last LF
};
