#pragma once

#include <QString>

// `text` without blanks (U+0020) and tabs at either end; other white space,
// line breaks included, stays.
QString trimBlanksAndTabs(const QString &text);
