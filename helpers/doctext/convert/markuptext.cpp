/*
 * Turns markup text runs into sink output: white space is collapsed, and a per-table stack of row
 * states decides where TABs and row line feeds go.
 */
#include "helpers/doctext/convert/markuptext.h"

namespace kr::doctext {

namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

}  // namespace

// Each run of white space becomes one blank call and each word one append call, e.g. " ab \n cd"
// gives blank, "ab", blank, "cd". Leading and trailing white space also yields a blank.
void appendCollapsed(CTextSink& sink, std::string_view run) {
    std::size_t i = 0;
    while (i < run.size()) {
        if (isSpace(run[i])) {
            while (i < run.size() && isSpace(run[i])) ++i;
            sink.blank();
            continue;
        }
        const std::size_t start = i;
        while (i < run.size() && !isSpace(run[i])) ++i;
        sink.append(run.substr(start, i - start));
    }
}

bool hasVisibleText(std::string_view run) {
    for (const char c : run)
        if (!isSpace(c)) return true;
    return false;
}

void CTableLayout::startRow() {
    // Beyond 1000 open rows, rows are only counted, so that each later endRow still pairs with its
    // own startRow.
    if (m_rows.size() < 1000)
        m_rows.push_back({});
    else
        ++m_untracked;
}

void CTableLayout::endRow() {
    if (m_untracked > 0) {
        --m_untracked;
        return;
    }
    if (m_rows.empty()) return;
    // The row ends its line only when at least one of its cells wrote text, so empty rows leave no
    // blank lines.
    const bool hadText = m_rows.back().cellsWithText > 0;
    m_rows.pop_back();
    if (hadText) m_sink.lineBreak();
}

void CTableLayout::startCell() {
    if (m_rows.empty()) return;
    m_rows.back().inCell = true;
    m_rows.back().cellHasText = false;
}

void CTableLayout::endCell() {
    if (m_rows.empty()) return;
    Row& row = m_rows.back();
    if (row.cellHasText) ++row.cellsWithText;
    row.inCell = false;
    row.cellHasText = false;
}

void CTableLayout::beforeText() {
    if (m_rows.empty() || !m_rows.back().inCell) return;
    Row& row = m_rows.back();
    if (!row.cellHasText) {
        // The TAB goes before the first text of a second or later cell that holds text, so empty
        // cells add no TABs. For example, cells "a", "", "b" give "a\tb".
        if (row.cellsWithText > 0) m_sink.tab();
        row.cellHasText = true;
    }
}

bool isOneOf(std::string_view name, std::initializer_list<std::string_view> names) {
    for (const std::string_view n : names)
        if (name == n) return true;
    return false;
}

}  // namespace kr::doctext
