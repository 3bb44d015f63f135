// Text of markup whose white space is not significant (XHTML, FB2, ODF paragraphs): runs of blanks, tabs and line
// ends become one blank, blocks end with a line feed, table cells are separated by TAB and rows end with a line feed.
#pragma once

#include <initializer_list>
#include <string_view>
#include <vector>

#include "helpers/doctext/convert/textsink.h"

namespace kr::doctext {

// Writes a run of text with its white space collapsed into single blanks.
void appendCollapsed(CTextSink& sink, std::string_view run);

// Tracks the rows and cells of (nested) tables so that a TAB goes only between cells that hold text and a line feed
// only after rows that do. The converter calls write() for all text it emits inside tables.
class CTableLayout {
public:
    explicit CTableLayout(CTextSink& sink) : m_sink(sink) {}
    void startRow();
    void endRow();
    void startCell();
    void endCell();
    bool inCell() const { return !m_rows.empty() && m_rows.back().inCell; }
    // Emits the pending cell separator before the first text of a cell.
    void beforeText();

private:
    struct Row {
        int cellsWithText = 0;
        bool inCell = false;
        bool cellHasText = false;
    };
    CTextSink& m_sink;
    std::vector<Row> m_rows;
    int m_untracked = 0;  // rows nested too deep to track
};

// True when the run holds anything but white space.
bool hasVisibleText(std::string_view run);

// Matches a name against a list of names.
bool isOneOf(std::string_view name, std::initializer_list<std::string_view> names);

}  // namespace kr::doctext
