#include "LineSplitter.h"

#include <QStringDecoder>

namespace {

// Length of the UTF-8 sequence that `lead` starts, or 0 for a byte that
// starts none (a continuation byte or an invalid lead).
int sequenceLength(unsigned char lead)
{
    if (lead < 0x80)
        return 1;
    if ((lead & 0xE0) == 0xC0)
        return 2;
    if ((lead & 0xF0) == 0xE0)
        return 3;
    if ((lead & 0xF8) == 0xF0)
        return 4;
    return 0;
}

// How many bytes at the end of `bytes` begin a sequence that is not complete yet.
qsizetype incompleteTail(const QByteArray &bytes)
{
    const qsizetype size = bytes.size();
    for (qsizetype back = 1; back <= 3 && back <= size; ++back) {
        const auto byte = static_cast<unsigned char>(bytes.at(size - back));
        if ((byte & 0xC0) == 0x80)
            continue; // continuation byte: look further back for its lead
        const int length = sequenceLength(byte);
        return length > back ? back : 0;
    }
    return 0;
}

QString decode(QByteArrayView bytes)
{
    QStringDecoder decoder(QStringConverter::Utf8, QStringConverter::Flag::Stateless);
    return decoder.decode(bytes);
}

} // namespace

LineSplitter::LineSplitter(LineSink sink) : m_sink(std::move(sink)) {}

void LineSplitter::feed(QByteArrayView chunk)
{
    m_undecoded.append(chunk);
    const qsizetype carried = incompleteTail(m_undecoded);
    m_pending += decode(QByteArrayView(m_undecoded).first(m_undecoded.size() - carried));
    m_undecoded.remove(0, m_undecoded.size() - carried);
    emitCompleteLines();
}

void LineSplitter::finish()
{
    m_pending += decode(m_undecoded);
    m_undecoded.clear();
    emitCompleteLines();
    if (m_pending.isEmpty())
        return;
    QString last = std::move(m_pending);
    m_pending.clear();
    m_sink(last);
}

void LineSplitter::emitCompleteLines()
{
    qsizetype start = 0;
    for (qsizetype end = m_pending.indexOf(QLatin1Char('\n')); end >= 0;
         end = m_pending.indexOf(QLatin1Char('\n'), start)) {
        qsizetype length = end - start;
        if (length > 0 && m_pending.at(end - 1) == QLatin1Char('\r'))
            --length;
        m_sink(m_pending.mid(start, length));
        start = end + 1;
    }
    m_pending.remove(0, start);
}
