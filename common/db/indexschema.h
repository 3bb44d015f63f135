// The format of the per-drive index databases: file name, schema and every statement text the programs run on them.
//
// Tables: files(crc = document identifier (common/db/crc64.h) and row id, stat 1 searchable / 0 hidden, mtime in
// seconds since 1970 UTC as a 64-bit value (times after 2038 too), path UTF-8 in Windows form) and the FTS4 table
// files_dic(ext, txt) with docid = files.crc, compressed by lz4c/lz4d and tokenized by krt. A files_dic row exists
// only for a document whose text had at least kMinIndexedTextLength (3) UTF-16 units. Deleting a files row deletes
// its text (trigger files_tdd).
// Every connection to an index database is opened with kr::indexDatabaseKey() and applies
// CppSQLite3DB::kPresetIndex; the writer and the window's main connection then run kSqlReadUncommitted.
//
// The texts marked "stored encoded" are kept in Base64 and decoded just before use with sqlText(); the others are
// plain. Texts with %1, %2, %3 are filled with QString::arg; text values put into them must have every ' doubled
// (sqlQuoted) so that they can never change what the statement does.
#pragma once

#include <QByteArray>
#include <QChar>
#include <QString>

class CppSQLite3DB;

namespace kr::indexdb {

// Decodes a text stored encoded (standard Base64 alphabet).
inline QByteArray sqlText(const char* base64) { return QByteArray::fromBase64(QByteArray(base64)); }
inline QString sqlString(const char* base64) { return QString::fromUtf8(sqlText(base64)); }

// A text value ready to stand between single quotes in an SQL text: every ' doubled.
inline QString sqlQuoted(QString value) { return value.replace(QLatin1Char('\''), QLatin1String("''")); }

// File name of a drive's database inside the index folder: "<IndexPath>\<letter>.db".
inline constexpr char kIndexFileFormat[] = "%1\\%2.db";

// The database of drive `letter` in the index folder `indexPath` (the setting IndexPath, in Windows form
// "D:\idx" or a native folder "/var/idx") as the system names it: "<indexPath>\<letter>.db". The indexer, the
// controller and the window all name a drive's database this way; the name is also the key of its damage flag in
// config.db.
QString indexFileName(const QString& indexPath, QChar letter);

// The native path of the index folder: a Windows-form folder through the drive table; a native one as it stands
// (any backslash taken as a separator). Empty for an empty folder.
QString nativeIndexFolder(const QString& indexPath);

// The native path of a database named by indexFileName (optionally with a suffix such as "-wal"), for the file
// system.
QString nativeIndexFile(const QString& indexFileName);

// Creates the schema on an open connection: the six creation statements below, in their order (the options table
// and its BuildNo row, files, files_idx, files_dic, files_tdd). Throws CppSQLite3Exception.
void createSchema(CppSQLite3DB& db);

// Run by the controller on a new database before createSchema: lets it give free pages back to the file system
// in small steps (PRAGMA incremental_vacuum) while the indexer is idle. The WAL preset has already fixed the file
// header, so the setting takes effect through a VACUUM of the still empty file.
inline constexpr char kSqlAutoVacuum[] = "PRAGMA auto_vacuum=INCREMENTAL; VACUUM;";

// Texts of 2 UTF-16 units or fewer get no files_dic row.
inline constexpr int kMinIndexedTextLength = 3;

// Schema, run in this order when a database is created.
inline constexpr char kSqlCreateOptions[] = "CREATE TABLE if not exists `options` ( `key` TEXT UNIQUE, `value` TEXT );";
// Filled with "BuildNo" and kr::kBuildNo (both stored as text).
inline constexpr char kSqlInsertOption[] = "INSERT INTO `options` VALUES('%1', '%2');";
inline constexpr char kOptionBuildNo[] = "BuildNo";
// Schema 3: table files. Stored encoded:
//   "CREATE TABLE IF NOT EXISTS files(crc INTEGER UNIQUE PRIMARY KEY, stat INTEGER DEFAULT 1, mtime INTEGER, path
//    TEXT);"
inline constexpr char kSqlCreateFiles[] =
    "Q1JFQVRFIFRBQkxFIElGIE5PVCBFWElTVFMgZmlsZXMoY3JjIElOVEVHRVIgVU5JUVVFIFBSSU1BUlkgS0VZLCBzdGF0IElOVEVHRVIgREVGQVVMVC"
    "AxLCBtdGltZSBJTlRFR0VSLCBwYXRoIFRFWFQpOw==";
// Schema 4: index files_idx. Stored encoded: "CREATE INDEX IF NOT EXISTS files_idx ON files(crc, stat);"
inline constexpr char kSqlCreateFilesIdx[] =
    "Q1JFQVRFIElOREVYIElGIE5PVCBFWElTVFMgZmlsZXNfaWR4IE9OIGZpbGVzKGNyYywgc3RhdCk7";
// Schema 5: full-text table files_dic. Stored encoded:
//   "CREATE VIRTUAL TABLE IF NOT EXISTS files_dic USING fts4(ext, txt, compress=lz4c, uncompress=lz4d, tokenize=krt);"
inline constexpr char kSqlCreateFilesDic[] =
    "Q1JFQVRFIFZJUlRVQUwgVEFCTEUgSUYgTk9UIEVYSVNUUyBmaWxlc19kaWMgVVNJTkcgZnRzNChleHQsIHR4dCwgY29tcHJlc3M9bHo0YywgdW5jb2"
    "1wcmVzcz1sejRkLCB0b2tlbml6ZT1rcnQpOw==";
// Schema 6: trigger files_tdd (deleting a files row deletes its text). Stored encoded:
//   "CREATE TRIGGER IF NOT EXISTS files_tdd BEFORE DELETE ON files FOR EACH ROW BEGIN DELETE FROM files_dic WHERE
//    docid=old.crc; END;"
inline constexpr char kSqlCreateDeleteTrigger[] =
    "Q1JFQVRFIFRSSUdHRVIgSUYgTk9UIEVYSVNUUyBmaWxlc190ZGQgQkVGT1JFIERFTEVURSBPTiBmaWxlcyBGT1IgRUFDSCBST1cgQkVHSU4gREVMRV"
    "RFIEZST00gZmlsZXNfZGljIFdIRVJFIGRvY2lkPW9sZC5jcmM7IEVORDs=";

// Prepared statements of the writer connection, prepared once per open in this order (stored encoded).
// updateText: [1] text (UTF-8), [2] identifier. Stored encoded: "UPDATE files_dic SET txt=? WHERE docid=?"
inline constexpr char kSqlUpdateText[] = "VVBEQVRFIGZpbGVzX2RpYyBTRVQgdHh0PT8gV0hFUkUgZG9jaWQ9Pw==";
// insertText: [1] identifier, [2] extension (UTF-8), [3] text (UTF-8). Stored encoded:
//   "INSERT INTO files_dic(docid, ext, txt) VALUES (?, ?, ?)"
inline constexpr char kSqlInsertText[] = "SU5TRVJUIElOVE8gZmlsZXNfZGljKGRvY2lkLCBleHQsIHR4dCkgVkFMVUVTICg/LCA/LCA/KQ==";
// deleteFile: [1] identifier. Stored encoded: "DELETE FROM files WHERE crc=?"
inline constexpr char kSqlDeleteFile[] = "REVMRVRFIEZST00gZmlsZXMgV0hFUkUgY3JjPT8=";
// markRemoved: [1] identifier. Stored encoded: "UPDATE files SET stat=0 WHERE crc=?"
inline constexpr char kSqlMarkRemoved[] = "VVBEQVRFIGZpbGVzIFNFVCBzdGF0PTAgV0hFUkUgY3JjPT8=";
// markPresent: [1] identifier. Stored encoded: "UPDATE files SET stat=1 WHERE crc=?"
inline constexpr char kSqlMarkPresent[] = "VVBEQVRFIGZpbGVzIFNFVCBzdGF0PTEgV0hFUkUgY3JjPT8=";
// updateMtime: [1] modification time (64-bit), [2] identifier. Stored encoded: "UPDATE files SET mtime=? WHERE crc=?"
inline constexpr char kSqlUpdateMtime[] = "VVBEQVRFIGZpbGVzIFNFVCBtdGltZT0/IFdIRVJFIGNyYz0/";
// insertFile: [1] identifier, [2] modification time (64-bit), [3] path (UTF-8). Stored encoded:
//   "INSERT INTO files(crc, mtime, path) VALUES (?, ?, ?)"
inline constexpr char kSqlInsertFile[] = "SU5TRVJUIElOVE8gZmlsZXMoY3JjLCBtdGltZSwgcGF0aCkgVkFMVUVTICg/LCA/LCA/KQ==";

// Further statements of the writer connection (stored encoded).
// Extension removal: [1] the extension without its dot as an FTS phrase, between double quotes (the phrase is bound,
// never pasted). Inside a phrase a double quote, an asterisk or a caret would still be syntax, so an extension
// holding one is refused. Stored encoded:
//   "UPDATE files SET stat=0 WHERE crc in (SELECT docid FROM files_dic WHERE files_dic.ext MATCH ?)"
inline constexpr char kSqlRemoveExtension[] =
    "VVBEQVRFIGZpbGVzIFNFVCBzdGF0PTAgV0hFUkUgY3JjIGluIChTRUxFQ1QgZG9jaWQgRlJPTSBmaWxlc19kaWMgV0hFUkUgZmlsZXNfZGljLmV4dC"
    "BNQVRDSCA/KQ==";
// Rename, per candidate 1: %1 new identifier, %2 new path, %3 old identifier. Stored encoded:
//   "UPDATE files SET crc=%1, path='%2' WHERE crc=%3"
inline constexpr char kSqlRenameFile[] = "VVBEQVRFIGZpbGVzIFNFVCBjcmM9JTEsIHBhdGg9JyUyJyBXSEVSRSBjcmM9JTM=";
// Rename, per candidate 2: %1 new identifier, %2 old identifier. Stored encoded:
//   "UPDATE files_dic SET docid=%1 WHERE docid=%2"
inline constexpr char kSqlRenameText[] = "VVBEQVRFIGZpbGVzX2RpYyBTRVQgZG9jaWQ9JTEgV0hFUkUgZG9jaWQ9JTI=";
// Rename, per candidate 3. Stored encoded: "UPDATE files_dic_content SET docid=%1 WHERE docid=%2"
inline constexpr char kSqlRenameContent[] = "VVBEQVRFIGZpbGVzX2RpY19jb250ZW50IFNFVCBkb2NpZD0lMSBXSEVSRSBkb2NpZD0lMg==";
// Rename, per candidate 4. Stored encoded: "UPDATE files_dic_docsize SET docid=%1 WHERE docid=%2"
inline constexpr char kSqlRenameDocsize[] = "VVBEQVRFIGZpbGVzX2RpY19kb2NzaXplIFNFVCBkb2NpZD0lMSBXSEVSRSBkb2NpZD0lMg==";

// Health probe of the second connection. Stored encoded:
//   "SELECT docid,path FROM files,files_dic WHERE files_dic.txt MATCH 'windows*' AND files_dic.docid=files.crc;"
inline constexpr char kSqlHealthProbe[] =
    "U0VMRUNUIGRvY2lkLHBhdGggRlJPTSBmaWxlcyxmaWxlc19kaWMgV0hFUkUgZmlsZXNfZGljLnR4dCBNQVRDSCAnd2luZG93cyonIEFORCBmaWxlc1"
    "9kaWMuZG9jaWQ9ZmlsZXMuY3JjOw==";

// Transactions of the writer connection, and the savepoint each insert or update runs in.
inline constexpr char kSqlBegin[] = "begin transaction;";
inline constexpr char kSqlCommit[] = "commit transaction;";
inline constexpr char kSqlDocSavepoint[] = "SAVEPOINT kr_doc";
inline constexpr char kSqlDocRelease[] = "RELEASE kr_doc";
inline constexpr char kSqlDocRollback[] = "ROLLBACK TO kr_doc";
// Removes a document's text when its new text is too short to be indexed, or a row a moved document replaces:
// [1] identifier.
inline constexpr char kSqlDeleteText[] = "DELETE FROM files_dic WHERE docid=?";
// Rename candidates, run once before the four rename statements; %1 is the old path.
inline constexpr char kSqlRenameCandidates[] = "SELECT crc,path FROM files WHERE path LIKE '%1%'";
// Run by the writer and the window's main connection after the preset.
inline constexpr char kSqlReadUncommitted[] = "PRAGMA read_uncommitted=true";
// Run by the writer after kSqlReadUncommitted. Its page cache (16 MiB) is half the preset's 32 MiB: the pipeline's
// peak memory is the documents waiting in the writer's queue plus this cache, and the smaller cache costs only a
// few more pages spilled to the WAL before a commit (about a tenth more written over a full index).
inline constexpr char kSqlWriterCache[] = "PRAGMA cache_size=4096";
// The SQLite of the system overwrites every page it frees with zeros (secure_delete on), so each page a segment
// merge frees is encrypted and written once more, to the WAL and by the checkpoint to the file. The pages are
// encrypted anyway and the idle upkeep gives free pages back to the file system; FAST still clears deleted
// content inside the pages that stay in use, where it costs no extra write.
inline constexpr char kSqlWriterSecureDelete[] = "PRAGMA secure_delete=FAST";

// Readers. A NULL identifier, time or path reads as 0, 0 or empty text.
inline constexpr char kSqlReadCrcMtime[] = "SELECT crc,mtime FROM files;";
inline constexpr char kSqlReadCrcPath[] = "SELECT crc,path FROM files;";
inline constexpr char kSqlReadRemoved[] = "SELECT crc,stat FROM files WHERE stat=0;";
inline constexpr char kSqlReadCrc[] = "SELECT crc FROM files;";
inline constexpr char kSqlCountFiles[] = "SELECT count(*) FROM files;";

// Searches of the window (every value bound; stored encoded, decoded with sqlText). Only present documents
// (stat 1) are found; identifiers come in the order the database yields them.
// Count, all types: [1] expression. Stored encoded: "SELECT COUNT(files_dic.docid) FROM files,files_dic WHERE
//   files_dic.txt MATCH ? AND files.rowid=files_dic.docid AND files.stat=1;"
inline constexpr char kSqlSearchCountAll[] =
    "U0VMRUNUIENPVU5UKGZpbGVzX2RpYy5kb2NpZCkgRlJPTSBmaWxlcyxmaWxlc19kaWMgV0hFUkUgZmlsZXNfZGljLnR4dCBNQVRDSCA/IEFORCBm"
    "aWxlcy5yb3dpZD1maWxlc19kaWMuZG9jaWQgQU5EIGZpbGVzLnN0YXQ9MTs=";
// Identifiers, all types: [1] expression. Stored encoded: "SELECT files_dic.docid FROM files,files_dic WHERE
//   files_dic.txt MATCH ? AND files.rowid=files_dic.docid AND files.stat=1;"
inline constexpr char kSqlSearchIdsAll[] =
    "U0VMRUNUIGZpbGVzX2RpYy5kb2NpZCBGUk9NIGZpbGVzLGZpbGVzX2RpYyBXSEVSRSBmaWxlc19kaWMudHh0IE1BVENIID8gQU5EIGZpbGVzLnJv"
    "d2lkPWZpbGVzX2RpYy5kb2NpZCBBTkQgZmlsZXMuc3RhdD0xOw==";
// Count, one type: [1] extension, [2] expression. Stored encoded: "SELECT COUNT(rowid) FROM files WHERE rowid IN
//   (SELECT docid FROM files_dic WHERE ext MATCH ? INTERSECT SELECT docid FROM files_dic WHERE txt MATCH ?) AND
//   stat=1;"
inline constexpr char kSqlSearchCountOne[] =
    "U0VMRUNUIENPVU5UKHJvd2lkKSBGUk9NIGZpbGVzIFdIRVJFIHJvd2lkIElOIChTRUxFQ1QgZG9jaWQgRlJPTSBmaWxlc19kaWMgV0hFUkUgZXh0"
    "IE1BVENIID8gSU5URVJTRUNUIFNFTEVDVCBkb2NpZCBGUk9NIGZpbGVzX2RpYyBXSEVSRSB0eHQgTUFUQ0ggPykgQU5EIHN0YXQ9MTs=";
// Identifiers, one type: [1] extension, [2] expression. Stored encoded: "SELECT rowid FROM files WHERE rowid IN
//   (SELECT docid FROM files_dic WHERE ext MATCH ? INTERSECT SELECT docid FROM files_dic WHERE txt MATCH ?) AND
//   stat=1;"
inline constexpr char kSqlSearchIdsOne[] =
    "U0VMRUNUIHJvd2lkIEZST00gZmlsZXMgV0hFUkUgcm93aWQgSU4gKFNFTEVDVCBkb2NpZCBGUk9NIGZpbGVzX2RpYyBXSEVSRSBleHQgTUFUQ0gg"
    "PyBJTlRFUlNFQ1QgU0VMRUNUIGRvY2lkIEZST00gZmlsZXNfZGljIFdIRVJFIHR4dCBNQVRDSCA/KSBBTkQgc3RhdD0xOw==";
// Excerpt of 60 tokens: [1] open mark, [2] close mark, [3] identifier, [4] expression. Stored encoded:
//   "SELECT snippet(files_dic, ?, ?, '...', 1, 60) FROM files_dic WHERE docid=? AND files_dic.txt  MATCH ?;"
inline constexpr char kSqlSnippet[] =
    "U0VMRUNUIHNuaXBwZXQoZmlsZXNfZGljLCA/LCA/LCAnLi4uJywgMSwgNjApIEZST00gZmlsZXNfZGljIFdIRVJFIGRvY2lkPT8gQU5EIGZpbGVz"
    "X2RpYy50eHQgIE1BVENIID87";
// The same with FTS4's default excerpt length. Stored encoded:
//   "SELECT snippet(files_dic, ?, ?, '...', 1) FROM files_dic WHERE docid=? AND files_dic.txt MATCH ?;"
inline constexpr char kSqlSnippetDefault[] =
    "U0VMRUNUIHNuaXBwZXQoZmlsZXNfZGljLCA/LCA/LCAnLi4uJywgMSkgRlJPTSBmaWxlc19kaWMgV0hFUkUgZG9jaWQ9PyBBTkQgZmlsZXNfZGlj"
    "LnR4dCBNQVRDSCA/Ow==";
// The path of one document: [1] identifier.
inline constexpr char kSqlPathOfId[] = "SELECT path FROM files WHERE crc=?;";

}  // namespace kr::indexdb
