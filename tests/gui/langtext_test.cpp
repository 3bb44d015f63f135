// Texts by id: the source can be replaced, placeholders are filled in one pass.
#include "gui/langtext.h"

#include <gtest/gtest.h>

namespace {

TEST(LangText, SourceAndPlaceholders) {
    EXPECT_FALSE(kr::gui::langText(kr::gui::kTextCount).isEmpty());  // built-in text without a source
    kr::gui::setTextSource([](int id) { return QStringLiteral("[%1] %2 in %3 s").arg(id).arg("%1", "%2"); });
    EXPECT_EQ(kr::gui::langText(1116, {"2500", "1.5"}), "[1116] 2500 in 1.5 s");
    // An argument holding a placeholder is not filled again; missing arguments leave theirs.
    EXPECT_EQ(kr::gui::langText(1113, {"%2"}), "[1113] %2 in %2 s");
    kr::gui::setTextSource({});
    EXPECT_EQ(kr::gui::langText(1106, {"C"}), "Index of drive C loaded.");
}

}  // namespace
