// Texts that exercise the krt tokenizer the way a real corpus does: several scripts, dictionary-split scripts,
// case folding that changes the byte length, invalid UTF-8, long tokens and long runs of blanks.
#pragma once

#include <QByteArray>
#include <vector>

namespace kr::test {

struct KrtFixture {
    const char* name;
    QByteArray utf8;
};

inline std::vector<KrtFixture> krtFixtures() {
    QByteArray longMixed;
    for (int i = 0; i < 400; ++i)
        longMixed += "Der Straßenbahn-Fahrplan (2024) gilt ab 06:00 Uhr. 東京都に住んでいます。 สวัสดีครับ Ελληνικά ΣΊΣΥΦΟΣ; ";
    return {
        {"empty", ""},
        {"blanks only", " \t\r\n\u00A0\u3000 "},
        {"english prose", "The Quick Brown Fox: it JUMPED over 3.14 lazy dogs, didn't it? (Yes!) -- e-mail me@x.org"},
        {"japanese", "東京都に住んでいます。日本語のテキストを検索します。"},
        {"chinese", "中华人民共和国的首都是北京，全文检索测试。"},
        {"korean", "안녕하세요 세계, 전문 검색 시험입니다."},
        {"thai", "สวัสดีครับ ภาษาไทยไม่มีการเว้นวรรคระหว่างคำ"},
        {"mixed scripts", "日本語とenglish混在 Ελληνικά και русский текст — العربية"},
        {"folding changes length", "ẞ STRASSE İstanbul ΣΊΣΥΦΟΣ 𐐀𐐀x Å"},
        {"invalid utf-8", QByteArray("ab\xFF" "cd \xE6\x97 x\xED\xA0\x80y \xC0\xAF end")},
        {"long token and long gap", QByteArray(300, 'a') + QByteArray(200, ' ') + "B" + QByteArray(5000, 'Z')},
        {"long mixed text", longMixed},
    };
}

}  // namespace kr::test
