// Texts of the window by numeric id. Every text the user sees is named by a `TextId` and looked up in the current
// language file (CLanguage); until a source is set, built-in English texts of the search core are used. Callers
// keep to the ids of this table and fill the placeholders %1, %2, ... here, in one pass, so a test can install a
// source that echoes the id and check ids and arguments.
//
// The table below is the contract with the language files: a language file defines a text for every id, and the
// text holds exactly the placeholders %1 to %n, n being the id's count in `kTextTable`.
#pragma once

#include <QString>
#include <QStringList>
#include <functional>

namespace kr::gui {

// Ids of the window's texts, grouped by where they show. A comment names the placeholders a caller fills.
enum TextId : int {
    // Main window: search bar, result columns, type and scope boxes.
    kTextAppName = 1000,            // the program's name in this language (about box)
    kTextSearchHint = 1001,         // placeholder of the search box
    kTextSearchButton = 1002,
    kTextColumnName = 1003,
    kTextColumnFolder = 1004,
    kTextColumnType = 1005,
    kTextColumnModified = 1006,
    kTextColumnSize = 1007,
    kTextStatusStart = 1008,        // status bar after start
    kTextAllTypesTip = 1009,        // tooltip of the " *.*" type entry
    kTextAllDrivesTip = 1010,       // tooltip of the " *" scope entry
    kTextDriveTip = 1011,           // %1 = drive ("D:")
    kTextErrorTitle = 1012,         // title of error and refusal boxes
    kTextServiceNotInstalled = 1013,
    kTextManageTypes = 1014,        // last entry of the type box
    kTextManageTypesTip = 1015,
    kTextMessageTitle = 1016,       // title of the information boxes
    kTextQueryTooShort = 1017,      // %1 = the minimum length
    kTextQueryCleaned = 1018,       // characters were removed from the search text

    // Menus: File, Edit (entry text, then its status tip).
    kTextNewSearch = 1019,
    kTextNewSearchTip = 1020,
    kTextExit = 1021,
    kTextExitTip = 1022,
    kTextMenuFile = 1023,
    kTextCut = 1024,
    kTextCutTip = 1025,
    kTextCopy = 1026,
    kTextCopyTip = 1027,
    kTextOpenFolder = 1028,
    kTextOpenFolderTip = 1029,
    kTextDelete = 1030,
    kTextDeleteTip = 1031,
    kTextCopyToFolder = 1032,
    kTextCopyToFolderTip = 1033,
    kTextMoveToFolder = 1034,
    kTextMoveToFolderTip = 1035,
    kTextMenuEdit = 1036,
    kTextMenuIndex = 1039,
    kTextMenuIndexTip = 1040,
    kTextMenuOptions = 1041,
    kTextCheckUpdate = 1042,
    kTextCheckUpdateTip = 1043,
    kTextForum = 1044,
    kTextForumTip = 1045,
    kTextAbout = 1046,              // entry and title of the about box
    kTextAboutTip = 1047,
    kTextMenuHelp = 1048,

    // File actions.
    kTextManyFilesTitle = 1049,
    kTextManyFiles = 1050,          // more than ten files: one file manager window each
    kTextCopyToCaption = 1051,
    kTextMoveToCaption = 1052,
    kTextReloadSending = 1053,      // status bar while the reload command is sent
    kTextTypesChanged = 1054,

    // Update check and about box.
    kTextUpdateNoAnswer = 1055,
    kTextUpdateTitle = 1056,
    kTextUpdateAvailable = 1057,    // %1 major, %2 minor, %3 build, %4 release date
    kTextUpToDateTitle = 1058,
    kTextUpToDate = 1059,           // %1 = this version ("1.2.394")
    kTextAboutText = 1060,          // rich text: %1 name, %2 version, %3 edition, %4 notice, %5 site link,
                                    // %6 opening tag of the forum link (the text closes it with </a>)

    // Index rule editor.
    kTextRuleTitle = 1061,          // %1 type name, %2 extension
    kTextRuleOnlyListed = 1062,
    kTextRuleAllButListed = 1063,
    kTextRuleAllFiles = 1064,       // %1 = extension
    kTextRuleGroup = 1065,
    kTextRuleFoldersTab = 1066,
    kTextRuleAddFolder = 1067,
    kTextRuleRemoveFolder = 1068,
    kTextOk = 1069,                 // OK buttons and the first (Yes) button of questions
    kTextCancel = 1070,             // Cancel buttons and the second (No) button of questions
    kTextRuleFolderCaption = 1071,
    kTextRuleNeedsFolder = 1072,
    kTextRuleLabelOnly = 1073,      // rule type 1
    kTextRuleLabelAllBut = 1074,    // rule type 2
    kTextRuleLabelAll = 1075,       // rule type 0

    // File type manager.
    kTextStatNew = 1076,            // stat 1, and rows added in the dialog
    kTextStatIndexing = 1077,       // stat 2
    kTextStatChanged = 1078,        // stat 3
    kTextStatIndexed = 1079,        // stat 4
    kTextStatDisabled = 1080,       // stat 5
    kTextTypesTitle = 1081,
    kTextAddTypeByFile = 1082,
    kTextAddTypesByFolder = 1083,
    kTextTypesAdd = 1084,
    kTextTypesEdit = 1085,
    kTextTypesRemove = 1086,
    kTextTypesColumnExt = 1087,
    kTextTypesColumnType = 1088,
    kTextTypesColumnState = 1089,
    kTextTypesColumnFiles = 1090,
    kTextTypesColumnRule = 1091,
    kTextSampleFileCaption = 1092,
    kTextNoExtension = 1093,        // %1 = the file's base name
    kTextTypeListedTitle = 1094,
    kTextTypeListed = 1095,         // %1 = the suffix
    kTextSampleTooLarge = 1096,     // %1 file name, %2 suffix, %3 the size limit
    kTextSampleTooSmall = 1097,     // %1 file name, %2 suffix, %3 the size limit
    kTextSampleNoText = 1098,       // %1 file name, %2 suffix
    kTextScanFolderCaption = 1099,
    kTextWarningTitle = 1100,
    kTextSelectTypeToEdit = 1101,
    kTextSelectTypeToRemove = 1102,
    kTextRuleTipAll = 1103,         // %1 extension, %2 type name
    kTextRuleTipOnly = 1104,        // %1 extension, %2 type name; the folders follow
    kTextRuleTipAllBut = 1105,      // %1 extension, %2 type name; the folders follow

    // Search core: index loading and searching (status bar).
    kTextDriveLoaded = 1106,        // %1 = drive letter
    kTextDriveLoading = 1107,       // %1 = drive letter
    kTextWaitConsistency = 1108,    // the service checks the indexed documents
    kTextWaitFirstIndex = 1109,     // nothing is indexed yet
    kTextLoadedBusy = 1110,         // indexes loaded, the service is indexing
    kTextLoadedIdle = 1111,         // indexes loaded
    kTextSearching = 1112,
    kTextScopeNotLoaded = 1113,     // %1 = the scope
    kTextSearchDone = 1114,         // %1 = total, %2 = seconds
    kTextCountMany = 1115,          // %1 = total (more than 10000), %2 = seconds
    kTextCount = 1116,              // %1 = total, %2 = seconds
    kTextEdition = 1117,            // edition word of the window title and the about box

    // Options menu, language and command-line help.
    kTextMenuLanguage = 1118,
    kTextMenuLanguageTip = 1119,
    kTextLanguageChanged = 1120,    // %1 = the language's name; asks for a restart
    kTextSearchPrefix = 1121,       // search type 0
    kTextSearchPrefixTip = 1122,
    kTextSearchPhrase = 1123,       // search type 1
    kTextSearchPhraseTip = 1124,
    kTextRestartNow = 1125,
    kTextRestartLater = 1126,
    kTextCmdHelp = 1127,
    kTextCmdHelpTip = 1128,
    kTextCmdUsage = 1129,
    kTextCmdSyntax = 1130,
    kTextCmdHelpSwitch = 1131,      // after "/? "
    kTextCmdSearchSwitch = 1132,    // after "/s "
    kTextCmdDriveSwitch = 1133,     // after "/d "
    kTextCmdTypeSwitch = 1134,      // after "/e "
    kTextCmdExamples = 1135,
    kTextCmdHelpTitle = 1136,
    kTextDontShowAgain = 1137,
    kTextIndexerBusy = 1138,        // message box: results may be incomplete while the service indexes

    // Index submenu: file types, schedule, service.
    kTextFileTypes = 1139,
    kTextMenuSchedule = 1140,
    kTextScheduleNone = 1141,
    kTextScheduleHalfHour = 1142,
    kTextScheduleHour = 1143,
    kTextScheduleTwoHours = 1144,
    kTextScheduleFourHours = 1145,
    kTextRescanNow = 1146,
    kTextMenuService = 1147,
    kTextServiceRunning = 1148,
    kTextServiceStopped = 1149,
    kTextAskStopService = 1150,
    kTextRescanStarted = 1151,
    kTextAskNoSchedule = 1152,
    kTextServiceRunningTip = 1153,
    kTextServiceStoppedTip = 1154,
    kTextRescanNowTip = 1155,
    kTextScheduleNoneTip = 1156,
    kTextScheduleHalfHourTip = 1157,
    kTextScheduleHourTip = 1158,
    kTextScheduleTwoHoursTip = 1159,
    kTextScheduleFourHoursTip = 1160,
    kTextFileTypesTip = 1161,
    kTextMenuScheduleTip = 1162,
    kTextMenuServiceTip = 1163,
    kTextStoppingService = 1164,    // status bar while the service stops
    kTextAskStartService = 1165,

    // Indexing indicator and document text view.
    kTextIndicatorBusy = 1166,
    kTextIndicatorIdle = 1167,
    kTextIndicatorStopped = 1168,
    kTextFindPrevious = 1169,
    kTextFindNext = 1170,
    kTextNoMoreHits = 1171,
    kTextNoHits = 1172,
    kTextViewerHint = 1173,
    kTextFindHint = 1174,
    kTextUpdateForced = 1175,       // %1 major, %2 minor, %3 build, %4 release date

    // Index folder dialog, context menu, View menu.
    kTextIndexFolder = 1180,        // menu entry and dialog title
    kTextIndexFolderTip = 1181,
    kTextIndexFolderLabel = 1182,
    kTextHideIndexFolder = 1183,
    kTextHideIndexFolderTip = 1184,
    kTextLocate = 1185,             // context menu: show in the file manager
    kTextCopyPaths = 1186,          // context menu: copy the full paths
    kTextZoomIn = 1187,
    kTextZoomInTip = 1188,
    kTextZoomOut = 1189,
    kTextZoomOutTip = 1190,
    kTextZoomReset = 1191,
    kTextZoomResetTip = 1192,
    kTextMenuView = 1193,
    kTextWrapLines = 1194,

    // File operations.
    kTextAskTrash = 1195,           // %1 = number of files
    kTextTrashFailed = 1196,        // %1 = the files left in place, each after a line feed
    kTextFileOpFailed = 1197,       // %1 = the files not copied or moved, each after a line feed

    // Context menu of the result list.
    kTextOpen = 1198,               // open the files with their programs

    // Settings actions and the file type manager.
    kTextIndexMoveFailed = 1199,    // %1 = the new index folder, %2 = the current one
    kTextFolderNotOnDrive = 1200,   // %1 = the chosen folder
    kTextTypesWriteFailed = 1201,   // some file type settings could not be stored

    // Texts with a form of their own for one, and the about box without a web site.
    kTextSearchDoneOne = 1202,      // 1114 for a total of one: %1 = total, %2 = seconds
    kTextAboutTextNoSite = 1203,    // 1060 without the site and forum lines: %1 to %4 as there
    kTextMovingIndex = 1204,        // label of the index move's progress
};

// One id of the table and the number of placeholders (%1 to %n) its text holds.
struct TextInfo {
    TextId id;
    int placeholders;
};

// Every id the window uses, in ascending order. An id missing here is not a text of this program.
extern const TextInfo kTextTable[];
extern const int kTextTableSize;

// The placeholder count of `id`, or -1 when `id` is not in the table.
int textPlaceholders(int id);

// Replaces the source of the texts (the window sets its language lookup; tests set an echo). An empty function
// restores the built-in texts. Thread-safe.
void setTextSource(std::function<QString(int)> source);

// The text of `id` from the current source. Thread-safe.
QString langText(int id);

// The text of `id` with %1, %2, ... replaced by `args` in order, in one pass: an argument that itself holds "%2"
// is not filled again, and a placeholder without an argument stays as it is. Thread-safe.
QString langText(int id, const QStringList& args);

}  // namespace kr::gui
