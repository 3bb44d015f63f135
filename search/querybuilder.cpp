#include "search/querybuilder.h"

#include "common/db/krttokenizer.h"

#include <QStringList>

namespace {

// The columns of the full-text table: "<column>:" at the start of a word would restrict the search to that column.
const char* const kFtsColumns[] = {"ext", "txt"};

// The code point that ends just before position i, and the one that starts at i (0 at the text's ends).
char32_t codePointBefore(const QString& text, qsizetype i) {
    if (i <= 0) return 0;
    const QChar c = text.at(i - 1);
    if (c.isLowSurrogate() && i >= 2 && text.at(i - 2).isHighSurrogate())
        return QChar::surrogateToUcs4(text.at(i - 2), c);
    return c.unicode();
}
char32_t codePointAt(const QString& text, qsizetype i) {
    if (i >= text.size()) return 0;
    const QChar c = text.at(i);
    if (c.isHighSurrogate() && i + 1 < text.size() && text.at(i + 1).isLowSurrogate())
        return QChar::surrogateToUcs4(c, text.at(i + 1));
    return c.unicode();
}
bool isWordChar(char32_t c) { return c != 0 && QChar::isLetterOrNumber(c); }

// Step 1: characters FTS reads as syntax become blanks, each run one blank: asterisks, double quotes and carets
// always, parentheses in prefix mode, and a single quote unless it stands between two letters or digits. One pass
// over the text, whatever its length.
QString blankSyntax(const QString& text, int matchType, bool* removed) {
    QString out;
    out.reserve(text.size());
    bool inRun = false;
    bool any = false;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        bool drop = c == u'*' || c == u'"' || c == u'^' || (matchType == 0 && (c == u'(' || c == u')'));
        if (c == u'\'') drop = !(isWordChar(codePointBefore(text, i)) && isWordChar(codePointAt(text, i + 1)));
        if (drop) {
            any = true;
            if (!inRun) out += u' ';
            inRun = true;
        } else {
            out += c;
            inRun = false;
        }
    }
    if (removed) *removed = any;
    return out;
}

// A token of the index's tokenizer that holds no letter and no digit.
bool isPunctuation(const QByteArray& token) {
    for (const char32_t c : QString::fromUtf8(token).toUcs4())
        if (QChar::isLetterOrNumber(c)) return false;
    return true;
}

// A pair of brackets the tokenizer returns as tokens of their own.
int bracketPair(const QByteArray& token) {
    static const char* const kOpen[] = {"(", "[", "{"};
    static const char* const kClose[] = {")", "]", "}"};
    for (int i = 0; i < 3; ++i) {
        if (token == kOpen[i]) return i + 1;
        if (token == kClose[i]) return -(i + 1);
    }
    return 0;
}

// The part of `utf8` from the first to the last token that is not punctuation only (empty when there is none),
// split as the index's tokenizer splits; `tokens` receives the tokens kept. With keepPairs, a bracket at an edge
// stays when its partner stays inside ("it's (final)" keeps its closing bracket).
QByteArray trimPunctuation(const QByteArray& utf8, std::vector<kr::CKrtTokenizer::Token>& tokens,
                           bool keepPairs = false) {
    tokens = kr::CKrtTokenizer::tokenize(utf8);
    std::size_t first = 0, last = tokens.size();  // the kept tokens are [first, last)
    while (first < last && isPunctuation(tokens[first].text)) ++first;
    while (last > first && isPunctuation(tokens[last - 1].text)) --last;
    if (first == last) {
        tokens.clear();
        return {};
    }
    if (keepPairs) {
        auto has = [&](int pair, std::size_t from, std::size_t to) {
            for (std::size_t i = from; i < to; ++i)
                if (bracketPair(tokens[i].text) == pair) return true;
            return false;
        };
        const std::size_t innerFirst = first, innerLast = last;
        while (first > 0 && bracketPair(tokens[first - 1].text) > 0 &&
               has(-bracketPair(tokens[first - 1].text), innerFirst, tokens.size()))
            --first;
        while (last < tokens.size() && bracketPair(tokens[last].text) < 0 &&
               has(-bracketPair(tokens[last].text), 0, innerLast))
            ++last;
    }
    tokens.erase(tokens.begin() + std::ptrdiff_t(last), tokens.end());
    tokens.erase(tokens.begin(), tokens.begin() + std::ptrdiff_t(first));
    return utf8.mid(tokens.front().begin, tokens.back().end - tokens.front().begin);
}

// Step 2, prefix mode: each word loses the punctuation at its edges (a word of punctuation only goes), and a
// leading column name with its colon goes ("ext:pdf" searches the word pdf).
QString cleanWords(const QString& text) {
    QStringList words;
    for (const QString& word : text.split(u' ', Qt::SkipEmptyParts)) {
        std::vector<kr::CKrtTokenizer::Token> tokens;
        QByteArray kept = trimPunctuation(word.toUtf8(), tokens);
        if (tokens.size() >= 3 && tokens[1].text == ":" && tokens[0].end == tokens[1].begin &&
            tokens[1].end == tokens[2].begin) {
            for (const char* column : kFtsColumns) {
                if (tokens[0].text == column) {
                    kept = kept.mid(tokens[2].begin - tokens[0].begin);
                    break;
                }
            }
        }
        if (!kept.isEmpty()) words << QString::fromUtf8(kept);
    }
    return words.join(u' ');
}

// Step 2, phrase mode: the phrase loses the punctuation at its two ends (but for brackets whose partner is inside);
// inside it stays, as the index holds it.
QString cleanPhrase(const QString& text) {
    std::vector<kr::CKrtTokenizer::Token> tokens;
    return QString::fromUtf8(trimPunctuation(text.toUtf8(), tokens, true));
}

// The first `units` UTF-16 units, never half a surrogate pair.
QString cut(const QString& text, qsizetype units) {
    if (text.size() <= units) return text;
    if (units > 0 && text.at(units - 1).isHighSurrogate()) --units;
    return text.left(units);
}

}  // namespace

QString CQueryBuilder::cleanText(const QString& text, int matchType, bool* removed) {
    const QString plain = blankSyntax(text.simplified(), matchType, removed).simplified();
    return matchType == 0 ? cleanWords(plain) : cleanPhrase(plain);
}

QString CQueryBuilder::lowerOperators(QString text) {
    text.replace(QStringLiteral("OR"), QStringLiteral("or"));
    text.replace(QStringLiteral("AND"), QStringLiteral("and"));
    text.replace(QStringLiteral("NOT"), QStringLiteral("not"));
    text.replace(QStringLiteral("NEAR"), QStringLiteral("near"));
    return text;
}

QString CQueryBuilder::buildFtsQuery(const QString& text, int matchType) {
    return matchType == 0 ? QStringLiteral("%1*").arg(text) : QStringLiteral("\"%1\"").arg(text);
}

QString CQueryBuilder::extOfType(const QString& type) {
    const qsizetype dot = type.lastIndexOf(u'.');
    return dot < 0 ? type : type.mid(dot + 1);
}

CQueryBuilder::Request CQueryBuilder::prepare(const QString& boxText, const QString& typeText,
                                              const QString& scopeText, bool resultsShown) {
    Request r;
    const QString typed = boxText.simplified();
    if (typed.size() < kMinLength) return r;  // TooShort

    // Cutting may leave punctuation at the new end, or half a word: the cut text is cleaned once more.
    r.shownText = cleanText(cut(cleanText(typed, m_matchType, &r.charsRemoved), kMaxLength), m_matchType);
    const QString text = lowerOperators(r.shownText);
    const QString type = typeText.simplified();
    const QString scope = scopeText.simplified();

    if (resultsShown && text == m_query && type == m_type && scope == m_scope) {
        r.outcome = Outcome::Unchanged;
        return r;
    }

    m_type = type;
    m_scope = scope;
    m_query = text;
    m_ftsQuery = buildFtsQuery(text, m_matchType);

    r.outcome = Outcome::Start;
    r.ftsQuery = m_ftsQuery;
    r.scope = scope;
    r.ext = extOfType(type);

    // The list is compared with the lowered text but receives the text as shown, so a text with an upper-case
    // operator word is appended again at every search (the window has always behaved so).
    if (!m_history.contains(m_query)) {
        if (m_history.size() >= kMaxHistory) m_history.removeFirst();
        m_history.append(r.shownText);
    }
    return r;
}
