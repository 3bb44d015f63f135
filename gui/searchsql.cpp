#include "gui/searchsql.h"

#include <array>

namespace {

// SELECT COUNT(files_dic.docid) FROM files,files_dic WHERE files_dic.txt MATCH ? AND files.rowid=files_dic.docid AND files.stat=1;
constexpr char kSqlCountAll[] = "U0VMRUNUIENPVU5UKGZpbGVzX2RpYy5kb2NpZCkgRlJPTSBmaWxlcyxmaWxlc19kaWMgV0hFUkUgZmlsZXNfZGljLnR4dCBNQVRDSCA/IEFORCBmaWxlcy5yb3dpZD1maWxlc19kaWMuZG9jaWQgQU5EIGZpbGVzLnN0YXQ9MTs=";
// SELECT files_dic.docid FROM files,files_dic WHERE files_dic.txt MATCH ? AND files.rowid=files_dic.docid AND files.stat=1;
constexpr char kSqlIdsAll[] = "U0VMRUNUIGZpbGVzX2RpYy5kb2NpZCBGUk9NIGZpbGVzLGZpbGVzX2RpYyBXSEVSRSBmaWxlc19kaWMudHh0IE1BVENIID8gQU5EIGZpbGVzLnJvd2lkPWZpbGVzX2RpYy5kb2NpZCBBTkQgZmlsZXMuc3RhdD0xOw==";
// SELECT COUNT(rowid) FROM files WHERE rowid IN (SELECT docid FROM files_dic WHERE ext MATCH ? INTERSECT SELECT docid FROM files_dic WHERE txt MATCH ?) AND stat=1;
constexpr char kSqlCountOne[] = "U0VMRUNUIENPVU5UKHJvd2lkKSBGUk9NIGZpbGVzIFdIRVJFIHJvd2lkIElOIChTRUxFQ1QgZG9jaWQgRlJPTSBmaWxlc19kaWMgV0hFUkUgZXh0IE1BVENIID8gSU5URVJTRUNUIFNFTEVDVCBkb2NpZCBGUk9NIGZpbGVzX2RpYyBXSEVSRSB0eHQgTUFUQ0ggPykgQU5EIHN0YXQ9MTs=";
// SELECT rowid FROM files WHERE rowid IN (SELECT docid FROM files_dic WHERE ext MATCH ? INTERSECT SELECT docid FROM files_dic WHERE txt MATCH ?) AND stat=1;
constexpr char kSqlIdsOne[] = "U0VMRUNUIHJvd2lkIEZST00gZmlsZXMgV0hFUkUgcm93aWQgSU4gKFNFTEVDVCBkb2NpZCBGUk9NIGZpbGVzX2RpYyBXSEVSRSBleHQgTUFUQ0ggPyBJTlRFUlNFQ1QgU0VMRUNUIGRvY2lkIEZST00gZmlsZXNfZGljIFdIRVJFIHR4dCBNQVRDSCA/KSBBTkQgc3RhdD0xOw==";
// SELECT snippet(files_dic, ?, ?, '...', 1, 60) FROM files_dic WHERE docid=? AND files_dic.txt  MATCH ?;
constexpr char kSqlSnippet[] = "U0VMRUNUIHNuaXBwZXQoZmlsZXNfZGljLCA/LCA/LCAnLi4uJywgMSwgNjApIEZST00gZmlsZXNfZGljIFdIRVJFIGRvY2lkPT8gQU5EIGZpbGVzX2RpYy50eHQgIE1BVENIID87";
// SELECT snippet(files_dic, ?, ?, '...', 1) FROM files_dic WHERE docid=? AND files_dic.txt MATCH ?;
constexpr char kSqlSnippetDefault[] = "U0VMRUNUIHNuaXBwZXQoZmlsZXNfZGljLCA/LCA/LCAnLi4uJywgMSkgRlJPTSBmaWxlc19kaWMgV0hFUkUgZG9jaWQ9PyBBTkQgZmlsZXNfZGljLnR4dCBNQVRDSCA/Ow==";

}  // namespace

const QByteArray& searchSql(SearchSql which) {
    static const std::array<QByteArray, 6> texts = {
        QByteArray::fromBase64(kSqlCountAll),  QByteArray::fromBase64(kSqlIdsAll),
        QByteArray::fromBase64(kSqlCountOne),  QByteArray::fromBase64(kSqlIdsOne),
        QByteArray::fromBase64(kSqlSnippet),   QByteArray::fromBase64(kSqlSnippetDefault),
    };
    return texts[static_cast<size_t>(which)];
}
