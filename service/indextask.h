// The item of the indexer's queues: one operation on one drive's index database.
#pragma once

#include <QChar>

#include "common/db/crc64.h"
#include <QString>
#include <cstdint>
#include <memory>

class CDocFile;

// What a task does. Values are fixed: they travel between the indexer and its queues unchanged.
enum IndexOp : std::int32_t {
    kOpInsert = 1,           // new document: extract its text, then insert its rows (drive, weight, doc)
    kOpUpdate = 2,           // changed document: extract its text, then update its rows (drive, weight, doc)
    kOpDelete = 3,           // delete the document's row (drive, crc)
    kOpRename = 4,           // move a path prefix, a file or a folder, to a new path (drive, path, newPath)
    kOpRemove = 5,           // mark the document absent, stat 0 (drive, crc)
    kOpRemoveExtension = 6,  // mark every document of one extension absent (drive, path = extension without dot)
    kOpReturn = 7,           // mark the document present again, stat 1 (drive, crc)
};

// A value type: copied into and out of the queues. Copies share the document.
struct IndexTask {
    QChar drive;                     // drive letter selecting the database: first character of the (old) path
    IndexOp op = kOpInsert;
    std::uint32_t weight = 0;        // the task's share of its queue's bound
    std::shared_ptr<CDocFile> doc;   // ops 1 and 2 only
    kr::DocId crc = 0;               // ops 3, 5 and 7
    QString path;                    // old path for op 4, extension for op 6
    QString newPath;                 // new path for op 4
};
