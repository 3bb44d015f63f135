#include "gui/querybuilder.h"

#include <QRegularExpression>

namespace {

// A run of characters to remove. Parentheses only in prefix mode (a phrase holds them as plain text). A single
// quote goes unless it stands between two letters or digits.
const QRegularExpression& removePattern(int matchType) {
    static const QRegularExpression prefix(
        QStringLiteral(R"re((?:[*()"]|'(?![\p{L}\p{N}])|(?<![\p{L}\p{N}])')+)re"),
        QRegularExpression::UseUnicodePropertiesOption);
    static const QRegularExpression phrase(
        QStringLiteral(R"re((?:[*"]|'(?![\p{L}\p{N}])|(?<![\p{L}\p{N}])')+)re"),
        QRegularExpression::UseUnicodePropertiesOption);
    return matchType == 0 ? prefix : phrase;
}

}  // namespace

QString CQueryBuilder::cleanText(const QString& text, int matchType, bool* removed) {
    QString out = text.simplified();
    const QRegularExpression& pattern = removePattern(matchType);
    const bool found = out.contains(pattern);
    if (found) out.replace(pattern, QStringLiteral(" "));
    if (removed) *removed = found;
    return out.simplified();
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

    r.shownText = cleanText(typed, m_matchType, &r.charsRemoved).left(kMaxLength);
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
