/*
 * Turns a search text into a regular expression and finds where it matches. splitWords cuts the
 * text with an ICU word-break iterator, or splits the simplified text at blanks if the iterator
 * cannot be opened. buildPattern hands the words to the prefix builder or the phrase builder. Both
 * builders escape every piece with regExpEscape and join the alternatives through group. findHits
 * compiles the pattern through hitExpression and collects the position and length of each match
 * for the text view.
 */
#include "gui/viewer/highlight.h"

#include "common/db/krttokenizer.h"

#include <unicode/ubrk.h>
#include <unicode/utypes.h>

#include <algorithm>

namespace kr::gui {
namespace {

// An empty string counts as not ASCII, so it never gets a word boundary.
bool isAsciiStart(const QString& s) { return !s.isEmpty() && s.at(0).unicode() < 128; }

// Drops empty alternatives and puts the rest in one group; a single alternative stands alone.
QString group(const QStringList& alternatives) {
    QStringList kept;
    for (const QString& a : alternatives)
        if (!a.isEmpty()) kept.append(a);
    // Even a single kept alternative is wrapped in parentheses: {"", "ab"} gives (ab).
    if (kept.isEmpty()) return QString();
    return QStringLiteral("(") + kept.join(u'|') + QStringLiteral(")");
}

}  // namespace

QString regExpEscape(const QString& text) {
    static const QString special = QStringLiteral("$()*+.?[\\]^{|}");
    QString out;
    // In the worst case every character is escaped, which doubles the length.
    out.reserve(text.size() * 2);
    for (QChar c : text) {
        if (special.contains(c)) out += u'\\';
        out += c;
    }
    return out;
}

const QString& highlightSeparatorClass() {
    static const QString cls =
        QStringLiteral("[%1]").arg(regExpEscape(QStringLiteral("-!$%^&*()_+|~=`{}[]:\";'<>?,./ ")));
    return cls;
}

QStringList splitWords(const QString& text) {
    QStringList out;
    if (text.isEmpty()) return out;
    UErrorCode status = U_ZERO_ERROR;
    const auto* units = reinterpret_cast<const UChar*>(text.utf16());
    // The iterator works on the QString's own UTF-16 buffer, so its boundary offsets are direct
    // indices for mid().
    UBreakIterator* it = ubrk_open(UBRK_WORD, kKrtDefaultLocale, units, int32_t(text.size()), &status);
    if (U_FAILURE(status) || !it) {
        if (it) ubrk_close(it);
        const QString simple = text.simplified();
        if (!simple.isEmpty()) out = simple.split(u' ');
        return out;
    }
    int32_t start = ubrk_first(it);
    // Each pair of consecutive boundaries encloses one piece. For example, "annual report" gives
    // "annual", " " and "report"; the blank simplifies to empty and is dropped.
    for (int32_t end = ubrk_next(it); end != UBRK_DONE; start = end, end = ubrk_next(it)) {
        const QString piece = text.mid(start, end - start).simplified();
        if (!piece.isEmpty()) out.append(piece);
    }
    ubrk_close(it);
    return out;
}

QStringList splitByPunctuation(const QString& text) {
    static const QRegularExpression separator(highlightSeparatorClass());
    return text.split(separator, Qt::SkipEmptyParts);
}

bool compareByLength(const QString& a, const QString& b) {
    // Two strings that both begin with ASCII never order before each other, so the stable sort
    // keeps their input order.
    if (isAsciiStart(a) && isAsciiStart(b)) return false;
    return a.size() > b.size();
}

QString buildPhrasePattern(const QStringList& words, const QString& phrase) {
    if (phrase.trimmed().isEmpty() || words.isEmpty()) return QString();
    // A single word uses the whole phrase, so any blanks around it stay in the pattern.
    if (words.size() == 1) return regExpEscape(phrase);
    QStringList escaped;
    for (const QString& w : words) escaped.append(regExpEscape(w));
    return group({regExpEscape(phrase), escaped.join(QStringLiteral("\\s*"))});
}

QString buildHighlightPattern(const QStringList& words, const QString& phrase) {
    if (phrase.trimmed().isEmpty() || words.isEmpty()) return QString();
    const QString boundary = QStringLiteral("\\b");
    if (words.size() == 1) return (isAsciiStart(phrase) ? boundary : QString()) + regExpEscape(phrase);

    QStringList alternatives{(isAsciiStart(phrase) ? boundary : QString()) + regExpEscape(phrase)};
    // Holds every text already covered, so that a candidate equal to one of them adds no
    // alternative.
    QStringList done{phrase};
    QString joined;
    for (const QString& w : words) {
        // A boundary goes only before the first word. The later words follow after an optional run
        // of white space.
        if (!joined.isEmpty())
            joined += QStringLiteral("\\s*");
        else if (isAsciiStart(w))
            joined += boundary;
        joined += regExpEscape(w);
    }
    alternatives.append(joined);
    done.append(joined);

    // removeDuplicates keeps the first occurrence: words [annual, report] plus pieces [annual,
    // report] give [annual, report].
    QStringList candidates = words + splitByPunctuation(phrase);
    candidates.removeDuplicates();
    std::stable_sort(candidates.begin(), candidates.end(), compareByLength);

    static const QRegularExpression separator(highlightSeparatorClass());
    bool lastAscii = false;
    for (const QString& c : std::as_const(candidates)) {
        // A lone separator character, such as a punctuation word from splitWords, is skipped.
        // Every candidate is added to done, even a skipped one.
        const bool skip = done.contains(c) || (c.size() <= 1 && c.contains(separator));
        done.append(c);
        if (skip) continue;
        // The closing boundary is added only when another alternative follows. In "annual report",
        // annual gets \b after it and report, the last, stays a prefix.
        if (lastAscii) alternatives.last() += boundary;
        if (!isAsciiStart(c)) {
            alternatives.append(regExpEscape(c));
            lastAscii = false;
        } else {
            alternatives.append(boundary + regExpEscape(c));
            lastAscii = true;
        }
    }
    return group(alternatives);
}

QString buildPattern(bool wordMode, const QString& text) {
    const QStringList words = splitWords(text);
    return wordMode ? buildHighlightPattern(words, text) : buildPhrasePattern(words, text);
}

QRegularExpression hitExpression(const QString& pattern) {
    return QRegularExpression(pattern, QRegularExpression::CaseInsensitiveOption |
                                           QRegularExpression::UseUnicodePropertiesOption);
}

QList<QPair<qsizetype, qsizetype>> findHits(const QString& text, const QString& pattern) {
    QList<QPair<qsizetype, qsizetype>> hits;
    if (pattern.isEmpty()) return hits;
    const QRegularExpression re = hitExpression(pattern);
    // An invalid pattern, for example one with an unbalanced group, yields no hits.
    if (!re.isValid()) return hits;
    for (auto it = re.globalMatch(text); it.hasNext();) {
        const QRegularExpressionMatch m = it.next();
        // Empty matches are skipped; globalMatch moves on past them by itself.
        if (m.capturedLength() > 0) hits.append({m.capturedStart(), m.capturedLength()});
    }
    return hits;
}

}  // namespace kr::gui
